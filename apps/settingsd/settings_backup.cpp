#include "settings_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "database_checks.h"
#include "settings_store.h"
#include "sqlite_connection.h"

namespace zeb::settingsd {
namespace {

using Clock = std::chrono::steady_clock;

// How long the copy waits for a lock it cannot get. A WAL reader is refused
// only while another connection recovers the WAL, which takes milliseconds;
// a database locked this long is held by something that is not a daemon.
constexpr std::chrono::seconds kBusyWait{10};
constexpr std::chrono::milliseconds kBusyPause{10};

constexpr mode_t kBackupMode = 0600;

// The temporary copy and whatever SQLite kept beside it, removed unless the
// copy got its final name (then only the temporary name goes).
class TemporaryCopy {
 public:
  explicit TemporaryCopy(const std::string& destination) : path_(destination + ".partial-XXXXXX") {
    const int fd = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) {
      throw StoreError("cannot back up to " + destination + ": cannot create " + path_ + ": " +
                       std::strerror(errno));
    }
    const int rc = ::fchmod(fd, kBackupMode);
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
      ::unlink(path_.c_str());
      throw StoreError("cannot back up to " + destination + ": " + std::strerror(saved));
    }
  }
  ~TemporaryCopy() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
  }
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Sync(const std::string& path, const std::string& destination) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    throw StoreError("cannot back up to " + destination + ": cannot sync " + path + ": " +
                     std::strerror(saved));
  }
  ::close(fd);
}

// Gives the finished copy its name, never replacing a file that appeared
// meanwhile.
void LinkIntoPlace(const std::string& temporary, const std::string& destination) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  // A file system without renameat2's flags: link(2) refuses an existing name too.
  if ((errno == EINVAL || errno == ENOSYS) && ::link(temporary.c_str(), destination.c_str()) == 0) {
    return;
  }
  if (errno == EEXIST) {
    throw StoreError("cannot back up to " + destination +
                     ": it already exists; remove it or choose another name");
  }
  throw StoreError("cannot back up to " + destination + ": " + std::strerror(errno));
}

// Copies every page in one step: one read transaction, so one snapshot, and
// nothing that a write between steps could make start over.
int CopyPages(SqliteConnection& from, SqliteConnection& to) {
  sqlite3_backup* backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (backup == nullptr) to.Fail("cannot start the backup");
  const Clock::time_point give_up = Clock::now() + kBusyWait;
  int rc;
  while (((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(kBusyPause);
  }
  const int pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    throw StoreError("cannot back up database " + from.label() + ": " + sqlite3_errstr(rc) + " (" +
                     sqlite3_errmsg(from.handle()) + ")");
  }
  return pages;
}

}  // namespace

std::string BackUpDatabase(const std::string& source, const std::string& destination) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    throw StoreError("cannot back up database " + source + ": " + std::strerror(errno));
  }
  if (::lstat(destination.c_str(), &info) == 0) {
    throw StoreError("cannot back up to " + destination +
                     ": it already exists; remove it or choose another name");
  }
  TemporaryCopy copy(destination);
  int pages = 0;
  std::string settings = "no settings table";
  {
    SqliteConnection from(source, FileUri(source, "mode=ro"),
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    SqliteConnection to(destination, copy.path(), SQLITE_OPEN_READWRITE);
    pages = CopyPages(from, to);
    // The copy carries the source's WAL flag; a backup is easier to keep and
    // restore as one file.
    to.Execute("PRAGMA journal_mode = DELETE");
    std::string problem;
    try {
      const std::vector<std::string> check = to.Rows("PRAGMA integrity_check");
      if (check.size() != 1 || check.front() != "ok") {
        problem = check.empty() ? std::string("no answer") : check.front();
      }
    } catch (const StoreError&) {
      problem = sqlite3_errmsg(to.handle());  // a page so bad that the check stops
    }
    if (!problem.empty()) {
      throw StoreError("cannot back up database " + source +
                       ": the copy fails its integrity check (" + problem +
                       "), so the database itself is damaged; no backup was written");
    }
    // A restored copy goes on from the revision it was taken at, with other
    // changes than the source made after it: another history, so that a
    // watcher of the source re-reads instead of taking them for the ones it saw.
    if (!to.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'state'")
             .empty()) {
      const std::string renew = "UPDATE state SET value = " +
                                std::to_string(static_cast<int64_t>(NewHistoryId())) +
                                " WHERE name = 'history'";
      to.Execute(renew.c_str());
    }
    try {
      settings = to.Rows("SELECT count(*) FROM settings").front() + " settings";
    } catch (const StoreError&) {
      // A database this daemon has never opened: a faithful copy all the same.
    }
  }
  Sync(copy.path(), destination);
  LinkIntoPlace(copy.path(), destination);
  Sync(DirectoryOf(destination), destination);
  return "backed up database " + source + " to " + destination + " (" + settings + ", " +
         std::to_string(pages) + " pages)";
}

}  // namespace zeb::settingsd
