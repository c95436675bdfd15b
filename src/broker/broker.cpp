/*
 * Builds the proxies and stubs of the ZebServer and Settings interfaces, and gets the
 * implementation back out of a stub. The factories in factories.h call the make methods and pass
 * in the InterfaceBrokers record they hold, which goes on to the new object's constructor.
 * MakeInterfaceBrokers creates that record together with its broker.
 */
#include "zeb/broker.h"

#include <utility>

#include "zebproxy/zebproxy.h"
#include "zebstub/zebstub.h"

namespace brel::iface::zeb {

using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IProxy;
using brel::shelf::vorn::IStub;

InterfaceBroker::~InterfaceBroker() = default;

// make_shared: one allocation for object and control block, and for stubs it
// also sets the enable_shared_from_this self-reference the release branch needs.

std::shared_ptr<IProxy> InterfaceBroker::makeZebServerProxy(
    int32_t objectId, std::shared_ptr<ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<ZebServerProxy>(objectId, std::move(connection), std::move(brokers));
}

// `objectAddress` is passed through as a raw pointer that owns nothing; `implementation` is the
// shared reference handed to the stub.
std::shared_ptr<IStub> InterfaceBroker::makeZebServerStub(
    void* objectAddress, int32_t objectId, std::shared_ptr<ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IZebServer> implementation) {
  return std::make_shared<ZebServerStub>(objectAddress, objectId, std::move(connection),
                                         std::move(brokers), std::move(implementation));
}

// An empty `stub`, or one that is not a ZebServerStub, gives nullptr instead of an error, so
// callers must check the result.
std::shared_ptr<IZebServer> InterfaceBroker::getZebServerInstance(std::shared_ptr<IStub> stub) {
  std::shared_ptr<ZebServerStub> own = std::dynamic_pointer_cast<ZebServerStub>(stub);
  if (!own) return nullptr;
  return own->GetImplementation();
}

std::shared_ptr<IProxy> InterfaceBroker::makeSettingsProxy(
    int32_t objectId, std::shared_ptr<ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<SettingsProxy>(objectId, std::move(connection), std::move(brokers));
}

std::shared_ptr<IStub> InterfaceBroker::makeSettingsStub(
    void* objectAddress, int32_t objectId, std::shared_ptr<ConnectionHandler> connection,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<ISettings> implementation) {
  return std::make_shared<SettingsStub>(objectAddress, objectId, std::move(connection),
                                        std::move(brokers), std::move(implementation));
}

// As getZebServerInstance, but the cast accepts only a SettingsStub.
std::shared_ptr<ISettings> InterfaceBroker::getSettingsInstance(std::shared_ptr<IStub> stub) {
  std::shared_ptr<SettingsStub> own = std::dynamic_pointer_cast<SettingsStub>(stub);
  if (!own) return nullptr;
  return own->GetImplementation();
}

// The broker must be in place before the record is handed out, because the factories dereference
// brokers->broker without a check. Each call makes a separate record with its own broker.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace brel::iface::zeb
