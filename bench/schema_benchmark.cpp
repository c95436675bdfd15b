// What checking typed values costs a write: the same items written into a
// domain whose every key is typed and into one with no schema, in
// alternating calls of one loop, so that a slow spell of the machine falls on
// both. Twice: as a client calls it (setSetting through IZebServer::Connect()
// over the Unix socket, to the daemon's own service published in this
// process), and the service alone (DomainSettings::setSetting called
// directly), where the check's share is at its largest. The store is in
// memory: a write on disk waits for its fsync, beside which any check would
// vanish.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings_schema.h"
#include "settings_service.h"
#include "settings_store.h"
#include "support/latency.h"
#include "support/server_process.h"
#include "vorn/testing.h"
#include "typed_settings.h"
#include "zeb/zeb.h"

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::SettingItem;
using zeb::settingsd::DomainSettings;
using zeb::settingsd::SettingsSchema;
using zeb::settingsd::SettingsServer;
using zeb::settingsd::SettingsStore;
using zeb::settingsd::StoredSetting;
using zeb_bench::Clock;

constexpr size_t kBulkItems = 1000;
constexpr size_t kSmallItems = 1;

// The i-th key and a value that fits it: the five types in turn, each with
// its rule, keys of 16 bytes as in the other bulk lists.
struct Typed {
  std::string key;
  std::string entry;  // its schema entry
  std::string value;
};

Typed TypedItem(size_t i) {
  char key[17];
  std::snprintf(key, sizeof key, "bench.key.%06zu", i);
  switch (i % 5) {
    case 0:
      return {key, R"({"type": "int", "min": 0, "max": 1000000, "default": "0"})",
              std::to_string(i)};
    case 1:
      return {key, R"({"type": "double", "min": -1, "max": 1e9})", std::to_string(i) + ".5"};
    case 2:
      return {key, R"({"type": "bool", "default": "false"})", i % 2 ? "true" : "false"};
    case 3:
      return {key, R"({"type": "enum", "choices": ["none", "low", "medium", "high", "full"]})",
              "medium"};
    default:
      return {key, R"({"type": "string", "max_bytes": 64})", std::string(32, 'v')};
  }
}

std::string SchemaFor(size_t count) {
  std::string text = R"({"typed": {)";
  for (size_t i = 0; i < count; ++i) {
    const Typed item = TypedItem(i);
    text += (i ? ", \"" : "\"") + item.key + "\": " + item.entry;
  }
  return text + "}}";
}

std::vector<SettingItem> ItemsFor(size_t count) {
  std::vector<SettingItem> items;
  for (size_t i = 0; i < count; ++i) {
    const Typed item = TypedItem(i);
    items.emplace_back(item.key, item.value);
  }
  return items;
}

// The same list into "typed" (every key checked) and into "plain" (no key
// in the schema), one call each per iteration, the order alternating.
void RunCheckedAgainstPlain(benchmark::State& state, ISettings& typed, ISettings& plain,
                            SettingsStore& store, size_t count) {
  const std::vector<SettingItem> items = ItemsFor(count);
  zeb_bench::LatencyRecorder checked, unchecked;
  checked.Reserve(1 << 20);
  unchecked.Reserve(1 << 20);
  const auto timed = [&](ISettings& domain, zeb_bench::LatencyRecorder& into) {
    const Clock::time_point t0 = Clock::now();
    domain.setSetting(items);
    into.Add(Clock::now() - t0);
  };
  bool typed_first = true;
  for (auto _ : state) {
    if (typed_first) {
      timed(typed, checked);
      timed(plain, unchecked);
    } else {
      timed(plain, unchecked);
      timed(typed, checked);
    }
    typed_first = !typed_first;
  }
  // Every item landed on both sides, as written.
  if (store.Get("typed", {}).size() != count || store.Get("plain", {}).size() != count ||
      store.Get("typed", {items.back().getKey()}).front().value != items.back().getValue()) {
    state.SkipWithError("the sets did not land");
    return;
  }
  state.counters["ours_p50_us"] = checked.PercentileMicros(0.5);
  state.counters["baseline_p50_us"] = unchecked.PercentileMicros(0.5);
  state.counters["ours_p99_us"] = checked.PercentileMicros(0.99);
  state.counters["baseline_p99_us"] = unchecked.PercentileMicros(0.99);
}

std::shared_ptr<const SettingsSchema> SchemaOf(size_t count) {
  return std::make_shared<const SettingsSchema>(SettingsSchema::Parse(SchemaFor(count), "bench"));
}

// The service alone.
void RunService(benchmark::State& state, size_t count) {
  auto store = std::make_shared<SettingsStore>(SettingsStore::kInMemory);
  DomainSettings typed("typed", store, SchemaOf(count));
  DomainSettings plain("plain", store, SchemaOf(count));
  RunCheckedAgainstPlain(state, typed, plain, *store, count);
}

// As a client calls it: the daemon's server published on a runtime
// directory of its own, reached over the socket.
void RunCalls(benchmark::State& state, size_t count) {
  zeb_bench::TemporaryDirectory dir;
  ::setenv("VORN_RUNTIME_DIR", dir.path().c_str(), 1);
  brel::shelf::vorn::SetTransportForTesting(brel::shelf::vorn::TransportKind::kSocket);
  auto store = std::make_shared<SettingsStore>(SettingsStore::kInMemory);
  auto server = std::make_shared<SettingsServer>(store, SchemaOf(count));
  server->Publish();
  {
    std::shared_ptr<IZebServer> root = IZebServer::Connect();
    std::shared_ptr<ISettings> typed = root ? root->getSettingsServer("typed") : nullptr;
    std::shared_ptr<ISettings> plain = root ? root->getSettingsServer("plain") : nullptr;
    if (typed && plain) {
      RunCheckedAgainstPlain(state, *typed, *plain, *store, count);
    } else {
      state.SkipWithError("cannot reach the settings server");
    }
  }
  server->Withdraw();
  brel::shelf::vorn::SetTransportForTesting(brel::shelf::vorn::TransportKind::kAuto);
}

void BM_CheckedCallBulk(benchmark::State& state) { RunCalls(state, kBulkItems); }
void BM_CheckedCallSmall(benchmark::State& state) { RunCalls(state, kSmallItems); }
void BM_CheckedSetBulk(benchmark::State& state) { RunService(state, kBulkItems); }
void BM_CheckedSetSmall(benchmark::State& state) { RunService(state, kSmallItems); }

// The bulk list handed to a store that keeps nothing, checked (domain
// "typed") and not ("plain"): what the figures above differ by, on its own.
void RunHandOver(benchmark::State& state, const char* domain) {
  const SettingsSchema schema = SettingsSchema::Parse(SchemaFor(kBulkItems), "bench");
  const std::vector<SettingItem> items = ItemsFor(kBulkItems);
  size_t taken = 0;
  const zeb::settingsd::EntryWrite keep_nothing =
      [&taken](size_t count, const std::function<StoredSetting(size_t)>& entry) {
        for (size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(entry(i));
        taken += count;
        return int64_t{0};
      };
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeb::settingsd::CheckedWrite(schema, domain, items, keep_nothing));
  }
  if (taken != kBulkItems * state.iterations()) state.SkipWithError("items went missing");
  state.SetItemsProcessed(static_cast<int64_t>(taken));
}

void BM_HandOverBulkChecked(benchmark::State& state) { RunHandOver(state, "typed"); }
void BM_HandOverBulkUnchecked(benchmark::State& state) { RunHandOver(state, "plain"); }

BENCHMARK(BM_CheckedCallBulk)->UseRealTime();
BENCHMARK(BM_CheckedCallSmall)->UseRealTime();
BENCHMARK(BM_CheckedSetBulk)->UseRealTime();
BENCHMARK(BM_CheckedSetSmall)->UseRealTime();
BENCHMARK(BM_HandOverBulkChecked);
BENCHMARK(BM_HandOverBulkUnchecked);

}  // namespace

BENCHMARK_MAIN();
