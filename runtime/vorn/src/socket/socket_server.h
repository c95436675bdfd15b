#ifndef VORN_SOCKET_SOCKET_SERVER_H
#define VORN_SOCKET_SOCKET_SERVER_H

#include <memory>
#include <string>

#include "../socket_hooks.h"

namespace brel::shelf::vorn::uds {

// The socket side of one registered component, put together from its pieces:
// the Listener (the socket file), the Admission (who and how many), the
// EventLoop (the epoll set and its pool of threads) and one Connection per
// admitted peer, which serves that peer's requests into a server end from the
// registry.
//
// Threads: only the loop's pool. Accepting, hellos, requests, deadlines and
// writes that waited for room all run on whichever pool thread the loop
// wakes; an idle connection holds no thread. Every entry point catches
// everything.
//
// Stop (or destruction) stops accepting, removes the socket file, shuts every
// connection down and joins every thread, except the calling one when Stop is
// called from inside a call this server is serving (that thread finishes its
// call and ends on its own); then every connection is closed, which drops its
// stubs and tells its parked calls that the client is gone. At process exit,
// live servers are stopped the same way, before static destructors could pull
// objects from under a call.
class SocketServer final : public SocketListener {
 public:
  // Throws std::runtime_error saying why it cannot listen (bad runtime dir,
  // another live server on the socket, a non-socket file in the way, a
  // malformed environment knob, ...).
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
