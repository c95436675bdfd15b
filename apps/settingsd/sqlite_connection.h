#ifndef ZEB_SETTINGSD_SQLITE_CONNECTION_H
#define ZEB_SETTINGSD_SQLITE_CONNECTION_H

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zeb::settingsd {

// Every failure of the store: the message says what was attempted and why it
// failed (SQLite's own text, plus the system error where there is one). It is
// also what a client is told, so it is a sentence a user can act on.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "10 s", "250 ms": a limit as the messages show it.
std::string DescribeDuration(std::chrono::milliseconds duration);

// One SQLite connection and the statements prepared on it. `label` (the
// database's path) names it in every message.
//
// Not thread-safe: one thread at a time uses a connection. The statements it
// hands out belong to it and die with it.
//
// A deadline (SetDeadline) bounds every statement run until it is cleared:
// SQLite's progress handler interrupts a statement that runs past it, and the
// failure is reported as the time limit it is, not as "interrupted".
class SqliteConnection final {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `target`: a path, or a file: URI when `flags` has SQLITE_OPEN_URI.
  SqliteConnection(std::string label, const std::string& target, int flags);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& label() const { return label_; }

  void Execute(const char* sql);
  // The first column of every row `sql` answers, as text. Throws on failure.
  std::vector<std::string> Rows(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);

  // `limit` is what the time-limit message names.
  void SetDeadline(Clock::time_point deadline, std::chrono::milliseconds limit);
  void ClearDeadline();
  // Throws the time-limit error once the deadline has passed.
  void CheckDeadline() const;

  // Throws "database <label>: <what>: <SQLite's reason> (<system error>)".
  [[noreturn]] void Fail(const std::string& what) const;

 private:
  static int OnProgress(void* self);
  [[noreturn]] void FailTimeLimit(const std::string& what) const;

  const std::string label_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds limit_{0};
};

// Resets a prepared statement on every path out of a scope, so that it holds
// no read lock and no stale bindings between calls.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementReset();
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// A file: URI for `path` with `query` (for instance "mode=ro"), every byte
// that a URI gives a meaning to escaped.
std::string FileUri(const std::string& path, const std::string& query);

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SQLITE_CONNECTION_H
