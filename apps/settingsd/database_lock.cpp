#include "database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "database_checks.h"
#include "sqlite_connection.h"

namespace zeb::settingsd {
namespace {

constexpr mode_t kLockFileMode = 0600;

// The holder writes its pid right after taking the lock; a refused daemon that
// looks in between finds the file empty, so it looks again a few times.
constexpr int kHolderReadAttempts = 20;
constexpr std::chrono::milliseconds kHolderReadPause{5};

std::string HolderOf(int fd) {
  for (int attempt = 0; attempt < kHolderReadAttempts; ++attempt) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid > 0 && pid <= INT_MAX) return "pid " + std::to_string(pid);
    std::this_thread::sleep_for(kHolderReadPause);
  }
  return "its pid is not recorded";
}

}  // namespace

DatabaseLock::DatabaseLock(const std::string& database_path) {
  CheckDatabaseDirectory(database_path);
  // The lock is the database's, not the name's: two paths to one file (a
  // symlink, "./x" and "/abs/x") find the same lock file.
  path_ = ResolvedDatabasePath(database_path) + ".lock";
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
  if (fd_ < 0) {
    throw StoreError("cannot open the lock file " + path_ + " of database " + database_path + ": " +
                     std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = error == EWOULDBLOCK ? HolderOf(fd_) : std::string();
    ::close(fd_);
    if (error == EWOULDBLOCK) {
      throw StoreError("database " + database_path + " is in use by another zeb-settingsd (" +
                       holder + ", lock file " + path_ +
                       "); stop that one first or give this one another --db");
    }
    throw StoreError("cannot lock " + path_ + ": " + std::strerror(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd_);
    throw StoreError("cannot write the lock file " + path_ + ": " + std::strerror(error));
  }
}

DatabaseLock::~DatabaseLock() {
  // An empty file says nobody holds it; the close drops the lock itself.
  [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
  ::close(fd_);
}

}  // namespace zeb::settingsd
