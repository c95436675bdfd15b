#include "listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "hello.h"

namespace brel::shelf::vorn::uds {

namespace {

// Connections the kernel queues before refusing more; capped by the kernel's
// somaxconn. A burst of thousands of clients at start-up (every application of
// a session at once) then waits in the queue instead of failing to connect.
constexpr int kListenBacklog = 4096;
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTempSuffix = ".tmp";

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);  // length checked by the caller
  return addr;
}

// One server per socket: the flock tells a second one at once, also when the
// first is between bind and listen, where a connect probe could not.
UniqueFd TakeLock(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw std::runtime_error(Errno(("cannot open " + lock_path).c_str()));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("another server is already listening there (it holds " + lock_path +
                               ")");
    }
    throw std::runtime_error(Errno(("cannot lock " + lock_path).c_str()));
  }
  return fd;
}

// What is at the socket path before we take it over. Holding the lock, any
// socket there is stale, unless a server that does not take the lock answers.
void CheckExisting(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error(Errno("lstat"));
  }
  if (!S_ISSOCK(st.st_mode)) {
    throw std::runtime_error("a file that is not a socket is in the way; refusing to replace it");
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) throw std::runtime_error(Errno("socket"));
  const sockaddr_un addr = AddressOf(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    throw std::runtime_error("another server is already listening there");
  }
  if (errno != ECONNREFUSED && errno != ENOENT) throw std::runtime_error(Errno("connect"));
  // ECONNREFUSED: stale, its server is gone. It is replaced below.
}

// Binds under a temporary name and renames into place once listening, so the
// socket file appears only when connects succeed (waiters may poll for it), and
// a stale one is replaced in one step.
UniqueFd BindAndListen(const std::string& path, mode_t mode) {
  const std::string temp = path + kTempSuffix;
  const bool via_temp = temp.size() < sizeof(sockaddr_un::sun_path);
  const std::string& bind_path = via_temp ? temp : path;
  if (::unlink(bind_path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error(Errno("unlink"));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw std::runtime_error(Errno("socket"));
  const sockaddr_un addr = AddressOf(bind_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(Errno("bind"));
  }
  auto fail = [&](const char* what) {
    const std::string error = Errno(what);
    ::unlink(bind_path.c_str());
    throw std::runtime_error(error);
  };
  // bind made the file with the umask's mode; the dir keeps others out (or
  // lets them only pass through) until this sets it.
  if (::chmod(bind_path.c_str(), mode) != 0) fail("chmod");
  if (::listen(fd.get(), kListenBacklog) != 0) fail("listen");
  if (via_temp && ::rename(temp.c_str(), path.c_str()) != 0) fail("rename");
  return fd;
}

UniqueFd OpenReserve() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

Listener::Listener(const std::string& dir, const std::string& component, DirAccess access)
    : path_(SocketPathFor(dir, component)) {
  lock_fd_ = TakeLock(dir + "/" + component + kLockSuffix);
  CheckExisting(path_);
  listen_fd_ = BindAndListen(path_, SocketModeFor(access));
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    const std::string error = Errno("lstat");
    ::unlink(path_.c_str());
    throw std::runtime_error(error);
  }
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  reserve_fd_ = OpenReserve();
}

Listener::Listener(const ActivatedSocket& activated)
    : path_(activated.path), listen_fd_(activated.fd), adopted_(true) {
  reserve_fd_ = OpenReserve();
}

Listener::~Listener() { Remove(); }

Listener::Accepted Listener::Accept() {
  Accepted result;
  for (;;) {
    const int raw =
        ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (raw >= 0) {
      result.fd = UniqueFd(raw);
      socklen_t len = sizeof result.peer;
      if (::getsockopt(raw, SOL_SOCKET, SO_PEERCRED, &result.peer, &len) != 0) {
        result.kind = Accepted::kFailed;
        result.error = Errno("SO_PEERCRED");
        result.fd.Reset();
        return result;
      }
      result.kind = Accepted::kPeer;
      return result;
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;  // that peer is gone already; the next one may be there
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        result.kind = Accepted::kNone;
        return result;
      case EMFILE:
      case ENFILE:
        if (reserve_fd_.valid()) {
          reserve_fd_.Reset();
          const int spare = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (spare >= 0) {
            // Small enough for an empty socket buffer: cannot block.
            WriteErrorFrame(spare, 0, "the server has run out of file descriptors");
            ::close(spare);
          }
          reserve_fd_ = OpenReserve();
          result.kind = Accepted::kExhausted;
          result.error = "out of file descriptors";
          return result;
        }
        result.kind = Accepted::kFailed;
        result.error = Errno("accept");
        return result;
      default:
        result.kind = Accepted::kFailed;
        result.error = Errno("accept");
        return result;
    }
  }
}

void Listener::Remove() {
  if (!listen_fd_.valid()) return;
  if (adopted_) {
    // The service manager's socket: it stays, for the next start to take.
    listen_fd_.Release();
    reserve_fd_.Reset();
    return;
  }
  // Remove the file while we still hold the lock, so a successor never has its
  // fresh socket removed by us.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    ::unlink(path_.c_str());
  }
  listen_fd_.Reset();
  lock_fd_.Reset();
  reserve_fd_.Reset();
}

}  // namespace brel::shelf::vorn::uds
