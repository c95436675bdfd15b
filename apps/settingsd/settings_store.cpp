#include "settings_store.h"

#include <sqlite3.h>

#include <climits>
#include <random>
#include <set>
#include <utility>

#include "database_checks.h"

namespace zeb::settingsd {
namespace {

// The layout this code writes, kept in PRAGMA user_version so that a later
// daemon can recognise and migrate it, and this one refuses a newer layout
// instead of misreading it.
//   1  settings (domain, key, value)
//   2  adds revisions: settings.revision, the store's state (its revision and
//      history id) and the kept history of changes
constexpr int kLayoutVersion = 2;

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

constexpr const char* kAddRevisionColumn =
    "ALTER TABLE settings ADD COLUMN revision INTEGER NOT NULL DEFAULT 0";
constexpr const char* kCreateState =
    "CREATE TABLE state (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID";
// A removal keeps a NULL value.
constexpr const char* kCreateChanges =
    "CREATE TABLE changes ("
    "  revision INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  domain BLOB NOT NULL,"
    "  key BLOB NOT NULL,"
    "  value BLOB,"
    "  PRIMARY KEY (revision, seq)"
    ") WITHOUT ROWID";

constexpr const char* kSelectOne =
    "SELECT value, revision FROM settings WHERE domain = ?1 AND key = ?2";
constexpr const char* kSelectAll =
    "SELECT key, value, revision FROM settings WHERE domain = ?1 ORDER BY key";
constexpr const char* kSelectRevision = "SELECT value FROM state WHERE name = 'revision'";
constexpr const char* kSelectDomains = "SELECT DISTINCT domain FROM settings ORDER BY domain";
constexpr const char* kSelectKeys = "SELECT key FROM settings WHERE domain = ?1 ORDER BY key";
constexpr const char* kUpsert =
    "INSERT INTO settings (domain, key, value, revision) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (domain, key) DO UPDATE SET value = excluded.value, revision = excluded.revision";
constexpr const char* kDelete = "DELETE FROM settings WHERE domain = ?1 AND key = ?2";
constexpr const char* kInsertChange =
    "INSERT INTO changes (revision, seq, domain, key, value) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kKeptBytes =
    "SELECT sum(length(key) + ifnull(length(value), 0)) FROM changes";
constexpr const char* kUpdateRevision = "UPDATE state SET value = ?1 WHERE name = 'revision'";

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

// Ends a call's transaction, however the call ends.
struct TransactionEnd {
  SqliteConnection& db;
  ~TransactionEnd() { EndTransaction(db); }
};

}  // namespace

// A connection with the statements the store runs on it.
struct SettingsStore::Connection {
  Connection(const std::string& label, const std::string& target, int flags)
      : db(label, target, flags) {}
  void PrepareReads() {
    select_one = db.Prepare(kSelectOne);
    select_all = db.Prepare(kSelectAll);
    select_revision = db.Prepare(kSelectRevision);
    select_domains = db.Prepare(kSelectDomains);
    select_keys = db.Prepare(kSelectKeys);
  }
  void PrepareWrites() {
    upsert = db.Prepare(kUpsert);
    remove = db.Prepare(kDelete);
    insert_change = db.Prepare(kInsertChange);
    update_revision = db.Prepare(kUpdateRevision);
  }

  SqliteConnection db;
  sqlite3_stmt* select_one = nullptr;
  sqlite3_stmt* select_all = nullptr;
  sqlite3_stmt* select_revision = nullptr;
  sqlite3_stmt* select_domains = nullptr;
  sqlite3_stmt* select_keys = nullptr;
  // The write connection's only.
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* insert_change = nullptr;
  sqlite3_stmt* update_revision = nullptr;
};

namespace {

int64_t ReadRevision(SettingsStore::Connection& connection) {
  StatementReset reset(connection.select_revision);
  if (sqlite3_step(connection.select_revision) != SQLITE_ROW) {
    connection.db.Fail("cannot read the store's revision");
  }
  return sqlite3_column_int64(connection.select_revision, 0);
}

}  // namespace

uint64_t NewHistoryId() {
  std::random_device random;
  uint64_t id = 0;
  while (id == 0) {
    id = ((uint64_t{random()} << 32) ^ random()) & ~(uint64_t{1} << 63);
  }
  return id;
}

// The changes of one write transaction, recorded as they are made.
class SettingsStore::Commit {
 public:
  Commit(SettingsStore& store, const std::string& domain)
      : store_(store), domain_(domain), revision_(store.revision() + 1) {}

  void Set(const StoredSetting& entry) {
    Connection& w = *store_.writer_;
    StatementReset reset(w.upsert);
    BindBytes(w.upsert, 1, domain_);
    BindBytes(w.upsert, 2, entry.key);
    BindBytes(w.upsert, 3, entry.value);
    sqlite3_bind_int64(w.upsert, 4, revision_);
    if (sqlite3_step(w.upsert) != SQLITE_DONE) w.db.Fail("cannot write a setting");
    Record(entry.key, &entry.value);
  }
  // False when `key` was not set.
  bool Remove(const std::string& key) {
    Connection& w = *store_.writer_;
    StatementReset reset(w.remove);
    BindBytes(w.remove, 1, domain_);
    BindBytes(w.remove, 2, key);
    if (sqlite3_step(w.remove) != SQLITE_DONE) w.db.Fail("cannot remove a setting");
    if (sqlite3_changes(w.db.handle()) == 0) return false;
    Record(key, nullptr);
    return true;
  }
  // The keys of the domain as they stand in this transaction.
  std::vector<std::string> Keys() {
    Connection& w = *store_.writer_;
    StatementReset reset(w.select_keys);
    BindBytes(w.select_keys, 1, domain_);
    std::vector<std::string> keys;
    int rc;
    while ((rc = sqlite3_step(w.select_keys)) == SQLITE_ROW) {
      keys.push_back(ColumnBytes(w.select_keys, 0));
      w.db.CheckDeadline();
    }
    if (rc != SQLITE_DONE) w.db.Fail("cannot list the keys");
    return keys;
  }

  int64_t revision() const { return revision_; }
  std::vector<StoredChange>& changes() { return changes_; }

 private:
  void Record(const std::string& key, const std::string* value) {
    Connection& w = *store_.writer_;
    StatementReset reset(w.insert_change);
    sqlite3_bind_int64(w.insert_change, 1, revision_);
    sqlite3_bind_int64(w.insert_change, 2, static_cast<int64_t>(changes_.size()));
    BindBytes(w.insert_change, 3, domain_);
    BindBytes(w.insert_change, 4, key);
    if (value != nullptr) {
      BindBytes(w.insert_change, 5, *value);
    } else {
      sqlite3_bind_null(w.insert_change, 5);
    }
    if (sqlite3_step(w.insert_change) != SQLITE_DONE) w.db.Fail("cannot record a change");
    changes_.push_back(StoredChange{domain_, key, value ? *value : std::string(), value == nullptr,
                                    revision_});
  }

  SettingsStore& store_;
  const std::string& domain_;
  const int64_t revision_;
  std::vector<StoredChange> changes_;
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
  writer_->PrepareWrites();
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
  if (version == kLayoutVersion) {
    LoadRevision();
    return;
  }
  // Every step up to the current layout in one transaction: a migration that
  // fails leaves the database as it was, in its old layout.
  db.Execute("BEGIN IMMEDIATE");
  try {
    if (version < 1) db.Execute(kCreateTable);
    if (version < 2) {
      db.Execute(kAddRevisionColumn);
      db.Execute(kCreateState);
      db.Execute(kCreateChanges);
      db.Execute("INSERT INTO state (name, value) VALUES ('revision', 0)");
      const std::string history =
          "INSERT INTO state (name, value) VALUES ('history', " +
          std::to_string(static_cast<int64_t>(NewHistoryId())) + ")";
      db.Execute(history.c_str());
    }
    static_assert(kLayoutVersion == 2, "write the migration to the new layout here");
    db.Execute("PRAGMA user_version = 2");
    db.Execute("COMMIT");
  } catch (...) {
    EndTransaction(db);
    throw;
  }
  LoadRevision();
}

void SettingsStore::LoadRevision() {
  SqliteConnection& db = writer_->db;
  const std::vector<std::string> history = db.Rows("SELECT value FROM state WHERE name = 'history'");
  const std::vector<std::string> revision =
      db.Rows("SELECT value FROM state WHERE name = 'revision'");
  const std::vector<std::string> oldest = db.Rows("SELECT min(revision) FROM changes");
  const std::vector<std::string> rows = db.Rows("SELECT count(*) FROM changes");
  const std::vector<std::string> bytes = db.Rows(kKeptBytes);
  if (history.empty() || revision.empty()) {
    throw StoreError("database " + path_ +
                     ": its state (revision and history) is missing; zeb-settingsd has left it "
                     "as it is: move it aside or restore a backup");
  }
  history_id_ = static_cast<uint64_t>(std::stoll(history.front()));
  const int64_t current = std::stoll(revision.front());
  revision_.store(current, std::memory_order_release);
  // Every commit keeps at least one change, so the history begins right
  // before its oldest kept revision; with none kept, at the current one.
  floor_ = (oldest.empty() || oldest.front().empty()) ? current : std::stoll(oldest.front()) - 1;
  kept_rows_ = rows.empty() ? 0 : static_cast<size_t>(std::stoull(rows.front()));
  kept_bytes_ = (bytes.empty() || bytes.front().empty()) ? 0 : std::stoull(bytes.front());
}

KeptHistory SettingsStore::LoadHistory() {
  WriteTurn turn(*this);
  if (!writer_) FailClosed();
  KeptHistory history;
  history.history_id = history_id_;
  history.floor = floor_;
  history.revision = revision();
  sqlite3_stmt* select = writer_->db.Prepare(
      "SELECT revision, domain, key, value FROM changes ORDER BY revision, seq");
  StatementReset reset(select);
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    StoredChange change;
    change.revision = sqlite3_column_int64(select, 0);
    change.domain = ColumnBytes(select, 1);
    change.key = ColumnBytes(select, 2);
    change.removed = sqlite3_column_type(select, 3) == SQLITE_NULL;
    change.value = ColumnBytes(select, 3);
    history.changes.push_back(std::move(change));
  }
  if (rc != SQLITE_DONE) writer_->db.Fail("cannot read the kept changes");
  return history;
}

void SettingsStore::SetCommitListener(CommitListener listener) {
  // In a turn: a commit in progress calls the listener it began with.
  WriteTurn turn(*this);
  commit_listener_ = std::move(listener);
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
                                              const AnswerBudget& budget, int64_t* at_revision) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  if (keys.size() > limits_.max_keys) {
    throw StoreError("asked for " + std::to_string(keys.size()) + " keys in one call; at most " +
                     std::to_string(limits_.max_keys) + " are answered at a time");
  }
  if (in_memory_) {
    WriteTurn turn(*this, deadline, "cannot read the settings");
    if (!writer_) FailClosed();
    return Read(*writer_, domain, keys, budget, deadline, at_revision);
  }
  ReaderLease lease(*this, deadline);
  return Read(lease.reader(), domain, keys, budget, deadline, at_revision);
}

std::vector<StoredSetting> SettingsStore::Read(Connection& reader, const std::string& domain,
                                               const std::vector<std::string>& keys,
                                               const AnswerBudget& budget,
                                               Clock::time_point deadline,
                                               int64_t* at_revision) {
  SqliteConnection& db = reader.db;
  db.SetDeadline(deadline, limits_.call_time);
  const TransactionEnd end{db};
  // One transaction for the whole answer, so that every key is read from the
  // same snapshot even while a write commits in the middle of it.
  db.Execute("BEGIN");
  if (at_revision != nullptr) *at_revision = ReadRevision(reader);

  std::vector<StoredSetting> found;
  size_t bytes = budget.fixed;
  bool hooked = false;
  auto take = [&](std::string key, std::string value, int64_t revision) {
    bytes += budget.per_element + key.size() + value.size();
    if (bytes > budget.limit) {
      throw StoreError("the answer exceeds the " + DescribeLimit(budget.limit) +
                       " frame limit; ask for fewer keys at a time");
    }
    found.push_back({std::move(key), std::move(value), revision});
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
      take(ColumnBytes(reader.select_all, 0), ColumnBytes(reader.select_all, 1),
           sqlite3_column_int64(reader.select_all, 2));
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
      take(key, ColumnBytes(reader.select_one, 0), sqlite3_column_int64(reader.select_one, 1));
    } else if (rc != SQLITE_DONE) {
      db.Fail("cannot read a setting");
    }
    after_read();
  }
  return found;
}

int64_t SettingsStore::Set(const std::string& domain, const std::vector<StoredSetting>& entries) {
  return Set(domain, entries.size(), [&entries](size_t i) { return entries[i]; });
}

int64_t SettingsStore::Set(const std::string& domain, size_t count,
                           const std::function<StoredSetting(size_t)>& entry_at) {
  return Write("write", domain, count, [&](Commit& commit) {
    for (size_t i = 0; i < count; ++i) {
      commit.Set(entry_at(i));
      writer_->db.CheckDeadline();
    }
  });
}

int64_t SettingsStore::Replace(const std::string& domain, size_t count,
                               const std::function<StoredSetting(size_t)>& entry_at) {
  return Write("write", domain, count, [&](Commit& commit) {
    std::set<std::string> kept;
    for (size_t i = 0; i < count; ++i) {
      StoredSetting entry = entry_at(i);
      commit.Set(entry);
      kept.insert(std::move(entry.key));
      writer_->db.CheckDeadline();
    }
    for (const std::string& key : commit.Keys()) {
      if (kept.count(key) == 0) commit.Remove(key);
      writer_->db.CheckDeadline();
    }
  });
}

RemoveOutcome SettingsStore::Remove(const std::string& domain,
                                    const std::vector<std::string>& keys) {
  RemoveOutcome outcome;
  outcome.revision = Write("remove", domain, keys.size(), [&](Commit& commit) {
    for (const std::string& key : keys) {
      if (commit.Remove(key)) outcome.removed.push_back(key);
      writer_->db.CheckDeadline();
    }
  });
  return outcome;
}
int64_t SettingsStore::Write(const char* what, const std::string& domain, size_t count,
                             const std::function<void(Commit&)>& body) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  if (count > limits_.max_entries) {
    const bool removing = std::string(what) == "remove";
    throw StoreError(std::string("asked to ") + what + " " + std::to_string(count) +
                     " settings in one call; at most " + std::to_string(limits_.max_entries) +
                     (removing ? " are removed" : " are written") + " at a time");
  }
  WriteTurn turn(*this, deadline, "cannot write the settings");
  if (!writer_) FailClosed();
  SqliteConnection& db = writer_->db;
  db.SetDeadline(deadline, limits_.call_time);
  Commit commit(*this, domain);
  int64_t floor = floor_;
  size_t kept_rows = kept_rows_;
  uint64_t kept_bytes = kept_bytes_;
  try {
    // IMMEDIATE takes the write lock up front, so a busy database fails the
    // call before anything is written rather than in the middle of the list.
    db.Execute("BEGIN IMMEDIATE");
    body(commit);
    if (commit.changes().empty()) {
      EndTransaction(db);
      return revision();
    }
    {
      StatementReset reset(writer_->update_revision);
      sqlite3_bind_int64(writer_->update_revision, 1, commit.revision());
      if (sqlite3_step(writer_->update_revision) != SQLITE_DONE) {
        db.Fail("cannot raise the store's revision");
      }
    }
    kept_rows += commit.changes().size();
    for (const StoredChange& change : commit.changes()) {
      kept_bytes += change.key.size() + change.value.size();
    }
    if (kept_rows > 2 * kKeptChanges || kept_bytes > 2 * kKeptChangeBytes) {
      // Whole commits go, oldest first, down to kKeptChanges changes and
      // kKeptChangeBytes bytes at most (never the one being made): all up to
      // the newest commit with a change past either bound.
      const std::string newest_dropped =
          "SELECT revision FROM (SELECT revision, row_number() OVER newest AS n,"
          " sum(length(key) + ifnull(length(value), 0)) OVER newest AS total FROM changes"
          " WINDOW newest AS (ORDER BY revision DESC, seq DESC)) WHERE n > " +
          std::to_string(kKeptChanges) + " OR total > " + std::to_string(kKeptChangeBytes) +
          " LIMIT 1";
      const std::vector<std::string> rows = db.Rows(newest_dropped.c_str());
      if (!rows.empty() && std::stoll(rows.front()) < commit.revision()) {
        floor = std::stoll(rows.front());
        const std::string trim = "DELETE FROM changes WHERE revision <= " + std::to_string(floor);
        db.Execute(trim.c_str());
        kept_rows = static_cast<size_t>(std::stoull(db.Rows("SELECT count(*) FROM changes").front()));
        const std::vector<std::string> left = db.Rows(kKeptBytes);
        kept_bytes = (left.empty() || left.front().empty()) ? 0 : std::stoull(left.front());
      }
    }
    db.Execute("COMMIT");
  } catch (...) {
    // A failed statement or COMMIT can leave the transaction open; SQLite may
    // also have rolled it back already, in which case autocommit is back on.
    EndTransaction(db);
    throw;
  }
  db.ClearDeadline();
  floor_ = floor;
  kept_rows_ = kept_rows;
  kept_bytes_ = kept_bytes;
  revision_.store(commit.revision(), std::memory_order_release);
  if (commit_listener_) commit_listener_(floor, std::move(commit.changes()));
  return revision();
}

std::vector<std::string> SettingsStore::ListDomains(const AnswerBudget& budget) {
  return List(nullptr, budget);
}

std::vector<std::string> SettingsStore::ListKeys(const std::string& domain,
                                                 const AnswerBudget& budget) {
  return List(&domain, budget);
}

std::vector<std::string> SettingsStore::List(const std::string* domain,
                                             const AnswerBudget& budget) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  auto run = [&](Connection& reader) {
    SqliteConnection& db = reader.db;
    db.SetDeadline(deadline, limits_.call_time);
    const TransactionEnd end{db};
    sqlite3_stmt* select = domain != nullptr ? reader.select_keys : reader.select_domains;
    StatementReset reset(select);
    if (domain != nullptr) BindBytes(select, 1, *domain);
    std::vector<std::string> names;
    size_t bytes = budget.fixed;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      names.push_back(ColumnBytes(select, 0));
      bytes += budget.per_element + names.back().size();
      if (bytes > budget.limit) {
        throw StoreError("the list exceeds the " + DescribeLimit(budget.limit) + " frame limit");
      }
      db.CheckDeadline();
    }
    if (rc != SQLITE_DONE) db.Fail(domain != nullptr ? "cannot list the keys" : "cannot list the domains");
    return names;
  };
  if (in_memory_) {
    WriteTurn turn(*this, deadline, "cannot read the settings");
    if (!writer_) FailClosed();
    return run(*writer_);
  }
  ReaderLease lease(*this, deadline);
  return run(lease.reader());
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
