// The store's reads: each on a leased read connection (the write connection
// in memory), from one snapshot, within the call's limits.
#include "settings_store.h"

#include "store_connection.h"
#include "store_turns.h"

namespace zeb::settingsd {

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// "4 MiB", "2018-byte": a size as the frame-limit message puts it.
std::string DescribeLimit(size_t bytes) {
  // Only whole multiples are given in MiB: 4194304 becomes "4 MiB", while 1572864 (one and a half)
  // becomes "1572864-byte".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + "-byte";
}

}  // namespace

StoreError AnswerTooLarge(const AnswerBudget& budget) {
  return StoreError("the answer exceeds the " + DescribeLimit(budget.limit) +
                    " frame limit; ask for fewer keys at a time");
}

using store::BindBytes;
using store::ColumnBytes;
using store::ReadRevision;
using store::TransactionEnd;

// The file and its tables must exist by now, since the flags neither create nor write. The
// statements of PrepareWrites stay null on this connection.
std::unique_ptr<SettingsStore::Connection> SettingsStore::OpenReader() const {
  auto reader = std::make_unique<Connection>(path_, path_, SQLITE_OPEN_READONLY);
  reader->PrepareReads();
  return reader;
}

// Assigned without taking a turn or lock, so set it before other threads start reading.
void SettingsStore::SetReadHookForTesting(std::function<void(const std::string& domain)> hook) {
  read_hook_ = std::move(hook);
}

// An empty `keys` passes the count check and asks for the whole domain, which only the budget and
// the deadline then bound. The deadline also covers the wait for a reader.
std::vector<StoredSetting> SettingsStore::Get(const std::string& domain,
                                              const std::vector<std::string>& keys,
                                              const AnswerBudget& budget, int64_t* at_revision) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  if (keys.size() > limits_.max_keys) {
    throw StoreError("asked for " + std::to_string(keys.size()) + " keys in one call; at most " +
                     std::to_string(limits_.max_keys) + " are answered at a time");
  }
  return OnReader(deadline, [&](Connection& reader) {
    return Read(reader, domain, keys, budget, deadline, at_revision);
  });
}

// A whole domain comes back in key order, named keys in the order asked. A key that isn't set is
// left out, so the result can be shorter than `keys`; a key asked for twice is returned twice.
std::vector<StoredSetting> SettingsStore::Read(Connection& reader, const std::string& domain,
                                               const std::vector<std::string>& keys,
                                               const AnswerBudget& budget,
                                               Clock::time_point deadline,
                                               int64_t* at_revision) {
  SqliteConnection& db = reader.db;
  db.SetDeadline(deadline, limits_.call_time);
  // Declared before the statement resets below, so it is destroyed after them: the statements are
  // reset first, then the transaction ends.
  const TransactionEnd end{db};
  // One transaction for the whole answer, so that every key is read from the
  // same snapshot even while a write commits in the middle of it.
  db.Execute("BEGIN");
  // Read inside the transaction, so this is the revision of the very snapshot the rows come from.
  if (at_revision != nullptr) *at_revision = ReadRevision(reader);

  std::vector<StoredSetting> found;
  size_t bytes = budget.fixed;
  bool hooked = false;
  auto take = [&](std::string key, std::string value, int64_t revision) {
    // With fixed 16 and per_element 8, a first setting with a 3-byte key and a 5-byte value brings
    // the total to 32: a limit of 32 accepts it, 31 refuses the whole answer.
    bytes += budget.per_element + key.size() + value.size();
    if (bytes > budget.limit) throw AnswerTooLarge(budget);
    found.push_back({std::move(key), std::move(value), revision});
  };
  // The hook runs at most once a call, after the first row or key and with the snapshot still
  // open, so a test can commit a write in the middle of a read. The deadline is checked each time.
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
    // The loop stops at any result but a row. Without this check, a listing cut short by an error
    // would pass for a complete one.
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
      // select_one doesn't return the key, so the requested one is copied into the answer.
      take(key, ColumnBytes(reader.select_one, 0), sqlite3_column_int64(reader.select_one, 1));
    } else if (rc != SQLITE_DONE) {
      db.Fail("cannot read a setting");
    }
    after_read();
  }
  return found;
}

std::vector<std::string> SettingsStore::ListDomains(const AnswerBudget& budget) {
  return List(nullptr, budget);
}

std::vector<std::string> SettingsStore::ListKeys(const std::string& domain,
                                                 const AnswerBudget& budget) {
  return List(&domain, budget);
}

// Serves both listings: a null `domain` lists the domains, otherwise the keys of that domain.
// Exceeding the budget fails the call instead of shortening the list.
std::vector<std::string> SettingsStore::List(const std::string* domain,
                                             const AnswerBudget& budget) {
  const Clock::time_point deadline = Clock::now() + limits_.call_time;
  auto run = [&](Connection& reader) {
    SqliteConnection& db = reader.db;
    db.SetDeadline(deadline, limits_.call_time);
    // There is no BEGIN here: a single SELECT sees one snapshot by itself. This still clears the
    // deadline before the connection is used again.
    const TransactionEnd end{db};
    sqlite3_stmt* select = domain != nullptr ? reader.select_keys : reader.select_domains;
    StatementReset reset(select);
    if (domain != nullptr) BindBytes(select, 1, *domain);
    std::vector<std::string> names;
    size_t bytes = budget.fixed;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      names.push_back(ColumnBytes(select, 0));
      // Counted as in Read, but with names alone: each costs per_element plus its length, on top
      // of the fixed part.
      bytes += budget.per_element + names.back().size();
      if (bytes > budget.limit) {
        throw StoreError("the list exceeds the " + DescribeLimit(budget.limit) + " frame limit");
      }
      db.CheckDeadline();
    }
    if (rc != SQLITE_DONE) db.Fail(domain != nullptr ? "cannot list the keys" : "cannot list the domains");
    return names;
  };
  return OnReader(deadline, run);
}

}  // namespace zeb::settingsd
