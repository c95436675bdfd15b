/*
 * Answers settings calls from a map filled once at construction, and builds the matching test data
 * and checks for the client side. An ordinary getSetting looks its keys up in the map; a lone key
 * starting with '#' instead operates the process-wide allocation counter, reads a statistic or
 * stalls. A client starts the count, makes its calls, then fetches the figure with
 * ReadControlValue and can compare it with RequiredAllocations.
 */
#include "support/bench_service.h"

#include <sys/resource.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/alloc_counter.h"
#include "support/workload.h"

namespace zeb_bench {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;

InMemorySettings::InMemorySettings() {
  values_.reserve(kStoredKeys);
  for (int i = 0; i < kStoredKeys; ++i) values_.emplace(MakeKey(i), MakeValue(i, kValueBytes));
}

std::vector<SettingItem> InMemorySettings::getSetting(const SettingKeys& keys) {
  std::vector<SettingItem> items;
  // Only a request for exactly one key is treated as control. A control key among others goes
  // through the map lookup and is left out of the answer, and an unknown '#' key asked for alone
  // gets an empty list.
  if (keys.size() == 1 && !keys[0].empty() && keys[0][0] == '#') {
    // Control keys never collide with stored ones, which start with a letter.
    const std::string& key = keys[0];
    if (key == kStartCountingKey) {
      StartCountingAllocations();
    } else if (key == kAllocationsKey) {
      // Counting makes every allocation of every server thread touch one
      // shared counter; left on, it would slow whatever benchmark runs next.
      StopCountingAllocations();
      // Read after the stop, so that the string and item built for this answer are not part of the
      // number.
      items.emplace_back(key, std::to_string(CountedAllocations()));
    } else if (key == kItemsWrittenKey) {
      items.emplace_back(key, std::to_string(items_written_.load()));
    } else if (key == kCpuKey) {
      items.emplace_back(key, std::to_string(ProcessCpuMicros()));
    } else if (key == kHoldKey) {
      std::this_thread::sleep_for(std::chrono::seconds(kHoldSeconds));
    }
    return items;
  }
  items.reserve(keys.size());
  // Missing keys are skipped, so the answer can be shorter than the request; a key asked for twice
  // is answered twice.
  for (const std::string& key : keys) {
    auto found = values_.find(key);
    if (found != values_.end()) items.emplace_back(found->first, found->second);
  }
  return items;
}

void InMemorySettings::setSetting(const std::vector<SettingItem>& items) {
  items_written_.fetch_add(items.size());
}

PossibleValues InMemorySettings::getPossibleValues(const std::string&) { return PossibleValues(); }

BenchZebServer::BenchZebServer() : settings_(std::make_shared<InMemorySettings>()) {}

std::shared_ptr<ISettings> BenchZebServer::getSettingsServer(const std::string&) {
  return settings_;
}

void BenchZebServer::Publish(std::shared_ptr<BenchZebServer> server) {
  IZebServer::RegisterServer(std::move(server));
}

void BenchZebServer::Withdraw() { IZebServer::UnregisterServer(); }

// Must use the same key and value makers as the InMemorySettings constructor. It matches the
// server only up to kStoredKeys, beyond which the server has no items to return.
std::vector<SettingItem> ExpectedItems(int count) {
  std::vector<SettingItem> items;
  items.reserve(count);
  for (int i = 0; i < count; ++i) items.emplace_back(MakeKey(i), MakeValue(i, kValueBytes));
  return items;
}

std::vector<SettingItem> MakeBulkItems(int count) {
  std::vector<SettingItem> items;
  items.reserve(count);
  for (int i = 0; i < count; ++i) items.emplace_back(MakeBulkKey(i), MakeValue(i, kBulkValueBytes));
  return items;
}

unsigned long long RequiredAllocations(const std::vector<SettingItem>& items) {
  // An empty string's capacity is what fits without the heap. With a capacity of 15, a
  // 10-character key and a 100-character value need 1 + 0 + 1 = 2 allocations; a string of exactly
  // 15 still fits, hence the strict comparison.
  const size_t inline_bytes = std::string().capacity();
  unsigned long long required = 0;
  for (const SettingItem& item : items) {
    required += 1 + (item.getKey().size() > inline_bytes ? 1 : 0) +
                (item.getValue().size() > inline_bytes ? 1 : 0);
  }
  return required;
}

SettingKeys MakeSettingKeys(int count) {
  SettingKeys keys;
  for (int i = 0; i < count; ++i) keys.push_back(MakeKey(i));
  return keys;
}

unsigned long long ProcessCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // For example, 2 s and 500 us become 2000500.
  const auto micros = [](const timeval& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Suits only the control keys that answer an item: kStartCountingKey and kHoldKey answer none and
// would throw here. So would a server that simply omits keys it does not know.
unsigned long long ReadControlValue(ISettings& settings, const char* key) {
  const std::vector<SettingItem> items = settings.getSetting(SettingKeys{key});
  if (items.size() != 1 || items[0].getKey() != key) {
    throw std::runtime_error(std::string("the bench server did not answer ") + key +
                             " (is it the bench server?)");
  }
  return std::stoull(items[0].getValue());
}

}  // namespace zeb_bench
