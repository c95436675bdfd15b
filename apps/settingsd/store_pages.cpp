// The store's reads in place: rows handed over as views of SQLite's own
// copy of them, for answers written straight into a reply; and a domain
// read in parts at one revision.
#include "settings_store.h"

#include "store_connection.h"
#include "store_turns.h"

namespace zeb::settingsd {

using store::BindBytes;
using store::BindView;
using store::ColumnView;
using store::ReadRevision;
using store::TransactionEnd;

int64_t SettingsStore::ReadKeys(const std::string& domain, size_t count,
                                const std::function<std::string_view(size_t)>& key_at,
                                const KeyRow& row) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  if (count > limits_.max_keys) {
    throw StoreError("asked for " + std::to_string(count) + " keys in one call; at most " +
                     std::to_string(limits_.max_keys) + " are answered at a time");
  }
  return OnReader(deadline, [&](Connection& reader) {
    SqliteConnection& db = reader.db;
    db.SetDeadline(deadline, limits_.call_time);
    const TransactionEnd end{db};
    db.Execute("BEGIN");  // one snapshot for every key
    const int64_t at = ReadRevision(reader);
    sqlite3_stmt* select = reader.select_one;
    for (size_t i = 0; i < count; ++i) {
      StatementReset reset(select);
      BindBytes(select, 1, domain);
      BindView(select, 2, key_at(i));
      const int rc = sqlite3_step(select);
      if (rc == SQLITE_ROW) {
        const std::string_view value = ColumnView(select, 0);
        row(i, &value, sqlite3_column_int64(select, 1));
      } else if (rc == SQLITE_DONE) {
        row(i, nullptr, 0);
      } else {
        db.Fail("cannot read a setting");
      }
      db.CheckDeadline();
    }
    return at;
  });
}

namespace {

// Throws unless `domain` is, at the reader's snapshot (revision `now`), as
// it was at revision `at`: no change of it committed in between, which the
// kept history shows only while it reaches back to `at`.
void CheckUnchangedSince(SettingsStore::Connection& reader, const std::string& domain, int64_t at,
                         int64_t now) {
  if (at > now) {
    throw StoreError("revision " + std::to_string(at) + " is ahead of the store's (" +
                     std::to_string(now) + ")");
  }
  if (at == now) return;
  SqliteConnection& db = reader.db;
  int64_t oldest = now + 1;  // no kept change: the history begins at `now`
  {
    StatementReset reset(reader.select_oldest_change);
    if (sqlite3_step(reader.select_oldest_change) != SQLITE_ROW) db.Fail("cannot read the history");
    if (sqlite3_column_type(reader.select_oldest_change, 0) != SQLITE_NULL) {
      oldest = sqlite3_column_int64(reader.select_oldest_change, 0);
    }
  }
  // Whole commits go, oldest first: every change after revision oldest - 1 is kept.
  if (oldest - 1 > at) {
    throw StoreError("the settings changed since revision " + std::to_string(at) +
                     " further than the kept history reaches; read the domain again from the start");
  }
  StatementReset reset(reader.select_domain_changed);
  sqlite3_bind_int64(reader.select_domain_changed, 1, at);
  BindBytes(reader.select_domain_changed, 2, domain);
  const int rc = sqlite3_step(reader.select_domain_changed);
  if (rc == SQLITE_ROW) {
    throw StoreError("the domain changed since revision " + std::to_string(at) +
                     "; read it again from the start");
  }
  if (rc != SQLITE_DONE) db.Fail("cannot read the history");
}

}  // namespace

int64_t SettingsStore::ReadFrom(const std::string& domain, std::string_view from, int64_t at,
                                const RangeRow& row) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  return OnReader(deadline, [&](Connection& reader) {
    SqliteConnection& db = reader.db;
    db.SetDeadline(deadline, limits_.call_time);
    const TransactionEnd end{db};
    db.Execute("BEGIN");
    const int64_t now = ReadRevision(reader);
    if (at != 0) CheckUnchangedSince(reader, domain, at, now);
    sqlite3_stmt* select = reader.select_from;
    StatementReset reset(select);
    BindBytes(select, 1, domain);
    BindView(select, 2, from);
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      if (!row(ColumnView(select, 0), ColumnView(select, 1), sqlite3_column_int64(select, 2))) {
        return at != 0 ? at : now;
      }
      db.CheckDeadline();
    }
    if (rc != SQLITE_DONE) db.Fail("cannot list the settings");
    return at != 0 ? at : now;
  });
}

}  // namespace zeb::settingsd
