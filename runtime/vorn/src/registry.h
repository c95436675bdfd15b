#ifndef VORN_SRC_REGISTRY_H
#define VORN_SRC_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "socket_hooks.h"
#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"

namespace brel::shelf::vorn {

// What one connector published for one component: its modules, served from
// one root.
struct Registration {
  uint64_t owner = 0;  // serial of the registering Connector (never reused)
  std::string component;
  bool register_flag = false;
  std::string root_interface;
  void* root_address = nullptr;
  StubFactory root_factory;
  std::vector<std::string> modules;
  std::string checksum;
  // The stub limit of every server end made for it (SetMaxStubs).
  size_t max_stubs = ConnectionHandler::kDefaultMaxStubs;
};

// A fresh server end for a component, as a transport needs it.
struct ServerEnd {
  // Role::kServer with the modules of every registration of the component, in
  // the order they were registered; its roots are made through the registry
  // on the first root query for each. Empty when the component is not
  // registered.
  std::shared_ptr<ConnectionHandler> connection;
  // To announce in the hello: that of the registration serving the
  // component's first module (the first one registered).
  std::string checksum;
};

// The components registered in this process. A component carries one
// registration per connector, each with its own modules, root factory and
// checksum: so one server process can serve a module and, beside it, another
// module of a later library on the same socket. No module is served twice.
//
// Root queries (object id 0) are routed by the module id in their call
// header: while the component has one registration, every root query reaches
// it whatever its module id (as before there could be more); with several,
// module id 0 reaches the registration of the component's first module (the
// first module of the first registration, for as long as the component stays
// registered: a module of fixed shape whose root query carries 0 keeps
// reaching its own root), and module id i the registration of the i-th module
// of the connection. A connection keeps the modules and roots it was made
// with.
//
// Registration, unregistration and every call of a root factory happen under
// one lock, so once Unregister has returned no root factory of that owner is
// called again. The lock is recursive so that a root factory that itself
// registers (same thread) does not deadlock. Listeners are started and
// stopped by the callers, outside the lock: a listener's accept thread calls
// MakeServerEnd, which takes it. The listener belongs to the component: it is
// started by the first registration and stopped with the last.
class Registry {
 public:
  static Registry& Instance();

  // Publishes `registration`. The same owner re-registering a component
  // replaces its registration in place (connections made before reach the new
  // factory). Throws std::runtime_error when another owner serves one of its
  // modules, or when either has no modules (such a registration cannot be
  // told from another). Returns true when the component was not registered
  // before, so the caller should start listening for it.
  bool Register(Registration registration);

  // Keeps `listener` with `component` while `owner` has a registration there.
  // When that registration is gone already, hands the listener back for
  // stopping.
  std::unique_ptr<SocketListener> AttachListener(uint64_t owner, const std::string& component,
                                                 std::unique_ptr<SocketListener> listener);

  // Withdraws every registration of `owner` and hands back the listeners of
  // components left without any, for the caller to stop outside the lock.
  std::vector<std::unique_ptr<SocketListener>> UnregisterAll(uint64_t owner);

  // Withdraws one registration, if `owner` holds it (a failed listen); hands
  // back the component's listener when it was the last.
  std::unique_ptr<SocketListener> Unregister(uint64_t owner, const std::string& component);

  // A new server end bound to the current registrations of `component`.
  ServerEnd MakeServerEnd(const std::string& component);

  // Set while a registration is published; shared by every server end made
  // for it. A re-registration by the same owner keeps it; withdrawing clears
  // it, and a later registration gets a new one.
  using LiveFlag = std::shared_ptr<std::atomic<bool>>;

  // The root stub for a server end made for the registration behind `live`,
  // made by its root factory under the lock; empty once it is withdrawn. The
  // stub answers root queries only while the registration is live, so an
  // older connection cannot reach a withdrawn server's root object.
  std::shared_ptr<IStub> MakeRootStub(const std::string& component, const LiveFlag& live,
                                      std::shared_ptr<ConnectionHandler> connection);

 private:
  Registry() = default;

  struct Published {
    Registration registration;
    LiveFlag live;
  };
  struct Entry {
    std::vector<Published> registrations;  // in the order they came
    std::string first_module;              // module id 0's, where there are several
    std::unique_ptr<SocketListener> listener;
  };

  std::recursive_mutex mutex_;
  std::map<std::string, Entry> entries_;  // by component
};

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_REGISTRY_H
