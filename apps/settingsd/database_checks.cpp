#include "database_checks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zeb::settingsd {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

// quick_check lists every problem it finds, often hundreds for one bad page;
// the first few say what happened, the count says how bad it is.
constexpr size_t kProblemsShown = 3;

// The size of `path`, or -1 when there is no such file.
off_t SizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

[[noreturn]] void FailDamaged(const std::string& path, const std::string& detail) {
  throw StoreError("database " + path + " is damaged (SQLite: " + detail +
                   "); zeb-settingsd has left it as it is: move it aside or restore a backup");
}

// The rows of a check; a database SQLite cannot read at all is reported as
// what it is rather than as a failed statement.
std::vector<std::string> RunCheck(SqliteConnection& db, const char* sql) {
  try {
    return db.Rows(sql);
  } catch (const StoreError&) {
    const int rc = sqlite3_errcode(db.handle()) & 0xff;
    if (rc == SQLITE_NOTADB) {
      throw StoreError("cannot use database " + db.label() + ": " + sqlite3_errmsg(db.handle()));
    }
    if (rc == SQLITE_CORRUPT) FailDamaged(db.label(), sqlite3_errmsg(db.handle()));
    throw;
  }
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ResolvedDatabasePath(const std::string& database_path) {
  if (char* real = ::realpath(database_path.c_str(), nullptr)) {
    std::string resolved = real;
    std::free(real);
    return resolved;
  }
  const size_t slash = database_path.rfind('/');
  const std::string base =
      slash == std::string::npos ? database_path : database_path.substr(slash + 1);
  if (char* real_dir = ::realpath(DirectoryOf(database_path).c_str(), nullptr)) {
    std::string resolved = std::string(real_dir) + "/" + base;
    std::free(real_dir);
    return resolved;
  }
  return database_path;
}

void CheckDatabaseDirectory(const std::string& database_path) {
  const std::string dir = DirectoryOf(ResolvedDatabasePath(database_path));
  const std::string prefix = "cannot open database " + database_path + ": ";
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) throw StoreError(prefix + "directory " + dir + " does not exist");
    throw StoreError(prefix + "directory " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) throw StoreError(prefix + dir + " is not a directory");
  // AT_EACCESS: the rights of the effective user and its capabilities, which
  // is what the opens below will be judged by.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw StoreError(prefix + "directory " + dir + " is not writable (" + std::strerror(errno) +
                     "); the database's -wal and -shm files are kept beside it");
  }
}

bool PrepareDatabaseFile(const std::string& database_path) {
  for (;;) {
    struct stat info {};
    if (::stat(database_path.c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode)) {
        throw StoreError("cannot open database " + database_path + ": it is not a regular file");
      }
      if (::faccessat(AT_FDCWD, database_path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        throw StoreError("database " + database_path + " is read-only (" + std::strerror(errno) +
                         "); zeb-settingsd does not serve a database it cannot write");
      }
      return false;
    }
    const int fd = ::open(database_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          kPrivateFileMode);
    if (fd >= 0) {
      // The umask may only take rights away; this makes the mode exact.
      const int rc = ::fchmod(fd, kPrivateFileMode);
      const int saved = errno;
      ::close(fd);
      if (rc != 0) {
        throw StoreError("cannot create database " + database_path + ": " + std::strerror(saved));
      }
      return true;
    }
    if (errno != EEXIST) {  // EEXIST: made meanwhile; look at it again
      throw StoreError("cannot create database " + database_path + ": " + std::strerror(errno));
    }
    // Or a symbolic link whose target is missing: stat finds nothing and the
    // exclusive create finds the link, again and again.
    if (::lstat(database_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      throw StoreError("cannot open database " + database_path +
                       ": it is a symbolic link to a file that does not exist");
    }
  }
}

void RemoveMadeDatabase(const std::string& database_path) {
  const std::string real = ResolvedDatabasePath(database_path);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((real + suffix).c_str());
  ::unlink(database_path.c_str());
}

int VerifyDatabase(SqliteConnection& db, int known_layout) {
  const std::vector<std::string> version_rows = RunCheck(db, "PRAGMA user_version");
  const int version = version_rows.empty() ? 0 : std::atoi(version_rows.front().c_str());
  if (version > known_layout) {
    throw StoreError("database " + db.label() + ": layout version " + std::to_string(version) +
                     " was written by a newer zeb-settingsd (this one knows up to " +
                     std::to_string(known_layout) + ")");
  }
  const std::vector<std::string> rows = RunCheck(db, "PRAGMA quick_check");
  if (rows.size() == 1 && rows.front() == "ok") return version;
  std::string detail;
  size_t problems = 0;
  for (const std::string& row : rows) {
    if (row.rfind("*** in database", 0) == 0) continue;  // a heading, not a problem
    if (problems++ < kProblemsShown) detail += (detail.empty() ? "" : "; ") + row;
  }
  if (problems > kProblemsShown) {
    detail += "; and " + std::to_string(problems - kProblemsShown) + " more problems";
  }
  FailDamaged(db.label(), detail.empty() ? "quick_check failed" : detail);
}

bool VerifyDatabaseUntouched(const std::string& database_path, int known_layout) {
  const std::string real = ResolvedDatabasePath(database_path);
  const std::string shm = real + "-shm";
  if (SizeOf(real + "-journal") > 0) return false;
  // Without WAL content the file alone is the database: "immutable" reads it
  // with no locks, no -wal and no -shm, so nothing is created or written.
  std::string query = "immutable=1";
  bool made_shm = false;
  if (SizeOf(real + "-wal") > 0) {
    // Committed transactions wait in the WAL (the last writer stopped without a
    // checkpoint). "readonly_shm" reads them without writing the -shm file,
    // building its index in memory; it needs a -shm file to exist, so an empty
    // one is lent for the check when there is none.
    query = "mode=ro&readonly_shm=1";
    const int fd =
        ::open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd >= 0) {
      ::close(fd);
      made_shm = true;
    }
  }
  struct ShmCleanup {
    const std::string& path;
    bool made;
    ~ShmCleanup() {
      if (made && SizeOf(path) == 0) ::unlink(path.c_str());
    }
  } cleanup{shm, made_shm};
  SqliteConnection db(database_path, FileUri(real, query), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  VerifyDatabase(db, known_layout);
  return true;
}

}  // namespace zeb::settingsd
