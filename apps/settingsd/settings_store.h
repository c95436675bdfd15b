#ifndef ZEB_SETTINGSD_SETTINGS_STORE_H
#define ZEB_SETTINGSD_SETTINGS_STORE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zeb::settingsd {

// Every failure of the store: the message says what was attempted and why it
// failed (SQLite's own text, plus the system error where there is one).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One setting of a domain. Key and value are arbitrary bytes.
struct StoredSetting {
  std::string key;
  std::string value;
};

// The daemon's persistent settings: (domain, key) -> value, every part a byte
// string, kept in one SQLite database.
//
// The database runs in WAL mode with synchronous=FULL, so a Set that returned
// has reached the disk, and a Set that threw left nothing of its list behind.
// Input only ever reaches SQLite as bound parameters.
//
// Thread-safety: one SQLite connection, guarded by one mutex; every member may
// be called from any thread. Calls are serialised, which also makes each Get a
// consistent snapshot. (A single connection is also the only way an in-memory
// database can be shared by every caller.)
class SettingsStore final {
 public:
  // The path that opens a private database that vanishes with the store.
  static constexpr const char* kInMemory = ":memory:";

  // Opens (creating if needed) the database at `path`. Throws StoreError,
  // naming the path, when it cannot be opened, is not a database, or was
  // written by a newer layout than this code knows.
  explicit SettingsStore(const std::string& path);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The settings of `keys` that exist in `domain`, in the order asked; a key
  // asked twice is answered twice. An empty list answers every setting of the
  // domain in byte order of the keys.
  //
  // `max_bytes` bounds the answer (each setting counted as its key, its value
  // and 8 bytes of framing): a request of a few bytes may name the same large
  // value many times over, so an answer past the bound throws StoreError
  // instead of growing without limit.
  std::vector<StoredSetting> Get(const std::string& domain, const std::vector<std::string>& keys,
                                 size_t max_bytes = SIZE_MAX);

  // Writes every entry in one transaction: all of them or, when this throws,
  // none. Of two entries with the same key the later one wins.
  void Set(const std::string& domain, const std::vector<StoredSetting>& entries);
  // The same for `count` entries made one at a time by `entry(i)`, so that a
  // caller holding a large list in another form never holds a second copy of it.
  void Set(const std::string& domain, size_t count,
           const std::function<StoredSetting(size_t)>& entry);

  // Closes the database after the call in progress, if any. Every later call
  // throws StoreError. Closing twice does nothing.
  void Close();

  const std::string& path() const { return path_; }

 private:
  void Open();
  void Migrate();
  void Prepare(sqlite3_stmt** statement, const char* sql);
  void Execute(const char* sql);
  void CheckOpen() const;
  void CloseLocked();
  [[noreturn]] void Fail(const std::string& what, int rc) const;

  const std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_one_ = nullptr;
  sqlite3_stmt* select_all_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_STORE_H
