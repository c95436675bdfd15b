#ifndef VORN_SOCKET_SOCKET_SERVER_H
#define VORN_SOCKET_SOCKET_SERVER_H

#include <memory>
#include <string>

#include "../socket_hooks.h"

namespace brel::shelf::vorn::uds {

// The socket side of one registered component: listens on
// <runtime dir>/<component>.sock, admits peers of our uid (and
// VORN_ALLOW_UIDS), and serves each admitted connection on a thread of its
// own, which answers the hello and then dispatches that connection's requests
// one at a time into a server end from the registry.
//
// Threads: one accepting thread, one per connection. Each catches everything
// at its entry point. A connection thread that ends (peer gone, protocol
// error) closes its server end, which drops that connection's stubs, and is
// joined by the accepting thread.
//
// Stop (or destruction) stops accepting, removes the socket file, shuts every
// connection down and joins every thread, except the calling one when Stop is
// called from inside a call this server is serving (that thread finishes its
// call and ends on its own). At process exit, live servers are stopped the
// same way, before static destructors could pull objects from under a call.
class SocketServer final : public SocketListener {
 public:
  // Throws std::runtime_error saying why it cannot listen (bad runtime dir,
  // another live server on the socket, a non-socket file in the way, ...).
  static std::unique_ptr<SocketServer> Start(const std::string& component);

  ~SocketServer() override;
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void Stop() override;

  struct Shared;  // the state the threads share; defined in the .cpp

 private:
  explicit SocketServer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_SOCKET_SERVER_H
