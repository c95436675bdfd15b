#include "settings_store.h"

#include <utility>

#include "database_checks.h"
#include "store_connection.h"
#include "store_turns.h"

// The store's parts live in files of their own: store_layout.cpp (the tables
// and their migration), store_history.cpp (the revision and the kept
// history), store_reads.cpp, store_writes.cpp, store_turns.cpp (the read
// connections' pool and the write connection's turn) and store_connection.cpp.

namespace zeb::settingsd {

SettingsStore::SettingsStore(const std::string& path, StoreLimits limits)
    : path_(path), limits_(limits), in_memory_(path == kInMemory) {
  try {
    OpenWriter();
  } catch (...) {
    writer_.reset();
    if (made_file_) RemoveMadeDatabase(path_);
    throw;
  }
}

SettingsStore::~SettingsStore() { Close(); }

void SettingsStore::FailBusy(const std::string& what) const {
  throw StoreError("database " + path_ + ": " + what +
                   ": other calls kept the settings store busy for " +
                   DescribeDuration(limits_.call_time) + ", the most one call may wait for it");
}

void SettingsStore::FailClosed() const { throw StoreError("database " + path_ + " is closed"); }

void SettingsStore::Close() {
  std::vector<std::unique_ptr<Connection>> readers;
  {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    closed_ = true;
    pool_changed_.notify_all();
    pool_changed_.wait(lock, [this] { return readers_out_ == 0; });
    readers.swap(idle_readers_);
  }
  // Readers first: the writer's close is then the last one, which checkpoints
  // the WAL into the database and removes the -wal and -shm files.
  readers.clear();
  WriteTurn turn(*this);
  writer_.reset();
}

}  // namespace zeb::settingsd
