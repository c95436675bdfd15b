// The store's layout on disk: the tables, the checks before the write
// connection opens, and the migration of an older layout.
#include "settings_store.h"

#include <random>

#include "database_checks.h"
#include "store_connection.h"

namespace zeb::settingsd {

namespace {

// The layout this code writes, kept in PRAGMA user_version so that a later
// daemon can recognise and migrate it, and this one refuses a newer layout
// instead of misreading it.
//   1  settings (domain, key, value)
//   2  adds revisions: settings.revision, the store's state (its revision and
//      history id) and the kept history of changes
constexpr int kLayoutVersion = 2;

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

}  // namespace

using store::EndTransaction;

uint64_t NewHistoryId() {
  std::random_device random;
  uint64_t id = 0;
  while (id == 0) {
    id = ((uint64_t{random()} << 32) ^ random()) & ~(uint64_t{1} << 63);
  }
  return id;
}

void SettingsStore::OpenWriter() {
  if (in_memory_) {
    writer_ =
        std::make_unique<Connection>(path_, path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  } else {
    // Nothing below writes to the file before it has been verified.
    CheckDatabaseDirectory(path_);
    made_file_ = PrepareDatabaseFile(path_);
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

}  // namespace zeb::settingsd
