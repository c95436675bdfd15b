#ifndef ZEB_SETTINGSD_DATABASE_LOCK_H
#define ZEB_SETTINGSD_DATABASE_LOCK_H

#include <string>

namespace zeb::settingsd {

// Keeps a second daemon off a database for as long as it lives: an exclusive
// flock(2) on "<database>.lock" beside the (symlink-resolved) database, which
// also records the holder's pid for the refusal message. SQLite's own readers
// (an sqlite3 shell, zeb-settingsd --backup) never look at it, and the kernel
// drops the lock when the holder dies, so a crash leaves nothing to clean up.
//
// The lock file is never removed: removing it would let a daemon that opened
// the old file and one that creates a new one both hold "the" lock.
class DatabaseLock final {
 public:
  // Takes the lock. Throws StoreError when the directory cannot be used (see
  // CheckDatabaseDirectory) or another process holds the lock (naming its pid).
  explicit DatabaseLock(const std::string& database_path);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_DATABASE_LOCK_H
