#include "settings_store.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "database_checks.h"

namespace zeb::settingsd {
namespace {

// The layout this code writes, kept in PRAGMA user_version so that a later
// daemon can recognise and migrate it, and this one refuses a newer layout
// instead of misreading it.
constexpr int kLayoutVersion = 1;

// The reply's byte form: a 4-byte count, then per setting a 4-byte length
// before its key and another before its value.
constexpr size_t kListCountBytes = 4;
constexpr size_t kItemLengthBytes = 8;

constexpr size_t kMiB = size_t{1} << 20;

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

// "4 MiB", "2018-byte": a size as the frame-limit message puts it.
std::string DescribeLimit(size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + "-byte";
}

// Ends whatever transaction a failed or finished call left open. The deadline
// goes first: a rollback must not be interrupted by the limit that ended the call.
void EndTransaction(SqliteConnection& db) {
  db.ClearDeadline();
  if (sqlite3_get_autocommit(db.handle()) == 0) {
    sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace

// A connection with the statements the store runs on it.
struct SettingsStore::Connection {
  Connection(const std::string& label, const std::string& target, int flags)
      : db(label, target, flags) {}
  void PrepareReads() {
    select_one = db.Prepare(kSelectOne);
    select_all = db.Prepare(kSelectAll);
  }

  SqliteConnection db;
  sqlite3_stmt* select_one = nullptr;
  sqlite3_stmt* select_all = nullptr;
  sqlite3_stmt* upsert = nullptr;  // the write connection's only
};

// A read connection taken from the pool for one call, returned when it ends.
class SettingsStore::ReaderLease {
 public:
  ReaderLease(SettingsStore& store, Clock::time_point deadline) : store_(store) {
    {
      std::unique_lock<std::mutex> lock(store_.pool_mutex_);
      bool timed_out = false;
      for (;;) {
        if (store_.closed_) store_.FailClosed();
        if (!store_.idle_readers_.empty()) {
          reader_ = std::move(store_.idle_readers_.back());
          store_.idle_readers_.pop_back();
          ++store_.readers_out_;
          return;
        }
        if (store_.readers_out_ < store_.limits_.read_connections) break;
        if (timed_out) store_.FailBusy("cannot read the settings");
        timed_out = store_.pool_changed_.wait_until(lock, deadline) == std::cv_status::timeout;
      }
      ++store_.readers_out_;
    }
    // Opened outside the lock: it reads the file, and other calls go on meanwhile.
    try {
      reader_ = store_.OpenReader();
    } catch (...) {
      Return();
      throw;
    }
  }
  ~ReaderLease() { Return(); }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;

  Connection& reader() { return *reader_; }

 private:
  void Return() {
    std::unique_lock<std::mutex> lock(store_.pool_mutex_);
    if (reader_ && !store_.closed_) {
      store_.idle_readers_.push_back(std::move(reader_));
    } else if (reader_) {
      // Closed meanwhile: this connection goes before Close closes the writer.
      lock.unlock();
      reader_.reset();
      lock.lock();
    }
    --store_.readers_out_;
    store_.pool_changed_.notify_all();
  }

  SettingsStore& store_;
  std::unique_ptr<Connection> reader_;
};

// The write connection's turn, taken for one call and waited for at most
// until the call's deadline. (A std::timed_mutex would be the obvious tool,
// but its timed lock is invisible to the thread sanitizer.)
class SettingsStore::WriteTurn {
 public:
  // Waits for the turn until `deadline`, then fails with `what`.
  WriteTurn(SettingsStore& store, Clock::time_point deadline, const char* what) : store_(store) {
    std::unique_lock<std::mutex> lock(store_.turn_mutex_);
    if (!store_.turn_free_.wait_until(lock, deadline, [this] { return !store_.turn_taken_; })) {
      store_.FailBusy(what);
    }
    store_.turn_taken_ = true;
  }
  // Waits for as long as it takes.
  explicit WriteTurn(SettingsStore& store) : store_(store) {
    std::unique_lock<std::mutex> lock(store_.turn_mutex_);
    store_.turn_free_.wait(lock, [this] { return !store_.turn_taken_; });
    store_.turn_taken_ = true;
  }
  ~WriteTurn() {
    {
      std::lock_guard<std::mutex> lock(store_.turn_mutex_);
      store_.turn_taken_ = false;
    }
    store_.turn_free_.notify_one();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  SettingsStore& store_;
};

SettingsStore::SettingsStore(const std::string& path, StoreLimits limits)
    : path_(path), limits_(limits), in_memory_(path == kInMemory) {
  OpenWriter();
}

SettingsStore::~SettingsStore() { Close(); }

void SettingsStore::OpenWriter() {
  if (in_memory_) {
    writer_ =
        std::make_unique<Connection>(path_, path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  } else {
    // Nothing below writes to the file before it has been verified.
    CheckDatabaseDirectory(path_);
    PrepareDatabaseFile(path_);
    const bool verified = VerifyDatabaseUntouched(path_, kLayoutVersion);
    writer_ = std::make_unique<Connection>(path_, path_, SQLITE_OPEN_READWRITE);
    // SQLite quietly falls back to reading when it may not write.
    if (sqlite3_db_readonly(writer_->db.handle(), "main") == 1) {
      throw StoreError("database " + path_ +
                       " is read-only; zeb-settingsd does not serve a database it cannot write");
    }
    if (!verified) VerifyDatabase(writer_->db, kLayoutVersion);
    // Parallel readers and their snapshots rest on WAL; a database that stays
    // in another mode (another process holds it in a transaction) is refused.
    const std::vector<std::string> mode = writer_->db.Rows("PRAGMA journal_mode = WAL");
    if (mode.empty() || mode.front() != "wal") {
      throw StoreError("database " + path_ + ": cannot switch it to WAL mode (it stays in " +
                       (mode.empty() ? std::string("its") : "\"" + mode.front() + "\"") +
                       " mode); is another program using it?");
    }
    writer_->db.Execute("PRAGMA synchronous = FULL");
  }
  Migrate();
  writer_->PrepareReads();
  writer_->upsert = writer_->db.Prepare(kUpsert);
}

void SettingsStore::Migrate() {
  SqliteConnection& db = writer_->db;
  const std::vector<std::string> rows = db.Rows("PRAGMA user_version");
  const int version = rows.empty() ? 0 : std::stoi(rows.front());
  if (version > kLayoutVersion) {  // also refused by the check before opening
    throw StoreError("database " + path_ + ": layout version " + std::to_string(version) +
                     " was written by a newer zeb-settingsd (this one knows up to " +
                     std::to_string(kLayoutVersion) + ")");
  }
  if (version == kLayoutVersion) return;
  db.Execute("BEGIN IMMEDIATE");
  try {
    db.Execute(kCreateTable);
    db.Execute("PRAGMA user_version = 1");
    static_assert(kLayoutVersion == 1, "write the migration to the new layout here");
    db.Execute("COMMIT");
  } catch (...) {
    EndTransaction(db);
    throw;
  }
}

std::unique_ptr<SettingsStore::Connection> SettingsStore::OpenReader() const {
  auto reader = std::make_unique<Connection>(path_, path_, SQLITE_OPEN_READONLY);
  reader->PrepareReads();
  return reader;
}

void SettingsStore::FailBusy(const std::string& what) const {
  throw StoreError("database " + path_ + ": " + what +
                   ": other calls kept the settings store busy for " +
                   DescribeDuration(limits_.call_time) + ", the most one call may wait for it");
}

void SettingsStore::FailClosed() const { throw StoreError("database " + path_ + " is closed"); }

void SettingsStore::SetReadHookForTesting(std::function<void(const std::string& domain)> hook) {
  read_hook_ = std::move(hook);
}

std::vector<StoredSetting> SettingsStore::Get(const std::string& domain,
                                              const std::vector<std::string>& keys,
                                              size_t max_bytes) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  if (keys.size() > limits_.max_keys) {
    throw StoreError("asked for " + std::to_string(keys.size()) + " keys in one call; at most " +
                     std::to_string(limits_.max_keys) + " are answered at a time");
  }
  if (in_memory_) {
    WriteTurn turn(*this, deadline, "cannot read the settings");
    if (!writer_) FailClosed();
    return Read(*writer_, domain, keys, max_bytes, deadline);
  }
  ReaderLease lease(*this, deadline);
  return Read(lease.reader(), domain, keys, max_bytes, deadline);
}

std::vector<StoredSetting> SettingsStore::Read(Connection& reader, const std::string& domain,
                                               const std::vector<std::string>& keys,
                                               size_t max_bytes, Clock::time_point deadline) {
  SqliteConnection& db = reader.db;
  db.SetDeadline(deadline, limits_.call_time);
  struct End {
    SqliteConnection& db;
    ~End() { EndTransaction(db); }
  } end{db};
  // One transaction for the whole answer, so that every key is read from the
  // same snapshot even while a write commits in the middle of it.
  db.Execute("BEGIN");

  std::vector<StoredSetting> found;
  size_t bytes = kListCountBytes;
  bool hooked = false;
  auto take = [&](std::string key, std::string value) {
    bytes += kItemLengthBytes + key.size() + value.size();
    if (bytes > max_bytes) {
      throw StoreError("the answer exceeds the " + DescribeLimit(max_bytes) +
                       " frame limit; ask for fewer keys at a time");
    }
    found.push_back({std::move(key), std::move(value)});
  };
  auto after_read = [&] {
    if (!hooked && read_hook_) {
      hooked = true;
      read_hook_(domain);
    }
    db.CheckDeadline();
  };

  if (keys.empty()) {
    StatementReset reset(reader.select_all);
    BindBytes(reader.select_all, 1, domain);
    int rc;
    while ((rc = sqlite3_step(reader.select_all)) == SQLITE_ROW) {
      take(ColumnBytes(reader.select_all, 0), ColumnBytes(reader.select_all, 1));
      after_read();
    }
    if (rc != SQLITE_DONE) db.Fail("cannot list the settings");
    return found;
  }
  found.reserve(keys.size());
  for (const std::string& key : keys) {
    StatementReset reset(reader.select_one);
    BindBytes(reader.select_one, 1, domain);
    BindBytes(reader.select_one, 2, key);
    const int rc = sqlite3_step(reader.select_one);
    if (rc == SQLITE_ROW) {
      take(key, ColumnBytes(reader.select_one, 0));
    } else if (rc != SQLITE_DONE) {
      db.Fail("cannot read a setting");
    }
    after_read();
  }
  return found;
}

void SettingsStore::Set(const std::string& domain, const std::vector<StoredSetting>& entries) {
  Set(domain, entries.size(), [&entries](size_t i) { return entries[i]; });
}

void SettingsStore::Set(const std::string& domain, size_t count,
                        const std::function<StoredSetting(size_t)>& entry_at) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  if (count > limits_.max_entries) {
    throw StoreError("asked to write " + std::to_string(count) + " settings in one call; at most " +
                     std::to_string(limits_.max_entries) + " are written at a time");
  }
  WriteTurn turn(*this, deadline, "cannot write the settings");
  if (!writer_) FailClosed();
  SqliteConnection& db = writer_->db;
  sqlite3_stmt* upsert = writer_->upsert;
  db.SetDeadline(deadline, limits_.call_time);
  try {
    // IMMEDIATE takes the write lock up front, so a busy database fails the
    // call before anything is written rather than in the middle of the list.
    db.Execute("BEGIN IMMEDIATE");
    for (size_t i = 0; i < count; ++i) {
      const StoredSetting entry = entry_at(i);
      db.CheckDeadline();
      StatementReset reset(upsert);
      BindBytes(upsert, 1, domain);
      BindBytes(upsert, 2, entry.key);
      BindBytes(upsert, 3, entry.value);
      if (sqlite3_step(upsert) != SQLITE_DONE) db.Fail("cannot write a setting");
    }
    db.Execute("COMMIT");
  } catch (...) {
    // A failed statement or COMMIT can leave the transaction open; SQLite may
    // also have rolled it back already, in which case autocommit is back on.
    EndTransaction(db);
    throw;
  }
  db.ClearDeadline();
}

void SettingsStore::Close() {
  std::vector<std::unique_ptr<Connection>> readers;
  {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    closed_ = true;
    pool_changed_.notify_all();
    pool_changed_.wait(lock, [this] { return readers_out_ == 0; });
    readers.swap(idle_readers_);
  }
  // Readers first: the writer's close is then the last one, which checkpoints
  // the WAL into the database and removes the -wal and -shm files.
  readers.clear();
  WriteTurn turn(*this);
  writer_.reset();
}

}  // namespace zeb::settingsd
