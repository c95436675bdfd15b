#ifndef VORN_SOCKET_ACTIVATION_H
#define VORN_SOCKET_ACTIVATION_H

#include <string>

namespace brel::shelf::vorn::uds {

// A listening socket handed over by a service manager (systemd's socket
// activation): LISTEN_PID is this process, LISTEN_FDS counts the descriptors
// from 3 on, and LISTEN_FDNAMES names them, colon-separated; the one named
// after the component is this component's.
struct ActivatedSocket {
  int fd = -1;       // -1: none was handed over for the component
  std::string path;  // where it is bound, for messages
};

// The socket handed over for `component`, set nonblocking and close-on-exec,
// or fd -1 when none was (no LISTEN_PID, another process's, no such name).
// Throws std::runtime_error when the one named for the component is not a
// listening Unix stream socket, or the variables do not parse: a unit that
// says it hands one over must not silently end in a second socket.
//
// The descriptor stays the process's for good: a component withdrawn and
// registered again takes the same one, and connections waiting in its queue
// are never lost by closing it.
ActivatedSocket TakeActivatedSocket(const std::string& component);

// The descriptor handed over for `component` and its bound path, as
// TakeActivatedSocket would find it, without checking or changing the
// descriptor: fd -1 when none is. Throws as TakeActivatedSocket does when the
// variables do not parse.
ActivatedSocket FindActivatedSocket(const std::string& component);

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_ACTIVATION_H
