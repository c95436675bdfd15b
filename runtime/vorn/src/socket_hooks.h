#ifndef VORN_SRC_SOCKET_HOOKS_H
#define VORN_SRC_SOCKET_HOOKS_H

// Where the Unix-socket transport plugs into the core.
//
// The core calls the three functions below; socket_hooks_default.cpp defines
// weak versions that offer no socket, so the core builds and works in-process
// without the transport. The transport (src/socket/) defines the strong
// versions, which replace the weak ones when libvorn is linked.
//
// Contract for the transport:
//
// ConnectOverSocket(component, connect_argument, modules, required, runtime_dir)
//   Called by Connector::ConnectImpl when the component is not served in this
//   process, or when the transport is forced to the socket, and by
//   Connector::ConnectInDirImpl (`runtime_dir` then names the dir to look in,
//   trusted as a VORN_RUNTIME_DIR is; null: the environment's). No runtime lock is
//   held; it may block (connect, hello). Returns a client end
//   (ConnectionHandler::Role::kClient) with its Channel attached through
//   AttachChannel and ready for Send. The hello asks for `modules`. The client
//   end's module list must be the one the server answered in the hello, in
//   the server's order, so that GetModuleId gives the ids the server end uses;
//   every name in `required` must be in it, else throw (the others of
//   `modules` may be missing). On no answer, refused peer, failed hello or a
//   missing module: throw std::runtime_error whose message names the component
//   and the socket path tried. Never returns empty; only the weak default does,
//   meaning "no socket transport in this build". `connect_argument` is what the
//   application passed to ConnectImpl (empty from the zeb module); the
//   transport may give it a meaning or ignore it.
//
// ListenOnSocket(component)
//   Called by Connector::RegisterServerImpl once when `component` becomes
//   registered by a connector (not again when that connector re-registers it),
//   after the registration is visible and with no runtime lock held. Starts
//   accepting on <runtime dir>/<component>.sock. For each accepted and admitted
//   peer, call Registry::Instance().MakeServerEnd(component) (registry.h): it
//   answers the server end to Dispatch that peer's requests into, with the
//   module list (connection->modules()) and protocol checksum for the hello, or
//   an empty connection when the component has been withdrawn meanwhile (close
//   the peer then). Dispatch one connection's requests one at a time. When the
//   peer goes away, call Close() on its server end: that drops its stubs.
//   Returns the listener (may be empty: the weak default). Throws
//   std::runtime_error when it cannot listen; the registration is then
//   withdrawn and the error reaches the caller of RegisterServerImpl.
//
// SocketListener::Stop()
//   Called once, by UnregisterServerImpl (or a connector's destruction), with
//   no runtime lock held; the listener is destroyed right after. Stop
//   accepting and remove the socket file before returning. Connections
//   already accepted may stay open (their root queries answer empty from now
//   on, other objects keep working, exactly as in-process) or be closed; either
//   way nothing may call into the component's root factory afterwards, which
//   MakeServerEnd and the registry already guarantee. Must not call
//   RegisterServerImpl or UnregisterServerImpl.

#include <memory>
#include <string>
#include <vector>

#include "vorn/connection_handler.h"

namespace brel::shelf::vorn {

class SocketListener {
 public:
  virtual ~SocketListener() = default;
  virtual void Stop() = 0;
};

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& component,
                                                     const std::string& connect_argument,
                                                     const std::vector<std::string>& modules,
                                                     const std::vector<std::string>& required,
                                                     const std::string* runtime_dir = nullptr);

std::unique_ptr<SocketListener> ListenOnSocket(const std::string& component);

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_SOCKET_HOOKS_H
