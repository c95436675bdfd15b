/*
 * Finds the listening socket that a service manager left open for a component, by reading the
 * LISTEN_ environment variables. The lookup first matches the process id, then the descriptor
 * count, then the component's position in the name list, which gives the descriptor number. Taking
 * the socket runs the same lookup, then verifies the descriptor and changes its flags. A lookup
 * that finds nothing returns fd -1, while a malformed count or an unsuitable socket throws.
 */
#include "activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace brel::shelf::vorn::uds {

namespace {

// sd_listen_fds(3): the first handed-over descriptor.
constexpr int kFirstListenFd = 3;
// More than any unit hands over; a larger count is a broken environment.
constexpr long kMaxListenFds = 1024;

// Requires a leading digit because strtol would otherwise accept spaces and a sign. Trailing text
// such as "3x" fails on *end and overflow fails on errno; *out is written only on success.
bool ParseCount(const char* text, long max, long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > max) return false;
  *out = value;
  return true;
}

// Keeps empty names, since a name's position selects its descriptor: "a::b" gives "a", "" and "b",
// so b stays at index 2.
std::vector<std::string> SplitNames(const char* text) {
  std::vector<std::string> names;
  if (text == nullptr) return names;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ':' || *p == '\0') {
      names.push_back(current);
      current.clear();
      if (*p == '\0') break;
    } else {
      current += *p;
    }
  }
  return names;
}

int SocketOption(int fd, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

// Unnamed and abstract sockets have no file path, so they get a generic text. The length is
// bounded because sun_path need not end in a null byte.
std::string BoundPath(int fd) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      size <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] == '\0') {
    return "a handed-over socket";
  }
  return std::string(address.sun_path,
                     strnlen(address.sun_path, size - offsetof(sockaddr_un, sun_path)));
}

}  // namespace

ActivatedSocket FindActivatedSocket(const std::string& component) {
  ActivatedSocket result;
  const char* pid_text = std::getenv("LISTEN_PID");
  if (pid_text == nullptr || *pid_text == '\0') return result;
  long pid = 0;
  // Another process's (a parent that was activated and started us): not ours.
  if (!ParseCount(pid_text, 0x7fffffffL, &pid) || pid != static_cast<long>(::getpid())) return result;
  long count = 0;
  // Past the pid match, a missing LISTEN_FDS is an error too, as ParseCount refuses null.
  if (!ParseCount(std::getenv("LISTEN_FDS"), kMaxListenFds, &count)) {
    throw std::runtime_error("LISTEN_FDS is not a descriptor count");
  }
  const std::vector<std::string> names = SplitNames(std::getenv("LISTEN_FDNAMES"));
  long index = -1;
  // Names beyond the count are ignored, and the first of two equal names wins. With count 2 and
  // names "a:b", component "b" gets index 1, so descriptor 4.
  for (long i = 0; i < count && i < static_cast<long>(names.size()); ++i) {
    if (names[static_cast<size_t>(i)] == component) {
      index = i;
      break;
    }
  }
  if (index < 0) return result;
  result.fd = kFirstListenFd + static_cast<int>(index);
  result.path = BoundPath(result.fd);
  return result;
}

ActivatedSocket TakeActivatedSocket(const std::string& component) {
  ActivatedSocket result = FindActivatedSocket(component);
  if (result.fd < 0) return result;
  const int fd = result.fd;

  const int flags = ::fcntl(fd, F_GETFL);
  // A failed SocketOption yields -1, which matches none of the expected values, so it is rejected
  // here as well.
  if (flags < 0 || SocketOption(fd, SO_DOMAIN) != AF_UNIX ||
      SocketOption(fd, SO_TYPE) != SOCK_STREAM || SocketOption(fd, SO_ACCEPTCONN) != 1) {
    throw std::runtime_error("the socket handed over for \"" + component +
                             "\" (descriptor " + std::to_string(fd) +
                             ") is not a listening Unix stream socket");
  }
  // The status flags read above are kept and O_NONBLOCK is added to them.
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot set up the handed-over socket: ") +
                             std::strerror(errno));
  }
  return result;
}

}  // namespace brel::shelf::vorn::uds
