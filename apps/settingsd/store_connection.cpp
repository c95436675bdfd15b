/*
 * Holds the SQL the store runs, prepares it on a connection, and supplies the helpers its calls
 * share for binding bytes, reading columns and ending transactions. PrepareReads or PrepareWrites
 * must run before the statements they fill in are used; until then those pointers are null. A
 * prepared statement is then reused from call to call: bind, step, copy or use the row, and reset,
 * as ReadRevision does through StatementReset.
 */
#include "store_connection.h"

#include <climits>

namespace zeb::settingsd {

namespace {

constexpr const char* kSelectOne =
    "SELECT value, revision FROM settings WHERE domain = ?1 AND key = ?2";
constexpr const char* kSelectAll =
    "SELECT key, value, revision FROM settings WHERE domain = ?1 ORDER BY key";
constexpr const char* kSelectRevision = "SELECT value FROM state WHERE name = 'revision'";
constexpr const char* kSelectDomains = "SELECT DISTINCT domain FROM settings ORDER BY domain";
constexpr const char* kSelectKeys = "SELECT key FROM settings WHERE domain = ?1 ORDER BY key";
// The start key itself is included. An empty start key gives the whole domain, since no BLOB sorts
// before the empty one.
constexpr const char* kSelectFrom =
    "SELECT key, value, revision FROM settings WHERE domain = ?1 AND key >= ?2 ORDER BY key";
// An aggregate gives one row even when no change is kept, with NULL in it, so test the column's
// type, not whether a row came.
constexpr const char* kSelectOldestChange = "SELECT min(revision) FROM changes";
constexpr const char* kSelectDomainChanged =
    "SELECT 1 FROM changes WHERE revision > ?1 AND domain = ?2 LIMIT 1";
constexpr const char* kUpsert =
    "INSERT INTO settings (domain, key, value, revision) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (domain, key) DO UPDATE SET value = excluded.value, revision = excluded.revision";
constexpr const char* kDelete = "DELETE FROM settings WHERE domain = ?1 AND key = ?2";
// The pair (revision, seq) is the table's primary key, so the changes of one commit need distinct
// seq values; they are read back in that order.
constexpr const char* kInsertChange =
    "INSERT INTO changes (revision, seq, domain, key, value) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kUpdateRevision = "UPDATE state SET value = ?1 WHERE name = 'revision'";
// Named numbers beside the revision and history (a copy's, store_copy.cpp).
constexpr const char* kUpsertMark =
    "INSERT INTO state (name, value) VALUES (?1, ?2) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";
constexpr const char* kSelectMark = "SELECT value FROM state WHERE name = ?1";

}  // namespace

// The tables must exist in the current layout, or preparing fails; this is why OpenWriter migrates
// first.
void SettingsStore::Connection::PrepareReads() {
  select_one = db.Prepare(kSelectOne);
  select_all = db.Prepare(kSelectAll);
  select_revision = db.Prepare(kSelectRevision);
  select_domains = db.Prepare(kSelectDomains);
  select_keys = db.Prepare(kSelectKeys);
  select_from = db.Prepare(kSelectFrom);
  select_oldest_change = db.Prepare(kSelectOldestChange);
  select_domain_changed = db.Prepare(kSelectDomainChanged);
}

void SettingsStore::Connection::PrepareWrites() {
  upsert = db.Prepare(kUpsert);
  remove = db.Prepare(kDelete);
  insert_change = db.Prepare(kInsertChange);
  update_revision = db.Prepare(kUpdateRevision);
  upsert_mark = db.Prepare(kUpsertMark);
  // A read, but kept with the writes because Mark runs it on the write connection.
  select_mark = db.Prepare(kSelectMark);
}

namespace store {

void BindBytes(sqlite3_stmt* statement, int index, const std::string& bytes) {
  // Frames from clients are far smaller; this only keeps the cast below honest.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw StoreError("a key or value is too large");
  sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
}

// The empty case matters to ReadFrom: `key >= NULL` is true of no row, so an empty start key bound
// as NULL would list nothing.
void BindView(sqlite3_stmt* statement, int index, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw StoreError("a key or value is too large");
  // A view of no bytes may have no pointer, which SQLite would bind as NULL.
  sqlite3_bind_blob(statement, index, bytes.empty() ? "" : bytes.data(),
                    static_cast<int>(bytes.size()), SQLITE_STATIC);
}

std::string_view ColumnView(sqlite3_stmt* statement, int column) {
  // The pointer is fetched before the size, so that the size describes the form of the value the
  // pointer refers to.
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr || size <= 0) return std::string_view();
  return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  // A zero-length BLOB comes back as a null pointer.
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

void EndTransaction(SqliteConnection& db) {
  db.ClearDeadline();
  // Autocommit is off only inside an open transaction, so after a COMMIT this does nothing and the
  // call is harmless.
  if (sqlite3_get_autocommit(db.handle()) == 0) {
    sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// After a plain BEGIN the first read fixes the snapshot, so calling this before reading rows ties
// them to the revision returned.
int64_t ReadRevision(SettingsStore::Connection& connection) {
  StatementReset reset(connection.select_revision);
  if (sqlite3_step(connection.select_revision) != SQLITE_ROW) {
    connection.db.Fail("cannot read the store's revision");
  }
  return sqlite3_column_int64(connection.select_revision, 0);
}

}  // namespace store
}  // namespace zeb::settingsd
