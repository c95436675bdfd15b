#ifndef ZEB_SRC_ZEBPROXY_ZEBPROXY_H
#define ZEB_SRC_ZEBPROXY_ZEBPROXY_H

// The calling halves of the module's remote objects.
//
// A proxy stands for one stub on one connection (its object id). It shares
// ownership of the connection and of the broker record. Proxies are made only
// by InterfaceBroker (std::make_shared) and held by the application strongly
// and by the connection's proxy table weakly.
//
// Threads: operations may be called from any thread; each blocks in Send until
// the reply arrives. Only the reference count changes after construction, and
// the lock guards it.
//
// Failure: an operation whose Send answers nothing makes one fatal report that
// says what the runtime recorded (lost connection, failed at the server with
// its reason, timed out, not sent) and returns an empty result (null
// reference, empty list, default PossibleValues; setSetting just returns). The
// caller tells a failure from an empty answer by the runtime's
// LastCallOutcome(), which the proxies only read.
//
// End of life: the destructor sends the release call with the whole count,
// swallowing whatever that throws, and removes the proxy from its connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"

namespace brel::iface::zeb {

class ZebServerProxy final : public IZebServer, public brel::shelf::vorn::IProxy {
 public:
  ZebServerProxy(int32_t objectId, std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
                 std::shared_ptr<InterfaceBrokers> brokers);
  ZebServerProxy(const ZebServerProxy&) = delete;
  ZebServerProxy& operator=(const ZebServerProxy&) = delete;

  std::shared_ptr<ISettings> getSettingsServer(const std::string& name) override;
  ~ZebServerProxy() override;
  virtual std::shared_ptr<brel::shelf::vorn::ConnectionHandler> GetConnectionHandler();
  virtual void Release();

  int32_t GetObjectId() override;
  void IncreaseReferenceCount() override;

 private:
  const int32_t objectId_;
  const std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const uint8_t moduleId_;
  int32_t referenceCount_;
  std::mutex lock_;
};

class SettingsProxy final : public ISettings, public brel::shelf::vorn::IProxy {
 public:
  SettingsProxy(int32_t objectId, std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
                std::shared_ptr<InterfaceBrokers> brokers);
  SettingsProxy(const SettingsProxy&) = delete;
  SettingsProxy& operator=(const SettingsProxy&) = delete;

  std::vector<SettingItem> getSetting(const SettingKeys& keys) override;
  void setSetting(const std::vector<SettingItem>& items) override;
  PossibleValues getPossibleValues(const std::string& key) override;
  ~SettingsProxy() override;
  virtual std::shared_ptr<brel::shelf::vorn::ConnectionHandler> GetConnectionHandler();
  virtual void Release();

  int32_t GetObjectId() override;
  void IncreaseReferenceCount() override;

 private:
  const int32_t objectId_;
  const std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const uint8_t moduleId_;
  int32_t referenceCount_;
  std::mutex lock_;
};

}  // namespace brel::iface::zeb

#endif  // ZEB_SRC_ZEBPROXY_ZEBPROXY_H
