// The store as the copy of another home: commits that come with their own
// revisions, a reset to another home's whole content, and the numbers the
// copy keeps beside its settings (when it was last known current).
#include "settings_store.h"

#include <utility>

#include "store_connection.h"
#include "store_turns.h"

namespace zeb::settingsd {

using store::BindBytes;
using store::EndTransaction;

// The caller holds the write turn and has checked writer_. Inside Reset the mark joins the open
// transaction and is undone with it; from SetMark it commits by itself.
void SettingsStore::WriteMark(const char* name, int64_t value) {
  SqliteConnection& db = writer_->db;
  sqlite3_stmt* upsert = writer_->upsert_mark;
  StatementReset reset(upsert);
  sqlite3_bind_text(upsert, 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_int64(upsert, 2, value);
  if (sqlite3_step(upsert) != SQLITE_DONE) db.Fail("cannot keep a mark of the store's state");
}

// Reads on the write connection, so it waits for its turn like a write. A name that was never set
// gives 0, the same as a mark stored as 0.
int64_t SettingsStore::Mark(const std::string& name) {
  WriteTurn turn(*this);
  if (!writer_) FailClosed();
  sqlite3_stmt* select = writer_->select_mark;
  StatementReset reset(select);
  sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(select) == SQLITE_ROW ? sqlite3_column_int64(select, 0) : 0;
}

void SettingsStore::SetMark(const std::string& name, int64_t value) {
  WriteTurn turn(*this);
  if (!writer_) FailClosed();
  WriteMark(name.c_str(), value);
}

void SettingsStore::SetResetListener(ResetListener listener) {
  WriteTurn turn(*this);
  reset_listener_ = std::move(listener);
}

// Replaces the settings of every domain in one transaction. The deadline is set before waiting for
// the turn, so the wait counts against the call's time.
void SettingsStore::Reset(uint64_t history_id, int64_t revision,
                          const std::vector<StoredChange>& settings, int64_t confirmed_ms) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  WriteTurn turn(*this, deadline, "cannot read the copy anew");
  if (!writer_) FailClosed();
  Connection& w = *writer_;
  SqliteConnection& db = w.db;
  db.SetDeadline(deadline, limits_.call_time);
  try {
    db.Execute("BEGIN IMMEDIATE");
    db.Execute("DELETE FROM settings");
    db.Execute("DELETE FROM changes");
    for (const StoredChange& s : settings) {
      StatementReset reset(w.upsert);
      BindBytes(w.upsert, 1, s.domain);
      BindBytes(w.upsert, 2, s.key);
      BindBytes(w.upsert, 3, s.value);
      // Each setting keeps the revision it came with, which may be older than the one the whole
      // store is set to below.
      sqlite3_bind_int64(w.upsert, 4, s.revision);
      if (sqlite3_step(w.upsert) != SQLITE_DONE) db.Fail("cannot write a setting");
      db.CheckDeadline();
    }
    {
      StatementReset reset(w.update_revision);
      sqlite3_bind_int64(w.update_revision, 1, revision);
      if (sqlite3_step(w.update_revision) != SQLITE_DONE) db.Fail("cannot set the store's revision");
    }
    WriteMark("history", static_cast<int64_t>(history_id));
    WriteMark(kConfirmedMark, confirmed_ms);
    db.Execute("COMMIT");
  } catch (...) {
    // Brings back the old settings and history; the members below have not been touched yet, so
    // they still match the database.
    EndTransaction(db);
    throw;
  }
  db.ClearDeadline();
  // No change is kept, so the history starts at the new revision. After a reset to 40, a paged
  // read begun at 39 is refused, as the changes since then are unknown.
  kept_ = KeptExtent{revision, 0, 0};
  // The id is stored before the revision, so a thread that acquires the new revision also sees the
  // history it belongs to.
  history_id_.store(history_id, std::memory_order_release);
  revision_.store(revision, std::memory_order_release);
  // Called after the commit with the turn still held, so the listener hears of the reset before a
  // later write can take its turn.
  if (reset_listener_) reset_listener_(KeptHistory{history_id, revision, revision, {}});
}

}  // namespace zeb::settingsd
