#ifndef VORN_REMOTE_OBJECT_H
#define VORN_REMOTE_OBJECT_H

#include <cstdint>
#include <functional>
#include <memory>

#include "vorn/byte_stream.h"
#include "vorn/export.h"

namespace brel::shelf::vorn {

class ConnectionHandler;

// The calling half of a remote object, held by the client end's proxy table
// (weakly) and by the application (strongly). Slot order is part of the ABI.
//
// A proxy made by ConnectionHandler::GetOrCreateProxy knows its connection
// (weakly, so it keeps nothing alive) and can say whether that connection is
// still alive; any thread may ask.
class VORN_EXPORT IProxy {
 public:
  IProxy();
  virtual ~IProxy();
  virtual int32_t GetObjectId() = 0;
  virtual void IncreaseReferenceCount() = 0;

  // True while calls on this proxy can still reach its server: its connection
  // exists, is not closed and its transport has not seen the peer go. False
  // for a proxy that no connection made (nothing is known of its peer).
  bool IsConnectionAlive() const;

 private:
  friend class ConnectionHandler;
  friend VORN_EXPORT std::shared_ptr<ConnectionHandler> ConnectionOfProxy(const IProxy& proxy);
  // Set once by GetOrCreateProxy, before the proxy is handed to anyone.
  std::weak_ptr<ConnectionHandler> connection_;
};

// Whether calls on `object` can still reach the object behind it: for a proxy,
// whether its connection is alive (IProxy::IsConnectionAlive); for an object
// of this process (not a proxy), true; for an empty pointer, false. Takes what
// an application holds, e.g. std::shared_ptr<ISettings>:
//
//   if (!brel::shelf::vorn::IsConnectionAlive(settings)) settings = Reconnect();
template <typename T>
bool IsConnectionAlive(const std::shared_ptr<T>& object) {
  if (!object) return false;
  const auto* proxy = dynamic_cast<const IProxy*>(object.get());
  return proxy == nullptr || proxy->IsConnectionAlive();
}

// The implementing half of a remote object, held by the server end's stub table.
// The runtime serialises every call on one stub (Receive and the count
// operations never overlap). Slot order is part of the ABI.
class VORN_EXPORT IStub {
 public:
  IStub();
  virtual ~IStub();
  virtual int32_t GetObjectId() = 0;
  virtual void* GetObjectAddress() = 0;
  // `request` is positioned on the byte after the object id. Returns the reply
  // (allocated from `connection`), or an empty pointer for none.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  virtual void IncreaseReferenceCount() = 0;
  virtual int32_t DecreaseReferenceCount(int32_t amount) = 0;
  virtual bool IsValid() = 0;
};

// Called by GetOrCreateStub when an object has no stub yet on a connection.
using StubFactory = std::function<std::shared_ptr<IStub>(
    void* object_address, int32_t object_id, std::shared_ptr<ConnectionHandler> connection)>;

// Called by GetOrCreateProxy when an object id has no live proxy yet.
using ProxyFactory = std::function<std::shared_ptr<IProxy>(
    int32_t object_id, std::shared_ptr<ConnectionHandler> connection)>;

}  // namespace brel::shelf::vorn

#endif  // VORN_REMOTE_OBJECT_H
