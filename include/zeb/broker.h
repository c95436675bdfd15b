#ifndef ZEB_BROKER_H
#define ZEB_BROKER_H

#include <cstdint>
#include <memory>

#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"
#include "zeb/export.h"
#include "zeb/interfaces.h"

namespace brel::iface::zeb {

// Makes the module's proxies and stubs, and turns a stub back into the
// implementation it serves. Stateless; derive from it to observe or replace
// how remote objects are made (see IZebServer::ConnectUsingBrokers).
class ZEB_EXPORT InterfaceBroker {
 public:
  InterfaceBroker() = default;
  virtual ~InterfaceBroker();

  virtual std::shared_ptr<brel::shelf::vorn::IProxy> makeZebServerProxy(
      int32_t objectId, std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<brel::shelf::vorn::IStub> makeZebServerStub(
      void* objectAddress, int32_t objectId,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IZebServer> implementation);
  virtual std::shared_ptr<IZebServer> getZebServerInstance(
      std::shared_ptr<brel::shelf::vorn::IStub> stub);

  virtual std::shared_ptr<brel::shelf::vorn::IProxy> makeSettingsProxy(
      int32_t objectId, std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<brel::shelf::vorn::IStub> makeSettingsStub(
      void* objectAddress, int32_t objectId,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ISettings> implementation);
  virtual std::shared_ptr<ISettings> getSettingsInstance(
      std::shared_ptr<brel::shelf::vorn::IStub> stub);
};

// The broker record that travels with every connect, encode and decode call.
struct ZEB_EXPORT InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

ZEB_EXPORT std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace brel::iface::zeb

#endif  // ZEB_BROKER_H
