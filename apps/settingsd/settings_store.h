#ifndef ZEB_SETTINGSD_SETTINGS_STORE_H
#define ZEB_SETTINGSD_SETTINGS_STORE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite_connection.h"

namespace zeb::settingsd {

// Keys one Get may name and entries one Set may carry. A 4 MiB message holds
// a million empty keys, which kept the store busy for seconds; ten thousand is
// far beyond any real domain and keeps a call within tens of milliseconds.
inline constexpr size_t kMaxKeysPerCall = 10000;
inline constexpr size_t kMaxEntriesPerCall = 10000;
// Entries one Load may carry: a domain sent in parts (a restore) is written
// in one transaction, within the call's time limit below (500,000 settings
// took 4 to 6 s on a loaded machine; a dump made with the default frame limit
// holds at most about 260,000). Its bytes are bounded where the parts are
// gathered (StagedLoad).
inline constexpr size_t kMaxEntriesPerLoad = 500000;

// The longest one call may hold the store, waiting for it included. Far above
// what a call within the count limits takes on a working disk, and well under
// a client's 25 s call timeout, so that the client hears why instead of
// timing out.
inline constexpr std::chrono::milliseconds kCallTimeLimit{10000};

// Read connections open at once. Reads are CPU-bound once the pages are
// cached, so more than a machine's cores buys nothing; a read beyond this many
// waits (within its time limit) for one to come free.
inline constexpr size_t kReadConnections = 8;

struct StoreLimits {
  size_t max_keys = kMaxKeysPerCall;
  size_t max_entries = kMaxEntriesPerCall;
  size_t max_load_entries = kMaxEntriesPerLoad;
  std::chrono::milliseconds call_time = kCallTimeLimit;
  size_t read_connections = kReadConnections;
};

// Changes the store keeps for watchers, at least, and their bytes (keys and
// values): older commits are dropped, whole, once twice as many changes or
// bytes have gathered, so the history costs a bounded amount of disk and
// memory (a daemon's copy included) and a trim runs seldom.
inline constexpr size_t kKeptChanges = 10000;
inline constexpr uint64_t kKeptChangeBytes = uint64_t{32} << 20;

// One setting of a domain. Key and value are arbitrary bytes. `revision` is
// that of the commit that last set it (in answers; ignored in writes).
struct StoredSetting {
  std::string key;
  std::string value;
  int64_t revision = 0;
};

// One committed change: `key` of `domain` set to `value`, or removed (the
// store leaves a removal's value empty; the service puts a key's default
// there for its watchers).
struct StoredChange {
  std::string domain;
  std::string key;
  std::string value;
  bool removed = false;
  int64_t revision = 0;
};

// The store's kept history: every change after revision `floor`, in commit
// order, up to the current revision.
struct KeptHistory {
  uint64_t history_id = 0;
  int64_t floor = 0;
  int64_t revision = 0;
  std::vector<StoredChange> changes;
};

// A new history id: 63 random bits, never 0 (which a watcher sends for "any
// history"). A database gets one when it is made, and a backup copy a new one.
uint64_t NewHistoryId();

// How large an answer may grow: at most `limit` bytes, `fixed` of them before
// its first element, and each element `per_element` beyond its key's and its
// value's bytes. The service fills these in from the module's answer sizes,
// so that the store counts the reply's bytes without knowing its byte form.
struct AnswerBudget {
  size_t limit = SIZE_MAX;
  size_t fixed = 0;
  size_t per_element = 0;
};

// What a read whose answer grew past `budget` throws.
StoreError AnswerTooLarge(const AnswerBudget& budget);

// A setting to write as views of bytes that outlive the call (a received
// message), so that a write binds them as they are.
struct ItemBytes {
  std::string_view key;
  std::string_view value;
};

// What a removal did: the revision it committed (the current one when none of
// the keys was set: nothing was committed) and the keys it removed.
struct RemoveOutcome {
  int64_t revision = 0;
  std::vector<std::string> removed;
};

// The daemon's persistent settings: (domain, key) -> value, every part a byte
// string, kept in one SQLite database.
//
// Every commit raises the store's revision by one (kept in the database, so
// it goes on across restarts), records it on each setting it wrote and keeps
// its changes in a bounded history for watchers (KeptHistory). A database
// made by the older layout without revisions is migrated on opening, in one
// transaction, after the checks below.
//
// Opening checks the database before anything is written to it (see
// database_checks.h): a damaged, foreign, newer or unwritable database is
// refused and left exactly as it was. The database then runs in WAL mode with
// synchronous=FULL, so a Set that returned has reached the disk, and a Set
// that threw left nothing of its list behind. Input only ever reaches SQLite
// as bound parameters.
//
// Thread-safety: every member may be called from any thread. Reads run in
// parallel with each other and with a write, each on a read connection of a
// small pool and each from one snapshot, so an answer is consistent even when
// a write lands in the middle of it. Writes are serialised, one transaction
// each, on the one write connection. An in-memory database cannot be shared
// between connections, so there the write connection serves reads as well and
// every call takes its turn.
//
// Every call is bounded by StoreLimits: too many keys or entries, or a call
// that would hold the store past its time limit, fails with StoreError saying
// which limit it hit (and a Set that fails has written nothing).
class SettingsStore final {
 public:
  // The path that opens a private database that vanishes with the store.
  static constexpr const char* kInMemory = ":memory:";

  // Opens (creating it 0600 if needed) the database at `path`. Throws
  // StoreError, naming the path, when it cannot be opened or written, is not a
  // database, is damaged, or was written by a newer layout than this code
  // knows; a file it made for the purpose is removed again then. Does not keep
  // other processes away from the file (DatabaseLock).
  explicit SettingsStore(const std::string& path, StoreLimits limits = StoreLimits());
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The settings of `keys` that exist in `domain`, in the order asked; a key
  // asked twice is answered twice. An empty list answers every setting of the
  // domain in byte order of the keys.
  //
  // `budget` bounds the answer as the reply message will carry it: a request
  // of a few bytes may name the same large value many times over, so an answer
  // past the bound throws StoreError instead of growing without limit.
  //
  // `at_revision`, when given, receives the revision the answer was read at.
  std::vector<StoredSetting> Get(const std::string& domain, const std::vector<std::string>& keys,
                                 const AnswerBudget& budget = AnswerBudget(),
                                 int64_t* at_revision = nullptr);

  // Writes every entry in one transaction: all of them or, when this throws,
  // none. Of two entries with the same key the later one wins. Returns the
  // commit's revision.
  int64_t Set(const std::string& domain, const std::vector<StoredSetting>& entries);
  // The same for `count` entries made one at a time by `entry(i)`, so that a
  // caller holding a large list in another form never holds a second copy of it.
  // Each entry is asked for once, in order, so `entry` may hand over its own.
  int64_t Set(const std::string& domain, size_t count,
              const std::function<StoredSetting(size_t)>& entry);
  // Makes `domain` hold exactly the `count` entries: writes them and removes
  // every other key of the domain, in one transaction.
  int64_t Replace(const std::string& domain, size_t count,
                  const std::function<StoredSetting(size_t)>& entry);
  // Writes `entries` as Set does (with `replace`, as Replace does), in one
  // transaction, for a domain gathered in parts: up to max_load_entries.
  int64_t Load(const std::string& domain, bool replace, const std::vector<StoredSetting>& entries);
  // Set and Replace of `count` items made by `item(i)`, bound straight from
  // their bytes (no copy but the history's).
  using ItemAt = std::function<ItemBytes(size_t)>;
  int64_t SetItems(const std::string& domain, size_t count, const ItemAt& item);
  int64_t ReplaceItems(const std::string& domain, size_t count, const ItemAt& item);

  // Reads in place (store_pages.cpp): rows handed to a callback as views
  // valid during that call only, read in one transaction; each answers the
  // revision it read at. Bounded by the key limit and the call's time limit;
  // the caller bounds the answer.
  //
  // ReadKeys: row(i, value, revision) for each of the `count` keys
  // `key_at(i)`, in order; value null for a key that is not set.
  using KeyRow = std::function<void(size_t index, const std::string_view* value, int64_t revision)>;
  int64_t ReadKeys(const std::string& domain, size_t count,
                   const std::function<std::string_view(size_t)>& key_at, const KeyRow& row);
  // ReadFrom: row(key, value, revision) for the settings of `domain` from the
  // first key not below `from`, in byte order, until it returns false. With
  // `at` (not 0), the domain as it was at revision `at`: answered only when
  // no change of the domain committed since (the kept history tells), and
  // then that revision is answered; otherwise throws StoreError saying to
  // read again, as it does for an `at` the store has not reached.
  using RangeRow = std::function<bool(std::string_view key, std::string_view value, int64_t revision)>;
  int64_t ReadFrom(const std::string& domain, std::string_view from, int64_t at,
                   const RangeRow& row);

  // Removes those of `keys` that are set, in one transaction.
  RemoveOutcome Remove(const std::string& domain, const std::vector<std::string>& keys);

  // The domains that hold a setting, and the keys of one, in byte order; an
  // answer past `budget` (each name an element without a value) throws StoreError.
  std::vector<std::string> ListDomains(const AnswerBudget& budget = AnswerBudget());
  std::vector<std::string> ListKeys(const std::string& domain,
                                    const AnswerBudget& budget = AnswerBudget());

  // The store's current revision, and the id of its history: drawn at random
  // when the database (or a throw-away store) is made, so that revisions of
  // another store are never taken for this one's.
  int64_t revision() const { return revision_.load(std::memory_order_acquire); }
  uint64_t history_id() const { return history_id_.load(std::memory_order_acquire); }
  // The history kept on disk, as it stands now.
  KeptHistory LoadHistory();

  // Runs after every commit, inside the store's write turn, so one commit at a
  // time and in commit order: `floor` is the revision the kept history now
  // begins after, `changes` the commit's changes. It must be quick and must
  // not call the store.
  using CommitListener = std::function<void(int64_t floor, std::vector<StoredChange> changes)>;
  void SetCommitListener(CommitListener listener);

  // A store that is the copy of another home (a fleet's cluster) takes that
  // home's commits with their own revisions instead of making its own
  // (store_copy.cpp).
  //
  // Apply commits `changes` (of any domains; a removal of a key that is not
  // set changes nothing) at `revision`, which must be above the store's, in
  // one transaction, and hands them to the commit listener as a commit of
  // the store's own would be. `confirmed_ms` is kept beside them (Mark).
  void Apply(int64_t revision, const std::vector<StoredChange>& changes, int64_t confirmed_ms);
  // Makes the store hold exactly `settings` (each with its own revision), at
  // `revision` of history `history_id`, with no kept changes (the kept
  // history begins at `revision`), in one transaction; then the reset
  // listener is told.
  void Reset(uint64_t history_id, int64_t revision, const std::vector<StoredChange>& settings,
             int64_t confirmed_ms);
  using ResetListener = std::function<void(KeptHistory history)>;
  void SetResetListener(ResetListener listener);
  // A number kept in the store's state under `name` (0 when none is).
  // Apply and Reset keep theirs under kConfirmedMark.
  static constexpr const char* kConfirmedMark = "fleet_confirmed_ms";
  int64_t Mark(const std::string& name);
  void SetMark(const std::string& name, int64_t value);

  // Waits for the calls in progress, then closes the database. Every later
  // call throws StoreError. Closing twice does nothing.
  void Close();

  const std::string& path() const { return path_; }
  // Whether this store made its database file (it did not exist before).
  bool made_file() const { return made_file_; }
  struct Connection;  // one SQLite connection and its statements
  const StoreLimits& limits() const { return limits_; }

  // Called by every Get right after its first read, while the call holds its
  // read connection and its snapshot. Set it before the store is shared.
  void SetReadHookForTesting(std::function<void(const std::string& domain)> hook);

 private:
  class ReaderLease;  // store_turns.h
  class WriteTurn;
  using Clock = std::chrono::steady_clock;

  // What the kept history holds: the changes after revision `floor`, `rows`
  // of them, of `bytes` bytes of keys and values.
  struct KeptExtent {
    int64_t floor = 0;
    size_t rows = 0;
    uint64_t bytes = 0;
  };

  void OpenWriter();  // store_layout.cpp
  void Migrate();
  void LoadRevision();  // store_history.cpp
  // Counts a commit's changes into `kept` and, once twice the bounds have
  // gathered, drops the oldest whole commits, inside the commit's transaction.
  KeptExtent TrimHistory(int64_t revision, const std::vector<StoredChange>& changes,
                         KeptExtent kept);
  // Runs `body` in a write transaction that commits one revision; `body`
  // writes through the given recorder; one that changed nothing commits nothing.
  class Commit;  // store_writes.cpp
  struct WriteKind;
  static const WriteKind kWriting;
  static const WriteKind kRemoving;
  static const WriteKind kLoading;
  using EntryAt = std::function<StoredSetting(size_t)>;
  void WriteEach(Commit& commit, size_t count, const EntryAt& entry_at);
  void ReplaceWith(Commit& commit, size_t count, const EntryAt& entry_at);
  int64_t Write(const WriteKind& kind, const std::string& domain, size_t count,
                const std::function<void(Commit&)>& body);
  // The commit of Write at revision `at`, in a turn already taken; `mark`,
  // when given, is written in the same transaction (store_copy.cpp).
  int64_t CommitInTurn(int64_t at, const std::string& domain, Clock::time_point deadline,
                       const std::function<void(Commit&)>& body,
                       const std::pair<const char*, int64_t>* mark);
  void WriteMark(const char* name, int64_t value);
  std::vector<std::string> List(const std::string* domain, const AnswerBudget& budget);
  std::unique_ptr<Connection> OpenReader() const;
  // Runs `read` on a read connection (the write connection in memory).
  template <typename F>
  auto OnReader(Clock::time_point deadline, F&& read);
  std::vector<StoredSetting> Read(Connection& reader, const std::string& domain,
                                  const std::vector<std::string>& keys, const AnswerBudget& budget,
                                  Clock::time_point deadline, int64_t* at_revision);
  [[noreturn]] void FailBusy(const std::string& what) const;
  [[noreturn]] void FailClosed() const;

  const std::string path_;
  const StoreLimits limits_;
  const bool in_memory_;
  bool made_file_ = false;
  std::function<void(const std::string&)> read_hook_;
  CommitListener commit_listener_;
  ResetListener reset_listener_;
  std::atomic<uint64_t> history_id_{0};  // written in a write turn only
  std::atomic<int64_t> revision_{0};  // written in a write turn only
  KeptExtent kept_;                   // in a write turn only

  // The write connection serves one call at a time: the one whose turn it is.
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool turn_taken_ = false;             // guarded by turn_mutex_
  std::unique_ptr<Connection> writer_;  // used only in a turn; null once closed

  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;  // guarded by pool_mutex_
  size_t readers_out_ = 0;  // guarded by pool_mutex_: leased or being opened
  bool closed_ = false;     // guarded by pool_mutex_
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_STORE_H
