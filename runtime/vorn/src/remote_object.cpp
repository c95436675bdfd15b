#include "vorn/remote_object.h"

#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {

// Out of line so that the vtables and type information live in libvorn once,
// and dynamic_cast across library boundaries finds one IProxy / IStub.
IProxy::IProxy() = default;
IProxy::~IProxy() = default;

bool IProxy::IsConnectionAlive() const {
  const std::shared_ptr<ConnectionHandler> connection = connection_.lock();
  return connection && connection->IsAlive();
}

std::shared_ptr<ConnectionHandler> ConnectionOfProxy(const IProxy& proxy) {
  return proxy.connection_.lock();
}

IStub::IStub() = default;
IStub::~IStub() = default;

}  // namespace brel::shelf::vorn
