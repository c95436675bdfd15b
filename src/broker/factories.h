#ifndef ZEB_SRC_BROKER_FACTORIES_H
#define ZEB_SRC_BROKER_FACTORIES_H

// The callables handed to the runtime's GetOrCreateProxy / GetOrCreateStub.
// Each forwards to one operation of the captured record's broker, passing a
// shared copy of what it captured, so it can be called any number of times.
// The runtime may keep and call them on its own threads; they hold nothing but
// shared pointers, which are safe to copy concurrently.

#include <cstdint>
#include <memory>
#include <utility>

#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"

namespace brel::iface::zeb::detail {

struct ZebServerProxyFactory {
  std::shared_ptr<InterfaceBrokers> brokers;

  std::shared_ptr<brel::shelf::vorn::IProxy> operator()(
      int32_t objectId, std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) const {
    return brokers->broker->makeZebServerProxy(objectId, std::move(connection), brokers);
  }
};

struct SettingsProxyFactory {
  std::shared_ptr<InterfaceBrokers> brokers;

  std::shared_ptr<brel::shelf::vorn::IProxy> operator()(
      int32_t objectId, std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) const {
    return brokers->broker->makeSettingsProxy(objectId, std::move(connection), brokers);
  }
};

struct ZebServerStubFactory {
  std::shared_ptr<IZebServer> implementation;
  std::shared_ptr<InterfaceBrokers> brokers;

  std::shared_ptr<brel::shelf::vorn::IStub> operator()(
      void* objectAddress, int32_t objectId,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) const {
    return brokers->broker->makeZebServerStub(objectAddress, objectId, std::move(connection),
                                              brokers, implementation);
  }
};

struct SettingsStubFactory {
  std::shared_ptr<ISettings> implementation;
  std::shared_ptr<InterfaceBrokers> brokers;

  std::shared_ptr<brel::shelf::vorn::IStub> operator()(
      void* objectAddress, int32_t objectId,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> connection) const {
    return brokers->broker->makeSettingsStub(objectAddress, objectId, std::move(connection),
                                             brokers, implementation);
  }
};

}  // namespace brel::iface::zeb::detail

#endif  // ZEB_SRC_BROKER_FACTORIES_H
