// Shared by the daemon's tests: a database file handled as another process
// (an administrator's sqlite3 shell) would, and the exact bytes of files.
#ifndef ZEB_TESTS_DAEMON_SUPPORT_H
#define ZEB_TESTS_DAEMON_SUPPORT_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/process.h"

namespace zeb_test {

// Runs SQL on a database file through a connection of its own.
inline void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The first column of the first row `sql` answers, as text ("" if none).
inline std::string QueryOne(const std::string& path, const std::string& sql,
                            int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string answer;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
    answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return answer;
}

// Whether `daemon` wrote `text` into its log at `log_path` within `timeout`
// and still runs (false as soon as it has exited).
inline bool LoggedWhileRunning(ChildProcess& daemon, const std::string& log_path,
                               const std::string& text, std::chrono::milliseconds timeout) {
  const bool settled = WaitUntil(
      [&] {
        return ReadFileForTest(log_path).find(text) != std::string::npos || !daemon.Running();
      },
      timeout);
  return settled && daemon.Running();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The page size of the databases the daemon makes (SQLite's default).
constexpr size_t kDatabasePageSize = 4096;

// Overwrites page `page` (from 1) of a database file with garbage.
inline void DamagePage(const std::string& path, size_t page) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>((page - 1) * kDatabasePageSize));
  const std::string garbage(kDatabasePageSize, '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// The permission bits of `path`, or -1 when it does not exist.
inline int ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

}  // namespace zeb_test

#endif  // ZEB_TESTS_DAEMON_SUPPORT_H
