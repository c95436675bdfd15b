// The store's revision and its kept history of changes: loaded when the
// store opens, read for the change feed, and trimmed inside a commit.
#include "settings_store.h"

#include "store_connection.h"
#include "store_turns.h"

namespace zeb::settingsd {

namespace {

constexpr const char* kKeptBytes =
    "SELECT sum(length(key) + ifnull(length(value), 0)) FROM changes";

}  // namespace

using store::ColumnBytes;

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
  kept_.floor =
      (oldest.empty() || oldest.front().empty()) ? current : std::stoll(oldest.front()) - 1;
  kept_.rows = rows.empty() ? 0 : static_cast<size_t>(std::stoull(rows.front()));
  kept_.bytes = (bytes.empty() || bytes.front().empty()) ? 0 : std::stoull(bytes.front());
}

KeptHistory SettingsStore::LoadHistory() {
  WriteTurn turn(*this);
  if (!writer_) FailClosed();
  KeptHistory history;
  history.history_id = history_id_;
  history.floor = kept_.floor;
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

SettingsStore::KeptExtent SettingsStore::TrimHistory(int64_t revision,
                                                  const std::vector<StoredChange>& changes,
                                                  KeptExtent kept) {
  SqliteConnection& db = writer_->db;
  kept.rows += changes.size();
  for (const StoredChange& change : changes) {
    kept.bytes += change.key.size() + change.value.size();
  }
  if (kept.rows > 2 * kKeptChanges || kept.bytes > 2 * kKeptChangeBytes) {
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
    if (!rows.empty() && std::stoll(rows.front()) < revision) {
      kept.floor = std::stoll(rows.front());
      const std::string trim = "DELETE FROM changes WHERE revision <= " + std::to_string(kept.floor);
      db.Execute(trim.c_str());
      kept.rows = static_cast<size_t>(std::stoull(db.Rows("SELECT count(*) FROM changes").front()));
      const std::vector<std::string> left = db.Rows(kKeptBytes);
      kept.bytes = (left.empty() || left.front().empty()) ? 0 : std::stoull(left.front());
    }
  }
  return kept;
}

}  // namespace zeb::settingsd
