#include "database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Each new try follows a lock file that another start removed between this
// one's open and its flock; that takes a refused start racing this one, so a
// few tries always do. The bound only keeps a directory whose lock file
// someone replaces without end from holding the start forever.
constexpr int kLockAttempts = 100;

// Whether `path` still names the file open at `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

DatabaseLock::DatabaseLock(const std::string& database_path) {
  CheckDatabaseDirectory(database_path);
  // The lock is the database's, not the name's: two paths to one file (a
  // symlink, "./x" and "/abs/x") find the same lock file.
  path_ = ResolvedDatabasePath(database_path) + ".lock";
  for (int attempt = 1;; ++attempt) {
    if (attempt > kLockAttempts) {
      throw StoreError("cannot lock " + path_ + ": the lock file was replaced " +
                       std::to_string(kLockAttempts) + " times while this daemon took it");
    }
    made_file_ = false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   kLockFileMode);
      if (fd_ < 0 && errno == EEXIST) continue;  // made meanwhile: open that one
      made_file_ = fd_ >= 0;
    }
    if (fd_ < 0) {
      throw StoreError("cannot open the lock file " + path_ + " of database " + database_path +
                       ": " + std::strerror(errno));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const std::string holder = error == EWOULDBLOCK ? HolderOf(fd_) : std::string();
      ::close(fd_);
      fd_ = -1;
      if (error == EWOULDBLOCK) {
        throw StoreError("database " + database_path + " is in use by another zeb-settingsd (" +
                         holder + ", lock file " + path_ +
                         "); stop that one first or give this one another --db");
      }
      throw StoreError("cannot lock " + path_ + ": " + std::strerror(error));
    }
    if (StillNamed(fd_, path_)) break;
    ::close(fd_);  // a refused start removed it after we opened it
    fd_ = -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    Discard();
    throw StoreError("cannot write the lock file " + path_ + ": " + std::strerror(error));
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ < 0) return;
  // An empty file says nobody holds it; the close drops the lock itself.
  [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
  ::close(fd_);
}

void DatabaseLock::Discard() {
  if (fd_ < 0) return;
  if (made_file_) {
    ::unlink(path_.c_str());
  } else {
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zeb::settingsd
