#ifndef VORN_SOCKET_LISTENER_H
#define VORN_SOCKET_LISTENER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "activation.h"
#include "runtime_dir.h"
#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

// The socket file of one server: <dir>/<component>.sock, guarded by a flock on
// <dir>/<component>.lock for as long as it serves, so a second server of the
// component fails at once. The socket is bound as <name>.tmp, put in listen
// state and renamed into place, so the file appears only once connecting works
// and a stale socket is replaced in one step.
//
// Accepting keeps one descriptor in reserve: when the process runs out of
// descriptors, the reserve is given up for a moment so that the waiting peer
// can be accepted, told why and closed, instead of staying in the backlog while
// accept fails in a loop.
//
// Threads: Accept is called by one thread at a time (the loop arms the
// listening socket one-shot); Remove once, when nothing accepts any more.
class Listener final {
 public:
  // Takes the lock, replaces a stale socket and listens (nonblocking). Throws
  // std::runtime_error saying why it cannot (another live server, a file that
  // is not a socket in the way, ...).
  Listener(const std::string& dir, const std::string& component, DirAccess access);
  // Serves a socket handed over by the service manager, which owns its file
  // and its lock-free lifetime: Remove neither unlinks the file nor closes the
  // socket (see TakeActivatedSocket).
  explicit Listener(const ActivatedSocket& activated);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return listen_fd_.get(); }

  struct Accepted {
    enum Kind {
      kPeer,       // `fd` is a new connection from `peer`
      kNone,       // nothing (more) to accept now
      kExhausted,  // no descriptor for it: the peer was told and closed
      kFailed,     // accept failed otherwise; `error` says how
    } kind = kNone;
    UniqueFd fd;
    ucred peer{};
    std::string error;
  };
  // Nonblocking; the new descriptor is nonblocking and close-on-exec.
  Accepted Accept();

  // Removes the socket file if it is still the one we made, and lets go of the
  // listening socket and the lock. Idempotent.
  void Remove();

 private:
  std::string path_;
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  UniqueFd reserve_fd_;
  bool adopted_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_LISTENER_H
