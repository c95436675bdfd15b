#ifndef ZEB_SETTINGSD_STORE_TURNS_H
#define ZEB_SETTINGSD_STORE_TURNS_H

// How a call gets a connection of the store: a read connection leased from
// the pool, or the write connection's turn. Private to the store's own files.

#include <memory>

#include "settings_store.h"
#include "store_connection.h"

namespace zeb::settingsd {

// A read connection taken from the pool for one call, returned when it ends.
class SettingsStore::ReaderLease {
 public:
  ReaderLease(SettingsStore& store, Clock::time_point deadline);
  ~ReaderLease() { Return(); }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;

  Connection& reader() { return *reader_; }

 private:
  void Return();

  SettingsStore& store_;
  std::unique_ptr<Connection> reader_;
};

// The write connection's turn, taken for one call and waited for at most
// until the call's deadline. (A std::timed_mutex would be the obvious tool,
// but its timed lock is invisible to the thread sanitizer.)
class SettingsStore::WriteTurn {
 public:
  // Waits for the turn until `deadline`, then fails with `what`.
  WriteTurn(SettingsStore& store, Clock::time_point deadline, const char* what);
  // Waits for as long as it takes.
  explicit WriteTurn(SettingsStore& store);
  ~WriteTurn();
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  SettingsStore& store_;
};

template <typename F>
auto SettingsStore::OnReader(Clock::time_point deadline, F&& read) {
  if (in_memory_) {
    WriteTurn turn(*this, deadline, "cannot read the settings");
    if (!writer_) FailClosed();
    return read(*writer_);
  }
  ReaderLease lease(*this, deadline);
  return read(lease.reader());
}

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_STORE_TURNS_H
