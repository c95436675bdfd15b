#include "runtime_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brel::shelf::vorn::uds {

namespace {

constexpr mode_t kRuntimeDirMode = 0700;
constexpr const char* kSocketSuffix = ".sock";

std::string Errno(int err) { return std::strerror(err); }

std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

std::string ResolveRuntimeDir() {
  const char* own = std::getenv("VORN_RUNTIME_DIR");
  if (own != nullptr && *own != '\0') {
    if (*own != '/') {
      throw std::runtime_error(std::string("VORN_RUNTIME_DIR must be an absolute path, got '") +
                               own + "'");
    }
    return own;
  }
  // The XDG base directory rules say a relative XDG_RUNTIME_DIR is to be ignored.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/vorn";
  return "/tmp/vorn-" + std::to_string(::geteuid());
}

bool CheckRuntimeDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error("cannot inspect runtime dir " + dir + ": " + Errno(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    throw std::runtime_error("runtime dir " + dir + " is a symbolic link; refusing it");
  }
  if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("runtime dir " + dir + " is not a directory");
  }
  if (st.st_uid != ::geteuid()) {
    throw std::runtime_error("runtime dir " + dir + " is owned by uid " +
                             std::to_string(st.st_uid) + ", not by us (uid " +
                             std::to_string(::geteuid()) + "); refusing it");
  }
  if ((st.st_mode & 077) != 0) {
    throw std::runtime_error("runtime dir " + dir + " has mode " + Octal(st.st_mode) +
                             "; it must give no access to group or others (0700)");
  }
  return true;
}

void PrepareRuntimeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), kRuntimeDirMode) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create runtime dir " + dir + ": " + Errno(errno));
  }
  if (!CheckRuntimeDir(dir)) {
    // Removed between mkdir and lstat: someone is racing us.
    throw std::runtime_error("runtime dir " + dir + " vanished while it was being created");
  }
}

std::string SocketPathFor(const std::string& dir, const std::string& component) {
  if (component.empty()) throw std::runtime_error("empty component name");
  if (component.find('/') != std::string::npos) {
    throw std::runtime_error("component name '" + component +
                             "' contains '/'; it must name a file inside the runtime dir");
  }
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
