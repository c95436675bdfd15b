#ifndef ZEB_BENCH_BENCH_SERVICE_H
#define ZEB_BENCH_BENCH_SERVICE_H

// The settings service the benchmarks call: answers from an in-memory map
// loaded with the workload's keys, so that a figure measures the call, not a
// store.
//
// A few control keys, asked for alone with getSetting, let a client read what
// only the server process knows:
//   kStartCountingKey   zeroes the server's allocation counter and starts it;
//                       answers no item
//   kAllocationsKey     stops the counter and answers one item whose value is
//                       the allocations counted since the start, in decimal
//   kItemsWrittenKey    answers one item whose value is the number of items
//                       setSetting has received so far, in decimal
//   kCpuKey             answers one item whose value is the CPU time the
//                       server process has used so far (user and system, all
//                       threads), in microseconds, in decimal
//   kHoldKey            answers nothing after kHoldSeconds: a call that is
//                       still pending when a benchmark kills the server

#include <zeb/zeb.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/workload.h"

namespace zeb_bench {

constexpr const char* kStartCountingKey = "#bench.start-counting";
constexpr const char* kAllocationsKey = "#bench.allocations";
constexpr const char* kItemsWrittenKey = "#bench.items-written";
constexpr const char* kCpuKey = "#bench.cpu-us";
constexpr const char* kHoldKey = "#bench.hold";
constexpr int kHoldSeconds = 30;

// Threads: getSetting only reads the map, so any number of connections may
// call at once; setSetting only adds to a counter.
class InMemorySettings final : public brel::iface::zeb::ISettings {
 public:
  // Holds keys 0 .. kStoredKeys-1 with kValueBytes values.
  InMemorySettings();

  // The items of the keys that exist, in the order asked.
  std::vector<brel::iface::zeb::SettingItem> getSetting(
      const brel::iface::zeb::SettingKeys& keys) override;
  // Counts the items and keeps nothing: the bulk figure is about carrying a
  // list, not storing it.
  void setSetting(const std::vector<brel::iface::zeb::SettingItem>& items) override;
  // Adds to the tally of items written (the extended interface's writes too).
  void CountWritten(size_t items) { items_written_.fetch_add(items); }
  brel::iface::zeb::PossibleValues getPossibleValues(const std::string& key) override;

 private:
  std::unordered_map<std::string, std::string> values_;
  std::atomic<unsigned long long> items_written_{0};
};

// The root service: the same settings object for every domain name.
class BenchZebServer final : public brel::iface::zeb::IZebServer {
 public:
  BenchZebServer();
  std::shared_ptr<brel::iface::zeb::ISettings> getSettingsServer(const std::string& name) override;
  const std::shared_ptr<InMemorySettings>& settings() const { return settings_; }

  // Registration is protected on IZebServer; these make it available here.
  static void Publish(std::shared_ptr<BenchZebServer> server);
  static void Withdraw();

 private:
  std::shared_ptr<InMemorySettings> settings_;
};

// The expected answer of getSetting for keys 0 .. count-1.
std::vector<brel::iface::zeb::SettingItem> ExpectedItems(int count);

// A bulk list: `count` items with kBulkValueBytes values.
std::vector<brel::iface::zeb::SettingItem> MakeBulkItems(int count = kBulkItems);

// The heap allocations that decoding `items` needs by the value types' design:
// one record per item, and one for every string too long to be kept inside
// its std::string.
unsigned long long RequiredAllocations(const std::vector<brel::iface::zeb::SettingItem>& items);

// CPU time (user and system, every thread) this process has used, in
// microseconds.
unsigned long long ProcessCpuMicros();

// Keys 0 .. count-1 as the module's key list.
brel::iface::zeb::SettingKeys MakeSettingKeys(int count);

// The value of the one item that `settings` answers for a control key; throws
// std::runtime_error when the answer is not one such item.
unsigned long long ReadControlValue(brel::iface::zeb::ISettings& settings, const char* key);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_BENCH_SERVICE_H
