// The store's writes: each one transaction on the write connection, in its
// turn, committing one revision and recording its changes for the history.
#include "settings_store.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "store_connection.h"
#include "store_turns.h"

namespace zeb::settingsd {

// What a write does to each entry, as a refusal of it says.
struct SettingsStore::WriteKind {
  const char* verb;  // "asked to <verb> 12000 settings"
  const char* in;    // "... settings <in>; "
  const char* done;  // "at most 10000 are <done> at a time"
  // Which limit bounds this kind of write; Write reads it as limits_.*kind.most.
  size_t StoreLimits::*most;
};

const SettingsStore::WriteKind SettingsStore::kWriting{"write", "in one call", "written",
                                                       &StoreLimits::max_entries};
const SettingsStore::WriteKind SettingsStore::kRemoving{"remove", "in one call", "removed",
                                                        &StoreLimits::max_entries};
const SettingsStore::WriteKind SettingsStore::kLoading{"load", "in one load", "loaded",
                                                       &StoreLimits::max_load_entries};

using store::BindBytes;
using store::BindView;
using store::ColumnBytes;
using store::EndTransaction;

// The changes of one write transaction, recorded as they are made.
class SettingsStore::Commit {
 public:
  // Keeps the address of `domain`, not a copy, so the string must outlive the writes made under
  // it; the same holds for SwitchTo.
  Commit(SettingsStore& store, const std::string& domain, int64_t revision)
      : store_(store), domain_(&domain), revision_(revision) {}

  // The domain the following Set and Remove calls write (a copy's commit
  // holds changes of several domains).
  void SwitchTo(const std::string& domain) { domain_ = &domain; }

  // Only the key and the value are used: the row gets the commit's revision, whatever revision the
  // entry carries.
  void Set(const StoredSetting& entry) { Set(entry.key, entry.value); }
  void Set(std::string_view key, std::string_view value) {
    Connection& w = *store_.writer_;
    StatementReset reset(w.upsert);
    BindBytes(w.upsert, 1, *domain_);
    BindView(w.upsert, 2, key);
    BindView(w.upsert, 3, value);
    sqlite3_bind_int64(w.upsert, 4, revision_);
    if (sqlite3_step(w.upsert) != SQLITE_DONE) w.db.Fail("cannot write a setting");
    Record(key, &value);
  }
  // False when `key` was not set.
  bool Remove(const std::string& key) {
    Connection& w = *store_.writer_;
    StatementReset reset(w.remove);
    BindBytes(w.remove, 1, *domain_);
    BindBytes(w.remove, 2, key);
    if (sqlite3_step(w.remove) != SQLITE_DONE) w.db.Fail("cannot remove a setting");
    // No row went, so nothing is recorded. A commit made only of such removals keeps changes()
    // empty, and CommitInTurn then raises no revision.
    if (sqlite3_changes(w.db.handle()) == 0) return false;
    Record(key, nullptr);
    return true;
  }
  // The keys of the domain as they stand in this transaction.
  std::vector<std::string> Keys() {
    // Read on the write connection, so keys this commit has already set are among them. The list
    // is gathered in full before it is returned, so the caller can remove keys while going through
    // it.
    Connection& w = *store_.writer_;
    StatementReset reset(w.select_keys);
    BindBytes(w.select_keys, 1, *domain_);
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
  // A null `value` means a removal: the history row gets NULL, and the change kept in memory has
  // an empty value with its removed flag set, which tells it from a key set to an empty value.
  void Record(std::string_view key, const std::string_view* value) {
    Connection& w = *store_.writer_;
    StatementReset reset(w.insert_change);
    sqlite3_bind_int64(w.insert_change, 1, revision_);
    // The change's place within the commit: 0 for the first, 1 for the next. It works because the
    // vector grows only after the insert has succeeded.
    sqlite3_bind_int64(w.insert_change, 2, static_cast<int64_t>(changes_.size()));
    BindBytes(w.insert_change, 3, *domain_);
    BindView(w.insert_change, 4, key);
    if (value != nullptr) {
      BindView(w.insert_change, 5, *value);
    } else {
      sqlite3_bind_null(w.insert_change, 5);
    }
    if (sqlite3_step(w.insert_change) != SQLITE_DONE) w.db.Fail("cannot record a change");
    changes_.push_back(StoredChange{*domain_, std::string(key),
                                    value ? std::string(*value) : std::string(), value == nullptr,
                                    revision_});
  }

  SettingsStore& store_;
  const std::string* domain_;
  const int64_t revision_;
  std::vector<StoredChange> changes_;
};

void SettingsStore::SetCommitListener(CommitListener listener) {
  // In a turn: a commit in progress calls the listener it began with.
  WriteTurn turn(*this);
  commit_listener_ = std::move(listener);
}

int64_t SettingsStore::Set(const std::string& domain, const std::vector<StoredSetting>& entries) {
  return Set(domain, entries.size(), [&entries](size_t i) { return entries[i]; });
}

void SettingsStore::WriteEach(Commit& commit, size_t count, const EntryAt& entry_at) {
  for (size_t i = 0; i < count; ++i) {
    commit.Set(entry_at(i));
    writer_->db.CheckDeadline();
  }
}

// Sets every entry first, then removes the keys of the domain that were not among them. With a, b
// and c stored and b and d given, Keys answers a, b, c and d, and a and c are removed. Keys that
// stay are overwritten rather than removed and set again, so the history shows one change for
// each.
void SettingsStore::ReplaceWith(Commit& commit, size_t count, const EntryAt& entry_at) {
  std::set<std::string> kept;
  for (size_t i = 0; i < count; ++i) {
    StoredSetting entry = entry_at(i);
    commit.Set(entry);
    // Set has copied the key into its change record by now, so the entry's own can be moved out.
    kept.insert(std::move(entry.key));
    writer_->db.CheckDeadline();
  }
  for (const std::string& key : commit.Keys()) {
    if (kept.count(key) == 0) commit.Remove(key);
    writer_->db.CheckDeadline();
  }
}

int64_t SettingsStore::SetItems(const std::string& domain, size_t count, const ItemAt& item_at) {
  return Write(kWriting, domain, count, [&](Commit& commit) {
    for (size_t i = 0; i < count; ++i) {
      const ItemBytes item = item_at(i);
      commit.Set(item.key, item.value);
      writer_->db.CheckDeadline();
    }
  });
}

// Works as ReplaceWith does, but `kept` holds views after the loop that made them, so the bytes
// behind the items' keys must stay in place until Write returns.
int64_t SettingsStore::ReplaceItems(const std::string& domain, size_t count,
                                    const ItemAt& item_at) {
  return Write(kWriting, domain, count, [&](Commit& commit) {
    // The kept keys as views of the items: sorted once, no copy of a key.
    std::vector<std::string_view> kept;
    kept.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const ItemBytes item = item_at(i);
      commit.Set(item.key, item.value);
      kept.push_back(item.key);
      writer_->db.CheckDeadline();
    }
    // The binary search below needs this order. A key given twice stands here twice, which does
    // not disturb the search.
    std::sort(kept.begin(), kept.end());
    for (const std::string& key : commit.Keys()) {
      if (!std::binary_search(kept.begin(), kept.end(), std::string_view(key))) commit.Remove(key);
      writer_->db.CheckDeadline();
    }
  });
}

int64_t SettingsStore::Set(const std::string& domain, size_t count, const EntryAt& entry_at) {
  return Write(kWriting, domain, count,
               [&](Commit& commit) { WriteEach(commit, count, entry_at); });
}

int64_t SettingsStore::Replace(const std::string& domain, size_t count, const EntryAt& entry_at) {
  return Write(kWriting, domain, count,
               [&](Commit& commit) { ReplaceWith(commit, count, entry_at); });
}

// Shares its two bodies with Set and Replace; what differs is kLoading, which holds the count
// against max_load_entries instead of max_entries.
int64_t SettingsStore::Load(const std::string& domain, bool replace,
                            const std::vector<StoredSetting>& entries) {
  const EntryAt entry_at = [&entries](size_t i) { return entries[i]; };
  return Write(kLoading, domain, entries.size(), [&](Commit& commit) {
    if (replace) {
      ReplaceWith(commit, entries.size(), entry_at);
    } else {
      WriteEach(commit, entries.size(), entry_at);
    }
  });
}

RemoveOutcome SettingsStore::Remove(const std::string& domain,
                                    const std::vector<std::string>& keys) {
  RemoveOutcome outcome;
  outcome.revision = Write(kRemoving, domain, keys.size(), [&](Commit& commit) {
    for (const std::string& key : keys) {
      // Lists only keys that were set. A key given twice is listed once, since the second removal
      // finds no row. If the transaction fails, Write throws and the list is lost with it.
      if (commit.Remove(key)) outcome.removed.push_back(key);
      writer_->db.CheckDeadline();
    }
  });
  return outcome;
}

int64_t SettingsStore::Write(const WriteKind& kind, const std::string& domain, size_t count,
                             const std::function<void(Commit&)>& body) {
  // Fixed before the wait for the turn, so waiting and writing share one allowance: with a
  // call_time of 5 seconds, 2 spent waiting leave 3 for the transaction.
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  const size_t most = limits_.*kind.most;
  // Refused before the turn is taken, so an oversized call does not hold up other writers. A count
  // equal to the limit passes.
  if (count > most) {
    throw StoreError(std::string("asked to ") + kind.verb + " " + std::to_string(count) +
                     " settings " + kind.in + "; at most " + std::to_string(most) + " are " +
                     kind.done + " at a time");
  }
  WriteTurn turn(*this, deadline, "cannot write the settings");
  // The revision is read inside the turn: a write that went ahead has raised it by now, and none
  // can raise it before this one commits.
  return CommitInTurn(revision() + 1, domain, deadline, body, nullptr);
}

// The caller must hold the write turn. Runs `body` in one transaction at revision `at`, writes
// `mark` with it when there is one, and returns the store's revision afterwards. The members kept_
// and revision_ change only after COMMIT, so a call that throws before then leaves them as they
// were.
int64_t SettingsStore::CommitInTurn(int64_t at, const std::string& domain,
                                    Clock::time_point deadline,
                                    const std::function<void(Commit&)>& body,
                                    const std::pair<const char*, int64_t>* mark) {
  if (!writer_) FailClosed();
  SqliteConnection& db = writer_->db;
  db.SetDeadline(deadline, limits_.call_time);
  Commit commit(*this, domain, at);
  // A working copy: TrimHistory's result goes into it, and kept_ takes it over only once COMMIT is
  // through, so a trim that is rolled back leaves no trace in memory.
  KeptExtent kept = kept_;
  try {
    // IMMEDIATE takes the write lock up front, so a busy database fails the
    // call before anything is written rather than in the middle of the list.
    db.Execute("BEGIN IMMEDIATE");
    body(commit);
    // Reached, for example, by a removal of keys that were not set: no revision is used up and the
    // listener is not called.
    if (commit.changes().empty()) {
      EndTransaction(db);
      return revision();
    }
    {
      // The revision, the trimmed history and the mark join the transaction of the changes, so
      // they are stored together or not at all.
      StatementReset reset(writer_->update_revision);
      sqlite3_bind_int64(writer_->update_revision, 1, commit.revision());
      if (sqlite3_step(writer_->update_revision) != SQLITE_DONE) {
        db.Fail("cannot raise the store's revision");
      }
    }
    kept = TrimHistory(commit.revision(), commit.changes(), kept);
    if (mark != nullptr) WriteMark(mark->first, mark->second);
    db.Execute("COMMIT");
  } catch (...) {
    // A failed statement or COMMIT can leave the transaction open; SQLite may
    // also have rolled it back already, in which case autocommit is back on.
    EndTransaction(db);
    throw;
  }
  db.ClearDeadline();
  kept_ = kept;
  // Raised only after COMMIT, so that revision() does not answer a number that could still be
  // rolled back.
  revision_.store(commit.revision(), std::memory_order_release);
  // Called while the turn is still held, so commits are heard in the order they were made. The
  // listener must not call SetCommitListener, which would wait without end for the turn its own
  // caller holds. The changes are moved out, so `commit` is spent after this.
  if (commit_listener_) commit_listener_(kept.floor, std::move(commit.changes()));
  return revision();
}

// A copy's commit (see Apply in settings_store.h): the other home's
// revision, changes of any domains.
void SettingsStore::Apply(int64_t revision, const std::vector<StoredChange>& changes,
                          int64_t confirmed_ms) {
  // An empty list has no front() to take a first domain from.
  if (changes.empty()) return;
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  WriteTurn turn(*this, deadline, "cannot take the copy's commit");
  // Tested inside the turn, so the copy's revision cannot move before the commit. A copy at 7
  // takes 8 or 9, as gaps are allowed, and refuses 7 or 6.
  if (revision <= this->revision()) {
    throw StoreError("database " + path_ + ": a commit at revision " + std::to_string(revision) +
                     " comes after the copy's revision " + std::to_string(this->revision()) +
                     " only if it is above it");
  }
  const std::pair<const char*, int64_t> mark{kConfirmedMark, confirmed_ms};
  // The first change's domain only gives the commit something to start with; SwitchTo sets the
  // right one before each change.
  CommitInTurn(revision, changes.front().domain, deadline, [&](Commit& commit) {
    for (const StoredChange& change : changes) {
      commit.SwitchTo(change.domain);
      if (change.removed) {
        commit.Remove(change.key);
      } else {
        commit.Set(StoredSetting{change.key, change.value, revision});
      }
    }
  }, &mark);
}

}  // namespace zeb::settingsd
