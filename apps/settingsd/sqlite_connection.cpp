#include "sqlite_connection.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace zeb::settingsd {
namespace {

// How long a statement waits for a lock held by another process (an
// administrator's sqlite3 shell, a backup) before the call fails. Long enough
// for a checkpoint or a short transaction elsewhere, well inside the time one
// call may hold the store.
constexpr int kBusyTimeoutMs = 5000;

// Virtual-machine steps between two looks at the clock while a statement runs:
// a few microseconds of work, so a deadline is noticed at once, and the clock
// is read rarely enough not to show in a call's cost.
constexpr int kProgressSteps = 1000;

}  // namespace

std::string DescribeDuration(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

SqliteConnection::SqliteConnection(std::string label, const std::string& target, int flags)
    : label_(std::move(label)) {
  const int rc = sqlite3_open_v2(target.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "database " + label_ + ": cannot open: ";
    if (db_ != nullptr) {
      message += sqlite3_errmsg(db_);
      const int system_error = sqlite3_system_errno(db_);
      if (system_error != 0) message += std::string(" (") + std::strerror(system_error) + ")";
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      message += sqlite3_errstr(rc);
    }
    throw StoreError(message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::OnProgress, this);
}

SqliteConnection::~SqliteConnection() {
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

int SqliteConnection::OnProgress(void* self) {
  return Clock::now() >= static_cast<const SqliteConnection*>(self)->deadline_ ? 1 : 0;
}

void SqliteConnection::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail(std::string("cannot run \"") + sql + "\"");
  }
}

std::vector<std::string> SqliteConnection::Rows(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    Fail(std::string("cannot run \"") + sql + "\"");
  }
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    rows.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(statement);  // keeps the step's error for Fail
  if (rc != SQLITE_DONE) Fail(std::string("cannot run \"") + sql + "\"");
  return rows;
}

sqlite3_stmt* SqliteConnection::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    Fail("cannot prepare a statement");
  }
  statements_.push_back(statement);
  return statement;
}

void SqliteConnection::SetDeadline(Clock::time_point deadline, std::chrono::milliseconds limit) {
  deadline_ = deadline;
  limit_ = limit;
}

void SqliteConnection::ClearDeadline() { deadline_ = Clock::time_point::max(); }

void SqliteConnection::CheckDeadline() const {
  if (Clock::now() >= deadline_) FailTimeLimit("stopped the call");
}

void SqliteConnection::FailTimeLimit(const std::string& what) const {
  throw StoreError("database " + label_ + ": " + what + ": it took longer than " +
                   DescribeDuration(limit_) + ", the most one call may hold the settings store");
}

void SqliteConnection::Fail(const std::string& what) const {
  if (sqlite3_errcode(db_) == SQLITE_INTERRUPT && Clock::now() >= deadline_) FailTimeLimit(what);
  std::string message = "database " + label_ + ": " + what + ": " + sqlite3_errmsg(db_);
  const int system_error = sqlite3_system_errno(db_);
  if (system_error != 0) message += std::string(" (") + std::strerror(system_error) + ")";
  throw StoreError(message);
}

StatementReset::~StatementReset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::string FileUri(const std::string& path, const std::string& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "file://" + an absolute path leaves the authority empty, so a path that
  // itself begins with "//" is not read as a host name.
  std::string uri = !path.empty() && path[0] == '/' ? "file://" : "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || (byte != 0 && std::strchr("/._-~", byte) != nullptr)) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xf];
    }
  }
  return uri + "?" + query;
}

}  // namespace zeb::settingsd
