#include "runtime_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vorn/connect_error.h"

namespace brel::shelf::vorn::uds {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
// Search only for group and others: they can reach the socket by its name but
// can neither list the dir nor put anything in it.
constexpr mode_t kSharedDirMode = 0711;
constexpr mode_t kPrivateSocketMode = 0600;
// Anyone may connect; the server's SO_PEERCRED check decides who is served.
constexpr mode_t kSharedSocketMode = 0666;
constexpr const char* kSocketSuffix = ".sock";

std::string Errno(int err) { return std::strerror(err); }

std::string Octal(mode_t mode) {
  // The mask leaves at most four octal digits, so they fit with the terminating NUL.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// lstat of `dir`: false when it does not exist; throws when it is a symlink
// or no directory.
bool StatDir(const std::string& dir, struct stat* st) {
  if (::lstat(dir.c_str(), st) != 0) {
    if (errno == ENOENT) return false;
    const int err = errno;
    const std::string reason = "cannot inspect runtime dir " + dir + ": " + Errno(err);
    // A dir above it that this user may not search (a system service's dir,
    // kept for a group this user is not in).
    if (err == EACCES) throw ConnectError(ConnectFailure::kRefused, reason);
    throw std::runtime_error(reason);
  }
  if (S_ISLNK(st->st_mode)) {
    throw std::runtime_error("runtime dir " + dir + " is a symbolic link; refusing it");
  }
  if (!S_ISDIR(st->st_mode)) {
    throw std::runtime_error("runtime dir " + dir + " is not a directory");
  }
  return true;
}

[[noreturn]] void NotOurs(const std::string& dir, uid_t owner) {
  throw std::runtime_error("runtime dir " + dir + " is owned by uid " + std::to_string(owner) +
                           ", not by us (uid " + std::to_string(::geteuid()) + "); refusing it");
}

}  // namespace

mode_t SocketModeFor(DirAccess access) {
  return access == DirAccess::kShared ? kSharedSocketMode : kPrivateSocketMode;
}

std::string ResolveRuntimeDir(bool* configured) {
  if (configured != nullptr) *configured = false;
  const char* own = std::getenv("VORN_RUNTIME_DIR");
  // An empty variable counts as unset and falls through to the next choice, while a relative path
  // is an error.
  if (own != nullptr && *own != '\0') {
    if (*own != '/') {
      throw std::runtime_error(std::string("VORN_RUNTIME_DIR must be an absolute path, got '") +
                               own + "'");
    }
    if (configured != nullptr) *configured = true;
    return own;
  }
  // The XDG base directory rules say a relative XDG_RUNTIME_DIR is to be ignored.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/vorn";
  return "/tmp/vorn-" + std::to_string(::geteuid());
}

bool CheckRuntimeDir(const std::string& dir) {
  struct stat st;
  if (!StatDir(dir, &st)) return false;
  if (st.st_uid != ::geteuid()) NotOurs(dir, st.st_uid);
  // Any group or other bit fails, even search alone: 0711 & 077 is 011, so a shared layout does
  // not pass here.
  if ((st.st_mode & 077) != 0) {
    throw std::runtime_error("runtime dir " + dir + " has mode " + Octal(st.st_mode) +
                             "; it must give no access to group or others (0700)");
  }
  return true;
}

bool CheckRuntimeDirForClient(const std::string& dir, bool configured,
                              std::optional<uid_t>* server_uid) {
  server_uid->reset();
  struct stat st;
  if (!StatDir(dir, &st)) return false;
  if (st.st_uid != ::geteuid()) {
    // A foreign owner is tolerated only in a directory the operator named; for a default location
    // it means somebody else got there first.
    if (!configured) NotOurs(dir, st.st_uid);
    *server_uid = st.st_uid;
  }
  // The mask leaves out the search bits: 0711 & 066 is 0 and passes, 0755 & 066 is 044 and is
  // refused.
  if ((st.st_mode & 066) != 0) {
    throw std::runtime_error("runtime dir " + dir + " has mode " + Octal(st.st_mode) +
                             "; it must give group and others no read or write access "
                             "(0700, or 0711 for a shared server)");
  }
  return true;
}

void PrepareRuntimeDir(const std::string& dir, DirAccess access) {
  const mode_t wanted = access == DirAccess::kShared ? kSharedDirMode : kPrivateDirMode;
  // A new directory starts private even for the shared layout and is widened by fchmod below,
  // which, unlike mkdir, is not subject to the umask. EEXIST is no error, since an existing
  // directory goes through the same checks.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create runtime dir " + dir + ": " + Errno(errno));
  }
  struct stat st;
  if (!StatDir(dir, &st)) {
    // Removed between mkdir and lstat: someone is racing us.
    throw std::runtime_error("runtime dir " + dir + " vanished while it was being created");
  }
  if (st.st_uid != ::geteuid()) NotOurs(dir, st.st_uid);
  const mode_t mode = st.st_mode & 07777;
  // Shared accepts a directory others cannot write to, so 0755 passes and is then set to 0711.
  // Private accepts no outside access or exactly 0711; 0710 is refused.
  const bool acceptable = access == DirAccess::kShared
                              ? (mode & 022) == 0
                              : (mode & 077) == 0 || mode == kSharedDirMode;
  if (!acceptable) {
    throw std::runtime_error(
        "runtime dir " + dir + " has mode " + Octal(st.st_mode) +
        (access == DirAccess::kShared
             ? "; nobody but its owner may write to it"
             : "; it must give no access to group or others (0700)"));
  }
  // Bits beyond the permissions count too: 01700 passes the private test but differs from 0700, so
  // it is reset below.
  if (mode == wanted) return;
  // Through a descriptor of the very dir we checked, so that a dir swapped in
  // meanwhile is never the one whose mode changes.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  // An inode number is unique only within its device, so both must match what lstat saw.
  const bool same = fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
                    opened.st_ino == st.st_ino;
  const bool changed = same && ::fchmod(fd, wanted) == 0;
  // Saved before close, which may overwrite errno and so hide why fchmod failed.
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!same) throw std::runtime_error("runtime dir " + dir + " changed while it was checked");
  if (!changed) {
    throw std::runtime_error("cannot set the mode of runtime dir " + dir + ": " + Errno(err));
  }
}

std::string SocketPathFor(const std::string& dir, const std::string& component) {
  if (component.empty()) throw std::runtime_error("empty component name");
  if (component.find('/') != std::string::npos) {
    throw std::runtime_error("component name '" + component +
                             "' contains '/'; it must name a file inside the runtime dir");
  }
  // A std::string may hold a NUL, but system calls stop reading there and would use a shorter path
  // than the one checked.
  if (component.find('\0') != std::string::npos) {
    throw std::runtime_error("component name contains a NUL byte");
  }
  std::string path = dir + "/" + component + kSocketSuffix;
  // sun_path must also hold the terminating NUL.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("socket path " + path + " is " + std::to_string(path.size()) +
                             " bytes long; a Unix socket path " + "holds at most " +
                             std::to_string(sizeof(sockaddr_un::sun_path) - 1));
  }
  return path;
}

}  // namespace brel::shelf::vorn::uds
