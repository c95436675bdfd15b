#ifndef ZEB_SRC_ZEBSTUB_ZEBSTUB_H
#define ZEB_SRC_ZEBSTUB_ZEBSTUB_H

// The implementing halves of the module's remote objects.
//
// A stub serves one implementation object on one connection under one object
// id. It shares ownership of the implementation (which so lives at least as
// long as any stub serving it), of the connection it was made for and of the
// broker record. Stubs are made only by InterfaceBroker (std::make_shared, which
// also sets the weak self-reference) and held by the connection's stub table.
//
// Threads: the runtime serialises Receive and the count operations of one stub;
// the stub takes no lock. The implementation is called on the thread the
// runtime calls Receive on.
//
// Receive gives the request back (Free) before it calls the implementation and
// returns the reply it allocated. It catches nothing: whatever the
// implementation, a marshaller or the runtime throws leaves Receive.

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"

namespace brel::iface::zeb {

// The interface version this server speaks; sent in every root-query reply.
extern const std::string serverVersion;

class ZebServerStub final : public brel::shelf::vorn::IStub,
                            public std::enable_shared_from_this<ZebServerStub> {
 public:
  ZebServerStub(void* objectAddress, int32_t objectId,
                std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
                std::shared_ptr<InterfaceBrokers> brokers,
                std::shared_ptr<IZebServer> implementation);
  ZebServerStub(const ZebServerStub&) = delete;
  ZebServerStub& operator=(const ZebServerStub&) = delete;

  ~ZebServerStub() override;
  int32_t GetObjectId() override;
  void* GetObjectAddress() override;
  std::shared_ptr<brel::shelf::vorn::ByteStream> Receive(
      std::shared_ptr<brel::shelf::vorn::ByteStream> request,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) override;
  void IncreaseReferenceCount() override;
  int32_t DecreaseReferenceCount(int32_t amount) override;
  bool IsValid() override;

  std::shared_ptr<IZebServer> GetImplementation() const;

 private:
  void* const objectAddress_;
  const int32_t objectId_;
  const std::shared_ptr<IZebServer> implementation_;
  const std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  int32_t referenceCount_;
};

class SettingsStub final : public brel::shelf::vorn::IStub,
                           public std::enable_shared_from_this<SettingsStub> {
 public:
  SettingsStub(void* objectAddress, int32_t objectId,
               std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
               std::shared_ptr<InterfaceBrokers> brokers,
               std::shared_ptr<ISettings> implementation);
  SettingsStub(const SettingsStub&) = delete;
  SettingsStub& operator=(const SettingsStub&) = delete;

  ~SettingsStub() override;
  int32_t GetObjectId() override;
  void* GetObjectAddress() override;
  std::shared_ptr<brel::shelf::vorn::ByteStream> Receive(
      std::shared_ptr<brel::shelf::vorn::ByteStream> request,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) override;
  void IncreaseReferenceCount() override;
  int32_t DecreaseReferenceCount(int32_t amount) override;
  bool IsValid() override;

  std::shared_ptr<ISettings> GetImplementation() const;

 private:
  void* const objectAddress_;
  const int32_t objectId_;
  const std::shared_ptr<ISettings> implementation_;
  const std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  int32_t referenceCount_;
};

}  // namespace brel::iface::zeb

#endif  // ZEB_SRC_ZEBSTUB_ZEBSTUB_H
