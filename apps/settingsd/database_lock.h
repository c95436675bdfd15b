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
// A daemon that served leaves the lock file behind, empty, for the next one.
// A start that is refused removes the lock file it made (Discard). Removing is
// safe because every taker, once it holds the flock, checks that the name
// still leads to the file it locked and starts over when it does not: a
// daemon that opened the file just before it went never holds a lock on a
// file nobody else can find.
class DatabaseLock final {
 public:
  // Takes the lock. Throws StoreError when the directory cannot be used (see
  // CheckDatabaseDirectory) or another process holds the lock (naming its pid).
  explicit DatabaseLock(const std::string& database_path);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // For a start that is refused: removes the lock file if this lock made it
  // (while still holding it), then lets go. The destructor does nothing more.
  void Discard();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool made_file_ = false;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_DATABASE_LOCK_H
