#ifndef ZEB_SETTINGSD_STORE_CONNECTION_H
#define ZEB_SETTINGSD_STORE_CONNECTION_H

// The store's connections and the few helpers every statement of the store
// uses; private to the store's own files (settings_store.cpp, store_*.cpp).

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "settings_store.h"
#include "sqlite_connection.h"

namespace zeb::settingsd {

// A connection with the statements the store runs on it.
struct SettingsStore::Connection {
  Connection(const std::string& label, const std::string& target, int flags)
      : db(label, target, flags) {}
  // The statements of a read connection, and those only the write one runs.
  void PrepareReads();
  void PrepareWrites();

  SqliteConnection db;
  sqlite3_stmt* select_one = nullptr;
  sqlite3_stmt* select_all = nullptr;
  sqlite3_stmt* select_revision = nullptr;
  sqlite3_stmt* select_domains = nullptr;
  sqlite3_stmt* select_keys = nullptr;
  sqlite3_stmt* select_from = nullptr;
  sqlite3_stmt* select_oldest_change = nullptr;
  sqlite3_stmt* select_domain_changed = nullptr;
  // The write connection's only.
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* insert_change = nullptr;
  sqlite3_stmt* update_revision = nullptr;
  sqlite3_stmt* upsert_mark = nullptr;
  sqlite3_stmt* select_mark = nullptr;
};

namespace store {

// Binds bytes that outlive the statement's use (SQLITE_STATIC: no copy).
void BindBytes(sqlite3_stmt* statement, int index, const std::string& bytes);

void BindView(sqlite3_stmt* statement, int index, std::string_view bytes);
// A column's bytes in place, valid until the statement steps or resets.
std::string_view ColumnView(sqlite3_stmt* statement, int column);

// A column's bytes; a NULL or empty one is the empty string.
std::string ColumnBytes(sqlite3_stmt* statement, int column);

// Ends whatever transaction a failed or finished call left open. The deadline
// goes first: a rollback must not be interrupted by the limit that ended the call.
void EndTransaction(SqliteConnection& db);

// Ends a call's transaction, however the call ends.
struct TransactionEnd {
  SqliteConnection& db;
  ~TransactionEnd() { EndTransaction(db); }
};

// The store's revision as `connection` sees it (in its transaction, if any).
int64_t ReadRevision(SettingsStore::Connection& connection);

}  // namespace store
}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_STORE_CONNECTION_H
