#include "settings_store.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

namespace zeb::settingsd {
namespace {

// The layout this code writes, kept in PRAGMA user_version so that a later
// daemon can recognise and migrate it, and this one refuses a newer layout
// instead of misreading it.
constexpr int kLayoutVersion = 1;

// How long a statement waits for a lock held by another process (an
// administrator's sqlite3 shell, a backup) before the call fails. Long enough
// for a checkpoint or a short transaction elsewhere, short enough that a
// client's call (25 s default timeout) gets an answer.
constexpr int kBusyTimeoutMs = 5000;

// Every column is a BLOB: keys and values are bytes, not text, and BLOBs
// compare with memcmp, which gives the byte order a listing promises.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS settings ("
    "  domain BLOB NOT NULL,"
    "  key BLOB NOT NULL,"
    "  value BLOB NOT NULL,"
    "  PRIMARY KEY (domain, key)"
    ") WITHOUT ROWID";

constexpr const char* kSelectOne = "SELECT value FROM settings WHERE domain = ?1 AND key = ?2";
constexpr const char* kSelectAll = "SELECT key, value FROM settings WHERE domain = ?1 ORDER BY key";
constexpr const char* kUpsert =
    "INSERT INTO settings (domain, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (domain, key) DO UPDATE SET value = excluded.value";

// Resets a cached statement on every path out of a scope, so that it holds no
// read lock and no stale bindings between calls.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementReset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Binds bytes that outlive the statement's use (SQLITE_STATIC: no copy).
void BindBytes(sqlite3_stmt* statement, int index, const std::string& bytes) {
  // Frames from clients are far smaller; this only keeps the cast below honest.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw StoreError("a key or value is too large");
  sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  // A zero-length BLOB comes back as a null pointer.
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

SettingsStore::SettingsStore(const std::string& path) : path_(path) {
  try {
    Open();
  } catch (...) {
    CloseLocked();
    throw;
  }
}

SettingsStore::~SettingsStore() { Close(); }

void SettingsStore::Open() {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) Fail("cannot open", rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The first statement reads the file: a file that is not a database fails here.
  // An in-memory database answers "memory"; it has no journal to keep.
  Execute("PRAGMA journal_mode = WAL");
  Execute("PRAGMA synchronous = FULL");
  Migrate();
  Prepare(&select_one_, kSelectOne);
  Prepare(&select_all_, kSelectAll);
  Prepare(&upsert_, kUpsert);
}

void SettingsStore::Migrate() {
  sqlite3_stmt* statement = nullptr;
  Prepare(&statement, "PRAGMA user_version");
  int version = 0;
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) version = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  if (rc != SQLITE_ROW) Fail("cannot read the layout version", rc);
  if (version > kLayoutVersion) {
    throw StoreError("database " + path_ + ": layout version " + std::to_string(version) +
                     " was written by a newer zeb-settingsd (this one knows up to " +
                     std::to_string(kLayoutVersion) + ")");
  }
  if (version == kLayoutVersion) return;
  Execute("BEGIN IMMEDIATE");
  try {
    Execute(kCreateTable);
    Execute("PRAGMA user_version = 1");
    static_assert(kLayoutVersion == 1, "write the migration to the new layout here");
    Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SettingsStore::Prepare(sqlite3_stmt** statement, const char* sql) {
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr);
  if (rc != SQLITE_OK) Fail("cannot prepare a statement", rc);
}

void SettingsStore::Execute(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(std::string("cannot run \"") + sql + "\"", rc);
}

void SettingsStore::CheckOpen() const {
  if (db_ == nullptr) throw StoreError("database " + path_ + " is closed");
}

void SettingsStore::Fail(const std::string& what, int rc) const {
  std::string message = "database " + path_ + ": " + what + ": ";
  if (db_ != nullptr) {
    message += sqlite3_errmsg(db_);
    const int system_error = sqlite3_system_errno(db_);
    if (system_error != 0) message += std::string(" (") + std::strerror(system_error) + ")";
  } else {
    message += sqlite3_errstr(rc);
  }
  throw StoreError(message);
}

std::vector<StoredSetting> SettingsStore::Get(const std::string& domain,
                                              const std::vector<std::string>& keys,
                                              size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckOpen();
  std::vector<StoredSetting> found;
  size_t bytes = 0;
  auto count = [&bytes, max_bytes](const StoredSetting& setting) {
    bytes += 8 + setting.key.size() + setting.value.size();
    if (bytes > max_bytes) {
      throw StoreError("the answer would exceed " + std::to_string(max_bytes) + " bytes");
    }
  };
  if (keys.empty()) {
    StatementReset reset(select_all_);
    BindBytes(select_all_, 1, domain);
    int rc;
    while ((rc = sqlite3_step(select_all_)) == SQLITE_ROW) {
      found.push_back({ColumnBytes(select_all_, 0), ColumnBytes(select_all_, 1)});
      count(found.back());
    }
    if (rc != SQLITE_DONE) Fail("cannot list the settings", rc);
    return found;
  }
  found.reserve(keys.size());
  for (const std::string& key : keys) {
    StatementReset reset(select_one_);
    BindBytes(select_one_, 1, domain);
    BindBytes(select_one_, 2, key);
    const int rc = sqlite3_step(select_one_);
    if (rc == SQLITE_ROW) {
      found.push_back({key, ColumnBytes(select_one_, 0)});
      count(found.back());
    } else if (rc != SQLITE_DONE) {
      Fail("cannot read a setting", rc);
    }
  }
  return found;
}

void SettingsStore::Set(const std::string& domain, const std::vector<StoredSetting>& entries) {
  Set(domain, entries.size(), [&entries](size_t i) { return entries[i]; });
}

void SettingsStore::Set(const std::string& domain, size_t count,
                        const std::function<StoredSetting(size_t)>& entry_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckOpen();
  // IMMEDIATE takes the write lock up front, so a busy database fails the call
  // before anything is written rather than in the middle of the list.
  Execute("BEGIN IMMEDIATE");
  try {
    for (size_t i = 0; i < count; ++i) {
      const StoredSetting entry = entry_at(i);
      StatementReset reset(upsert_);
      BindBytes(upsert_, 1, domain);
      BindBytes(upsert_, 2, entry.key);
      BindBytes(upsert_, 3, entry.value);
      const int rc = sqlite3_step(upsert_);
      if (rc != SQLITE_DONE) Fail("cannot write a setting", rc);
    }
    Execute("COMMIT");
  } catch (...) {
    // A failed statement or COMMIT can leave the transaction open; SQLite may
    // also have rolled it back already, in which case autocommit is back on.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SettingsStore::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void SettingsStore::CloseLocked() {
  for (sqlite3_stmt** statement : {&select_one_, &select_all_, &upsert_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

}  // namespace zeb::settingsd
