// Cross-process calls beside the raw Unix-socket ping-pong of the same bytes.
//
// Each benchmark measures the module's call ("ours") and the raw ping-pong
// ("baseline") in alternating blocks of the same loop (see paired_calls.h and
// concurrent_calls.h), so that the ratio of their medians holds on a noisy
// machine.
//
// The binary starts the bench server itself, in a private runtime directory,
// unless ZEB_BENCH_EXTERNAL_SERVER=1 says that one is already serving (then
// VORN_RUNTIME_DIR must name its directory).
//
//   --probe=zeb|raw --probe_calls=N   connect, make N small calls and exit
//                                     (for counting syscalls under strace)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn/call_loop.h>
#include <vorn/call_options.h>
#include <vorn/call_outcome.h>
#include <vorn/testing.h>
#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "support/bench_bulk.h"
#include "support/bench_service.h"
#include "support/concurrent_calls.h"
#include "support/latency.h"
#include "support/paired_calls.h"
#include "support/raw_pingpong.h"
#include "support/server_process.h"
#include "support/spin_pingpong.h"
#include "support/value_floor.h"
#include "support/workload.h"

namespace zeb_bench {
namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingItemsMarshaller;
using brel::iface::zeb::SettingKeys;
using brel::iface::zeb::SettingKeysMarshaller;
namespace zebx = brel::iface::zebx;

// How long the bench server may take to come up.
constexpr int kServerStartTimeoutMs = 10000;
// Round trips before timing starts: connection set-up, first-touch page
// faults and buffer growth stay out of the figures.
constexpr int kWarmUpCalls = 100;
// Calls per block of a paired benchmark: a millisecond or two of calls.
constexpr int kBlockCalls = 50;
constexpr int kBulkBlockCalls = 4;
// The large list is set once per block, beside the bulk list set as many
// times as it takes to carry the same number of items.
constexpr int kLargeBulkRepeats = kLargeBulkItems / kBulkItems;
static_assert(kLargeBulkRepeats * kBulkItems == kLargeBulkItems, "the same items both ways");
constexpr int kLargeBulkWarmUpCalls = 3;
// Calls per allocation count: enough that the counting window's two edges (a
// part of the control calls that open and close it) stay below 0.1 per call.
constexpr int kAllocationCalls = 5000;
constexpr int kBulkAllocationCalls = 200;
// The silence over which an idle connection's CPU is measured.
constexpr std::chrono::seconds kIdleWindow{1};
// Calls waiting in a server when it is killed, each on its own connection.
constexpr int kPendingCalls = 4;
constexpr std::chrono::milliseconds kBeforeKill{200};
// Calls made against a server that holds them, each with this timeout: short,
// so the rounds are quick, and long enough that the request is surely in the
// server (asleep in it) when the deadline comes.
constexpr std::chrono::milliseconds kDeadlineTimeout{20};
// Rounds of the deadline benchmark on each path, each on a connection of its
// own (the server holds every one of them for kHoldSeconds).
constexpr int kDeadlineRounds = 20;

std::string g_raw_socket;

// --- The baseline -------------------------------------------------------------

struct Shape {
  size_t request_bytes;
  size_t reply_bytes;
};
constexpr Shape kSmall{GetSettingRequestBytes(kSmallKeys), GetSettingReplyBytes(kSmallKeys)};
constexpr Shape kMedium{GetSettingRequestBytes(kMediumKeys), GetSettingReplyBytes(kMediumKeys)};
constexpr Shape kBulk{SetSettingRequestBytes(kBulkItems), kSetSettingReplyBytes};
constexpr Shape kGetBulk{GetSettingRequestBytes(kBulkKeys), GetSettingReplyBytes(kBulkKeys)};
// The extended interface's bulk forms: a write carries the zeb list's bytes
// and answers a revision; a read of named keys carries the keys with a
// cursor, a limit, a revision and a flag, and answers a mark, a flag, a count
// and per entry its key, value, revision and source (zebx/bulk_codec.h).
constexpr size_t kRevisionBytes = 8;
constexpr size_t kReadRequestTailBytes = StringBytes(0) + 4 + 16 + 1;
constexpr size_t kReadReplyHeaderBytes = 16 + 1 + kCountBytes;
constexpr size_t kEntryTailBytes = 8 + 1;
constexpr size_t ReadItemsRequestBytes(int keys) {
  return GetSettingRequestBytes(keys) + kReadRequestTailBytes;
}
constexpr size_t ReadItemsReplyBytes(int entries) {
  return kReadReplyHeaderBytes +
         entries * (StringBytes(kKeyBytes) + StringBytes(kValueBytes) + kEntryTailBytes);
}
constexpr Shape kXBulk{SetSettingRequestBytes(kBulkItems), kRevisionBytes};
constexpr Shape kXGetBulk{ReadItemsRequestBytes(kBulkKeys), ReadItemsReplyBytes(kBulkKeys)};

// The raw request payload starts with the wanted reply length, so it needs at
// least those 4 bytes; every workload's request has 9 or more.
static_assert(kSmall.request_bytes >= kRawLengthBytes);

// A raw connection making calls of one shape.
std::function<void()> RawCaller(const Shape& shape) {
  auto client = std::make_shared<RawPingPongClient>(g_raw_socket);
  auto call = [client, shape] {
    if (client->Call(shape.request_bytes, shape.reply_bytes) != shape.reply_bytes) {
      throw std::runtime_error("raw ping-pong: reply of the wrong size");
    }
  };
  for (int i = 0; i < kWarmUpCalls; ++i) call();
  return call;
}

// --- The floor under any call through shared memory ---------------------------

// The spin floor of one shape beside the raw ping-pong of the same bytes.
void RunSpinFloor(benchmark::State& state, const Shape& shape, int block_calls) {
  try {
    auto floor = std::make_shared<SpinPingPong>(shape.request_bytes, shape.reply_bytes);
    const auto ours = [floor] { floor->Call(); };
    for (int i = 0; i < kWarmUpCalls; ++i) ours();
    RunPairedCalls(state, block_calls, ours, RawCaller(shape));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_ShmSpinFloorSmall(benchmark::State& state) { RunSpinFloor(state, kSmall, kBlockCalls); }
void BM_ShmSpinFloorBulk(benchmark::State& state) { RunSpinFloor(state, kBulk, kBulkBlockCalls); }
void BM_ShmSpinFloorGetBulk(benchmark::State& state) {
  RunSpinFloor(state, kGetBulk, kBulkBlockCalls);
}

// --- Through the module ----------------------------------------------------------

// A client of the bench server: its root proxy and the settings proxy.
struct ZebClient {
  std::shared_ptr<IZebServer> root;
  std::shared_ptr<ISettings> settings;
};

std::shared_ptr<ZebClient> ConnectZeb() {
  auto client = std::make_shared<ZebClient>();
  client->root = IZebServer::Connect();
  if (!client->root) throw std::runtime_error("Connect answered no server");
  client->settings = client->root->getSettingsServer("bench");
  if (!client->settings) throw std::runtime_error("getSettingsServer answered nothing");
  return client;
}

// The module's messages must be exactly as large as the baseline's.
void CheckGetShape(const SettingKeys& keys, const Shape& shape) {
  const size_t request = kCallHeaderBytes + SettingKeysMarshaller::SizeOf(keys);
  const size_t reply = SettingItemsMarshaller::SizeOf(ExpectedItems(static_cast<int>(keys.size())));
  if (request != shape.request_bytes || reply != shape.reply_bytes) {
    throw std::logic_error("the module's messages are " + std::to_string(request) + "/" +
                           std::to_string(reply) + " bytes, the baseline's " +
                           std::to_string(shape.request_bytes) + "/" +
                           std::to_string(shape.reply_bytes));
  }
}

// getSetting of keys 0 .. count-1 on a connection of its own. The answer is
// checked whole once, then by count (cheap) on every call.
std::function<void()> ZebGetCaller(int keys_count, const Shape& shape) {
  auto keys = std::make_shared<const SettingKeys>(MakeSettingKeys(keys_count));
  CheckGetShape(*keys, shape);
  auto client = ConnectZeb();
  if (client->settings->getSetting(*keys) != ExpectedItems(keys_count)) {
    throw std::runtime_error("getSetting answered something else than the stored items");
  }
  const size_t expected = static_cast<size_t>(keys_count);
  auto call = [client, keys, expected] {
    std::vector<SettingItem> items = client->settings->getSetting(*keys);
    benchmark::DoNotOptimize(items.data());
    if (items.size() != expected) {
      throw std::runtime_error("getSetting answered " + std::to_string(items.size()) +
                               " items, not " + std::to_string(expected) + " (connection lost?)");
    }
  };
  for (int i = 0; i < kWarmUpCalls; ++i) call();
  return call;
}

void RunPairedGet(benchmark::State& state, int keys_count, const Shape& shape, int block_calls) {
  try {
    const auto ours = ZebGetCaller(keys_count, shape);
    const auto baseline = RawCaller(shape);
    RunPairedCalls(state, block_calls, ours, baseline);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_CallSmall(benchmark::State& state) { RunPairedGet(state, kSmallKeys, kSmall, kBlockCalls); }
void BM_CallMedium(benchmark::State& state) {
  RunPairedGet(state, kMediumKeys, kMedium, kBlockCalls);
}
void BM_CallGetBulk(benchmark::State& state) {
  RunPairedGet(state, kBulkKeys, kGetBulk, kBulkBlockCalls);
}

// The bulk get beside the same work with the runtime taken out
// (value_floor.h): the raw ping-pong of its bytes plus what the values cost
// around it, on one thread. What ours costs beyond it is the runtime's own.
void BM_CallGetBulkFloor(benchmark::State& state) {
  try {
    const auto ours = ZebGetCaller(kBulkKeys, kGetBulk);
    const auto floor = GetFloorCaller(RawCaller(kGetBulk), std::make_shared<InMemorySettings>(),
                                      MakeSettingKeys(kBulkKeys));
    for (int i = 0; i < kWarmUpCalls; ++i) floor();
    RunPairedCalls(state, kBulkBlockCalls, ours, floor);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// setSetting reports nothing, not even a lost connection: the server's tally
// tells whether every list arrived.
class ItemsWrittenCheck {
 public:
  explicit ItemsWrittenCheck(ISettings& settings)
      : settings_(settings), before_(ReadControlValue(settings, kItemsWrittenKey)) {}
  void Expect(benchmark::State& state, unsigned long long items) {
    const auto after = ReadControlValue(settings_, kItemsWrittenKey);
    if (!state.error_occurred() && after - before_ != items) {
      state.SkipWithError("the server did not receive every bulk list");
    }
  }

 private:
  ISettings& settings_;
  const unsigned long long before_;
};

void BM_CallBulk(benchmark::State& state) {
  try {
    const auto items = std::make_shared<const std::vector<SettingItem>>(MakeBulkItems());
    if (kCallHeaderBytes + SettingItemsMarshaller::SizeOf(*items) != kBulk.request_bytes) {
      throw std::logic_error("the bulk request differs in size from the baseline's");
    }
    auto client = ConnectZeb();
    const auto ours = [client, items] { client->settings->setSetting(*items); };
    for (int i = 0; i < kWarmUpCalls; ++i) ours();
    const auto baseline = RawCaller(kBulk);
    ItemsWrittenCheck check(*client->settings);
    RunPairedCalls(state, kBulkBlockCalls, ours, baseline);
    check.Expect(
        state, static_cast<unsigned long long>(state.iterations()) * kBulkBlockCalls * kBulkItems);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Cost per item as the list grows: one setSetting of the large list ("ours")
// beside the bulk list set as many times as it takes to carry the same items
// ("baseline"), in alternating blocks. The ratio of the two is the ratio of
// the costs per item; the per-item figures are the medians over the items.
void BM_SetPerItemScaling(benchmark::State& state) {
  try {
    const auto large =
        std::make_shared<const std::vector<SettingItem>>(MakeBulkItems(kLargeBulkItems));
    const auto bulk = std::make_shared<const std::vector<SettingItem>>(MakeBulkItems());
    auto client = ConnectZeb();
    const auto ours = [client, large] { client->settings->setSetting(*large); };
    const auto baseline = [client, bulk] {
      for (int i = 0; i < kLargeBulkRepeats; ++i) client->settings->setSetting(*bulk);
    };
    for (int i = 0; i < kLargeBulkWarmUpCalls; ++i) {
      ours();
      baseline();
    }
    ItemsWrittenCheck check(*client->settings);
    RunPairedCalls(state, 1, ours, baseline);
    check.Expect(state, static_cast<unsigned long long>(state.iterations()) * 2 * kLargeBulkItems);
    constexpr double kNanosPerMicro = 1000.0;
    state.counters["ours_per_item_ns"] =
        state.counters["ours_p50_us"] * kNanosPerMicro / kLargeBulkItems;
    state.counters["baseline_per_item_ns"] =
        state.counters["baseline_p50_us"] * kNanosPerMicro / kLargeBulkItems;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// --- The extended interface's bulk forms -----------------------------------------

std::shared_ptr<zebx::IDomain> ConnectDomain(const char* name) {
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session) throw std::runtime_error("zebx::Connect: " + session.error());
  if (!session->extended || !session->level().Offers(zebx::kBulk)) {
    throw std::runtime_error("the bench server offers no bulk forms: " + session->unavailable);
  }
  zebx::Result<std::shared_ptr<zebx::IDomain>> domain = session->extended->openDomain(name);
  if (!domain) throw std::runtime_error("openDomain: " + domain.error());
  return *domain;
}

// writeItems of `bulk`'s views; a failed call ends the benchmark.
std::function<void()> XSetCaller(std::shared_ptr<const BulkViews> bulk) {
  auto domain = ConnectDomain("bench");
  return [domain, bulk] {
    const zebx::Result<zebx::Revision> written = domain->writeItems(bulk->views);
    if (!written) throw std::runtime_error("writeItems: " + written.error());
  };
}

// Keys first .. first+count-1 as views, with the strings behind them.
struct KeyViews {
  std::vector<std::string> keys;
  std::vector<std::string_view> views;
};
std::shared_ptr<const KeyViews> MakeKeyViews(int first, int count) {
  auto made = std::make_shared<KeyViews>();
  for (int i = 0; i < count; ++i) made->keys.push_back(MakeKey(first + i));
  for (const std::string& key : made->keys) made->views.push_back(key);
  return made;
}

// readItems of `keys`, each answered; the answer is checked whole once.
std::function<void()> XGetCaller(const char* domain_name, std::shared_ptr<const KeyViews> keys) {
  auto domain = ConnectDomain(domain_name);
  zebx::ReadRequest request;
  request.keys = keys->views;
  const zebx::Result<zebx::EntriesSnapshot> first = domain->readItems(request);
  if (!first || first->size() != keys->keys.size()) {
    throw std::runtime_error("readItems answered something else than the stored entries");
  }
  for (size_t i = 0; i < first->size(); ++i) {
    if ((*first)[i].key != keys->keys[i] ||
        (*first)[i].value != MakeValue(std::stoi(keys->keys[i].substr(4)), kValueBytes)) {
      throw std::runtime_error("readItems answered another entry than the one asked");
    }
  }
  return [domain, keys, request] {
    const zebx::Result<zebx::EntriesSnapshot> read = domain->readItems(request);
    if (!read || read->size() != keys->keys.size()) {
      throw std::runtime_error("readItems answered " + std::to_string(read ? read->size() : 0) +
                               " entries, not " + std::to_string(keys->keys.size()));
    }
    benchmark::DoNotOptimize(read->begin());
  };
}

void BM_XCallBulk(benchmark::State& state) {
  try {
    const auto bulk = MakeBulkViews(kBulkItems);
    if (kCallHeaderBytes + SettingItemsMarshaller::SizeOf(bulk->items) != kXBulk.request_bytes) {
      throw std::logic_error("the bulk request differs in size from the baseline's");
    }
    const auto ours = XSetCaller(bulk);
    for (int i = 0; i < kWarmUpCalls; ++i) ours();
    auto control = ConnectZeb();
    ItemsWrittenCheck check(*control->settings);
    RunPairedCalls(state, kBulkBlockCalls, ours, RawCaller(kXBulk));
    check.Expect(
        state, static_cast<unsigned long long>(state.iterations()) * kBulkBlockCalls * kBulkItems);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_XCallGetBulk(benchmark::State& state) {
  try {
    const auto ours = XGetCaller("bench", MakeKeyViews(0, kBulkKeys));
    for (int i = 0; i < kWarmUpCalls; ++i) ours();
    RunPairedCalls(state, kBulkBlockCalls, ours, RawCaller(kXGetBulk));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_ShmSpinFloorXBulk(benchmark::State& state) { RunSpinFloor(state, kXBulk, kBulkBlockCalls); }
void BM_ShmSpinFloorXGetBulk(benchmark::State& state) {
  RunSpinFloor(state, kXGetBulk, kBulkBlockCalls);
}

// Per item as the list grows, as BM_SetPerItemScaling: one call of 100,000
// beside a hundred calls of 1,000 carrying the same items.
void RunPerItemScaling(benchmark::State& state, const std::function<void()>& ours,
                       const std::function<void()>& baseline) {
  for (int i = 0; i < kLargeBulkWarmUpCalls; ++i) {
    ours();
    baseline();
  }
  RunPairedCalls(state, 1, ours, baseline);
  constexpr double kNanosPerMicro = 1000.0;
  state.counters["ours_per_item_ns"] =
      state.counters["ours_p50_us"] * kNanosPerMicro / kLargeBulkItems;
  state.counters["baseline_per_item_ns"] =
      state.counters["baseline_p50_us"] * kNanosPerMicro / kLargeBulkItems;
}

void BM_XSetPerItemScaling(benchmark::State& state) {
  try {
    const auto large = XSetCaller(MakeBulkViews(kLargeBulkItems));
    const auto bulk = XSetCaller(MakeBulkViews(kBulkItems));
    RunPerItemScaling(state, large, [bulk] {
      for (int i = 0; i < kLargeBulkRepeats; ++i) bulk();
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The same hundred thousand keys of the large domain: in one read, or in a
// hundred reads of a thousand.
void BM_XGetPerItemScaling(benchmark::State& state) {
  try {
    const auto large = XGetCaller(kLargeDomain, MakeKeyViews(0, kLargeBulkItems));
    std::vector<std::function<void()>> parts;
    for (int i = 0; i < kLargeBulkRepeats; ++i) {
      parts.push_back(XGetCaller(kLargeDomain, MakeKeyViews(i * kBulkKeys, kBulkKeys)));
    }
    RunPerItemScaling(state, large, [parts] {
      for (const auto& part : parts) part();
    });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The server's heap allocations per bulk write and per bulk read of 1,000,
// and the client's, each counted over kBulkAllocationCalls calls in a row
// (so that the control calls at the window's edges weigh little): none of
// them grows with the items.
void BM_XBulkAllocations(benchmark::State& state) {
  try {
    const auto set = XSetCaller(MakeBulkViews(kBulkItems));
    const auto get = XGetCaller("bench", MakeKeyViews(0, kBulkKeys));
    for (int i = 0; i < kWarmUpCalls; ++i) {
      set();
      get();
    }
    auto control = ConnectZeb();
    const struct {
      const char* name;
      const std::function<void()>& call;
    } kCalls[] = {{"set", set}, {"get", get}};
    for (auto _ : state) {
      for (const auto& c : kCalls) {
        control->settings->getSetting(SettingKeys{kStartCountingKey});
        StartCountingAllocations();
        for (int i = 0; i < kBulkAllocationCalls; ++i) c.call();
        StopCountingAllocations();
        const double client = static_cast<double>(CountedAllocations());
        const double server =
            static_cast<double>(ReadControlValue(*control->settings, kAllocationsKey));
        state.counters[std::string("server_allocs_per_") + c.name] = server / kBulkAllocationCalls;
        state.counters[std::string("client_allocs_per_") + c.name] = client / kBulkAllocationCalls;
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_CallConcurrentMedium(benchmark::State& state) {
  RunConcurrentCalls(
      state, kConcurrentThreads, [](int) { return ZebGetCaller(kMediumKeys, kMedium); },
      [](int) { return RawCaller(kMedium); });
}

void BM_CallConcurrentMedium64(benchmark::State& state) {
  RunConcurrentCalls(
      state, kManyConcurrentThreads, [](int) { return ZebGetCaller(kMediumKeys, kMedium); },
      [](int) { return RawCaller(kMedium); });
}

// Heap allocations of one small call on each side. Not timed: counting makes
// every allocation touch one shared counter.
void BM_ZebSmallAllocations(benchmark::State& state) {
  try {
    const auto call = ZebGetCaller(kSmallKeys, kSmall);
    auto control = ConnectZeb();
    control->settings->getSetting(SettingKeys{kStartCountingKey});
    StartCountingAllocations();
    for (auto _ : state) call();
    StopCountingAllocations();
    const double calls = static_cast<double>(state.iterations());
    const double client_allocations = static_cast<double>(CountedAllocations());
    const double client_bytes = static_cast<double>(CountedAllocationBytes());
    const double server_allocations =
        static_cast<double>(ReadControlValue(*control->settings, kAllocationsKey));
    state.counters["client_allocs_per_call"] = client_allocations / calls;
    state.counters["client_alloc_bytes_per_call"] = client_bytes / calls;
    state.counters["server_allocs_per_call"] = server_allocations / calls;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Heap allocations of the server while it decodes bulk lists, per item,
// beside what the value types need (RequiredAllocations); and what a bulk call
// allocates beyond its items on either side.
void BM_ZebBulkAllocations(benchmark::State& state) {
  try {
    const auto items = MakeBulkItems();
    auto client = ConnectZeb();
    for (int i = 0; i < kWarmUpCalls; ++i) client->settings->setSetting(items);
    auto control = ConnectZeb();
    control->settings->getSetting(SettingKeys{kStartCountingKey});
    StartCountingAllocations();
    for (auto _ : state) client->settings->setSetting(items);
    StopCountingAllocations();
    const double calls = static_cast<double>(state.iterations());
    const double required = static_cast<double>(RequiredAllocations(items));
    const double server =
        static_cast<double>(ReadControlValue(*control->settings, kAllocationsKey));
    state.counters["server_allocs_per_item"] = server / calls / kBulkItems;
    state.counters["required_allocs_per_item"] = required / kBulkItems;
    state.counters["server_allocs_per_call_beyond_items"] = server / calls - required;
    state.counters["client_allocs_per_call"] = static_cast<double>(CountedAllocations()) / calls;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The CPU that one connected client and its server use together while the
// client stays silent for a second after a call (the call's own spinning and
// lingering included).
void BM_IdleConnectionCpu(benchmark::State& state) {
  try {
    auto client = ConnectZeb();
    const SettingKeys keys = MakeSettingKeys(kSmallKeys);
    for (int i = 0; i < kWarmUpCalls; ++i) client->settings->getSetting(keys);
    double client_us = 0;
    double server_us = 0;
    double seconds = 0;
    for (auto _ : state) {
      const auto server_before = ReadControlValue(*client->settings, kCpuKey);
      const auto client_before = ProcessCpuMicros();
      const auto begin = Clock::now();
      std::this_thread::sleep_for(kIdleWindow);
      const auto client_after = ProcessCpuMicros();
      seconds += std::chrono::duration<double>(Clock::now() - begin).count();
      const auto server_after = ReadControlValue(*client->settings, kCpuKey);
      client_us += static_cast<double>(client_after - client_before);
      server_us += static_cast<double>(server_after - server_before);
    }
    state.counters["idle_cpu_ms_per_s"] = (client_us + server_us) / 1000.0 / seconds;
    state.counters["client_cpu_ms_per_s"] = client_us / 1000.0 / seconds;
    state.counters["server_cpu_ms_per_s"] = server_us / 1000.0 / seconds;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// A server killed while calls wait in it: how long after the kill the slowest
// of them returns, as failed with the connection lost. The server is one of
// its own, in a runtime directory of its own, so the shared one lives on.
void BM_ServerKilledWithCallsPending(benchmark::State& state) {
  const char* shared = std::getenv("VORN_RUNTIME_DIR");
  const std::string shared_dir = shared != nullptr ? shared : "";
  double slowest_ms = 0;
  try {
    for (auto _ : state) {
      TemporaryDirectory dir;
      std::unique_ptr<ServerProcess> server;
      std::vector<std::shared_ptr<ZebClient>> clients;
      {
        // Connect finds the server through the variable; the other
        // benchmarks find the shared one through it again.
        struct RestoreDir {
          const std::string& dir;
          ~RestoreDir() { setenv("VORN_RUNTIME_DIR", dir.c_str(), 1); }
        } restore{shared_dir};
        setenv("VORN_RUNTIME_DIR", dir.path().c_str(), 1);
        server = ServerProcess::Start(ZEB_BENCH_SERVER_PATH, {"--zeb"}, kServerStartTimeoutMs);
        for (int i = 0; i < kPendingCalls; ++i) clients.push_back(ConnectZeb());
      }

      std::vector<Clock::time_point> returned(clients.size());
      std::vector<brel::shelf::vorn::CallStatus> status(clients.size());
      std::atomic<size_t> started{0};
      std::vector<std::thread> callers;
      for (size_t i = 0; i < clients.size(); ++i) {
        callers.emplace_back([&, i] {
          ++started;
          clients[i]->settings->getSetting(SettingKeys{kHoldKey});
          returned[i] = Clock::now();
          status[i] = brel::shelf::vorn::LastCallOutcome().status;
        });
      }
      while (started.load() < clients.size()) std::this_thread::yield();
      // Long enough for every request to be in the server and its callers asleep.
      std::this_thread::sleep_for(kBeforeKill);
      const auto killed = Clock::now();
      ::kill(server->pid(), SIGKILL);
      for (auto& caller : callers) caller.join();
      Clock::duration slowest{};
      for (size_t i = 0; i < clients.size(); ++i) {
        if (status[i] != brel::shelf::vorn::CallStatus::kConnectionLost) {
          throw std::runtime_error(std::string("a call pending at the kill ended as ") +
                                   brel::shelf::vorn::CallStatusName(status[i]));
        }
        slowest = std::max(slowest, returned[i] - killed);
      }
      const double seconds = std::chrono::duration<double>(slowest).count();
      state.SetIterationTime(seconds);
      slowest_ms = std::max(slowest_ms, seconds * 1000.0);
    }
    state.counters["slowest_return_ms"] = slowest_ms;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// How late after its deadline a call returns that the server never answers
// in time (it holds the call): the shared-memory path and the socket alone,
// kDeadlineRounds each, every round on a connection of its own (the held
// call keeps its connection busy in the server). A server of its own, as
// for the kill above, so that the held calls take none of the shared one's
// threads.
void BM_DeadlineHonoured(benchmark::State& state) {
  const char* shared = std::getenv("VORN_RUNTIME_DIR");
  const std::string shared_dir = shared != nullptr ? shared : "";
  const char* shm = std::getenv("VORN_SHM");
  const std::string shm_setting = shm != nullptr ? shm : "";
  std::vector<double> late_ms;
  try {
    for (auto _ : state) {
      TemporaryDirectory dir;
      struct Restore {
        const std::string& dir;
        const std::string& shm;
        bool had_shm;
        ~Restore() {
          setenv("VORN_RUNTIME_DIR", dir.c_str(), 1);
          if (had_shm) {
            setenv("VORN_SHM", shm.c_str(), 1);
          } else {
            unsetenv("VORN_SHM");
          }
        }
      } restore{shared_dir, shm_setting, shm != nullptr};
      setenv("VORN_RUNTIME_DIR", dir.path().c_str(), 1);
      std::unique_ptr<ServerProcess> server =
          ServerProcess::Start(ZEB_BENCH_SERVER_PATH, {"--zeb"}, kServerStartTimeoutMs);
      std::vector<std::shared_ptr<ZebClient>> held;  // kept until the server goes
      Clock::duration total{};
      for (const char* path : {"1", "0"}) {
        setenv("VORN_SHM", path, 1);
        for (int round = 0; round < kDeadlineRounds; ++round) {
          held.push_back(ConnectZeb());
          brel::shelf::vorn::CallTimeoutScope timeout(kDeadlineTimeout);
          const auto start = Clock::now();
          held.back()->settings->getSetting(SettingKeys{kHoldKey});
          const auto returned = Clock::now();
          const brel::shelf::vorn::CallStatus status = brel::shelf::vorn::LastCallOutcome().status;
          if (status != brel::shelf::vorn::CallStatus::kTimedOut) {
            throw std::runtime_error(std::string("a held call ended as ") +
                                     brel::shelf::vorn::CallStatusName(status));
          }
          const auto late = returned - start - kDeadlineTimeout;
          if (late < Clock::duration::zero()) {
            throw std::runtime_error("a held call returned before its deadline");
          }
          late_ms.push_back(std::chrono::duration<double, std::milli>(late).count());
          total += late;
        }
      }
      ::kill(server->pid(), SIGKILL);
      state.SetIterationTime(std::chrono::duration<double>(total).count());
    }
    std::sort(late_ms.begin(), late_ms.end());
    state.counters["late_p50_ms"] = late_ms[late_ms.size() / 2];
    state.counters["late_max_ms"] = late_ms.back();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// --- Calls in flight on one connection ---------------------------------------------

// Asynchronous calls kept in flight on one connection.
constexpr int kInFlight = 64;
// Calls of each side per repetition.
constexpr int kInFlightCalls = 20000;

// The extended domain "bench" of a session made with VORN_SHM as `shm` says
// (the variable as it was comes back).
std::shared_ptr<zebx::IDomain> ConnectDomainWithShm(const char* shm) {
  const char* was = std::getenv("VORN_SHM");
  const std::string before = was != nullptr ? was : "";
  setenv("VORN_SHM", shm, 1);
  std::shared_ptr<zebx::IDomain> domain;
  try {
    domain = ConnectDomain("bench");
  } catch (...) {
    if (was != nullptr) setenv("VORN_SHM", before.c_str(), 1); else unsetenv("VORN_SHM");
    throw;
  }
  if (was != nullptr) setenv("VORN_SHM", before.c_str(), 1); else unsetenv("VORN_SHM");
  return domain;
}

// One small read of `domain` after the other on this thread: calls per second.
double InTurn(const std::shared_ptr<zebx::IDomain>& domain, int calls) {
  const std::vector<std::string> keys{"k1"};
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    zebx::Result<zebx::Snapshot> snapshot = domain->read(keys);
    if (!snapshot) throw std::runtime_error("read: " + snapshot.error());
    benchmark::DoNotOptimize(snapshot);
  }
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same reads through zebx::async::read, kInFlight of them in flight on
// the one connection (over the socket), driven by this thread's own loop:
// calls per second.
double InFlight(const std::shared_ptr<zebx::IDomain>& domain, int calls) {
  auto loop = brel::shelf::vorn::CallLoop::Create(brel::shelf::vorn::CallLoop::Threads::kNone);
  loop->Attach(brel::shelf::vorn::ConnectionOf(domain));
  const std::vector<std::string> keys{"k1"};
  int sent = 0;
  int done = 0;
  std::string failure;
  std::function<void()> send = [&] {
    ++sent;
    zebx::async::read(domain, keys, [&](zebx::Result<zebx::Snapshot> snapshot) {
      ++done;
      if (!snapshot && failure.empty()) failure = snapshot.error();
      benchmark::DoNotOptimize(snapshot);
      if (sent < calls) send();
    });
  };
  const auto start = Clock::now();
  for (int i = 0; i < kInFlight && sent < calls; ++i) send();
  while (done < calls) {
    pollfd p{loop->descriptor(), POLLIN, 0};
    ::poll(&p, 1, 100);
    loop->Dispatch();
    if (!failure.empty()) throw std::runtime_error("async read: " + failure);
  }
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// 64 small extended reads in flight on one connection (over the socket: the
// asynchronous path does not take the shared region) beside one thread reading
// in turn, over the socket alone and over the shared-memory path; each side a
// connection of its own to the shared bench server, in turns within each
// repetition.
void BM_AsyncInFlight64(benchmark::State& state) {
  try {
    auto socket_domain = ConnectDomainWithShm("0");
    auto async_domain = ConnectDomainWithShm("0");
    auto shm_domain = ConnectDomainWithShm("1");
    InTurn(socket_domain, kWarmUpCalls);
    InTurn(shm_domain, kWarmUpCalls);
    InFlight(async_domain, kWarmUpCalls);
    double ours = 0, socket = 0, shm = 0;
    for (auto _ : state) {
      socket = InTurn(socket_domain, kInFlightCalls);
      ours = InFlight(async_domain, kInFlightCalls);
      shm = InTurn(shm_domain, kInFlightCalls);
    }
    state.counters["async_calls_per_s"] = ours;
    state.counters["socket_in_turn_calls_per_s"] = socket;
    state.counters["shm_in_turn_calls_per_s"] = shm;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_CallSmall)->UseRealTime();
BENCHMARK(BM_CallMedium)->UseRealTime();
BENCHMARK(BM_CallBulk)->UseRealTime();
BENCHMARK(BM_ShmSpinFloorSmall)->UseRealTime();
BENCHMARK(BM_CallGetBulk)->UseRealTime();
BENCHMARK(BM_CallGetBulkFloor)->UseRealTime();
BENCHMARK(BM_SetPerItemScaling)->UseRealTime();
BENCHMARK(BM_ShmSpinFloorBulk)->UseRealTime();
BENCHMARK(BM_ShmSpinFloorGetBulk)->UseRealTime();
BENCHMARK(BM_XCallBulk)->UseRealTime();
BENCHMARK(BM_XCallGetBulk)->UseRealTime();
BENCHMARK(BM_ShmSpinFloorXBulk)->UseRealTime();
BENCHMARK(BM_ShmSpinFloorXGetBulk)->UseRealTime();
BENCHMARK(BM_XSetPerItemScaling)->UseRealTime();
BENCHMARK(BM_XGetPerItemScaling)->UseRealTime();
BENCHMARK(BM_XBulkAllocations)->Iterations(1);
BENCHMARK(BM_CallConcurrentMedium)->UseRealTime();
BENCHMARK(BM_CallConcurrentMedium64)->UseRealTime();
BENCHMARK(BM_ZebSmallAllocations)->Iterations(kAllocationCalls);
BENCHMARK(BM_ZebBulkAllocations)->Iterations(kBulkAllocationCalls);
BENCHMARK(BM_IdleConnectionCpu)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ServerKilledWithCallsPending)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DeadlineHonoured)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AsyncInFlight64)->Iterations(1)->UseRealTime();

// Small calls only, for counting what they cost in syscalls.
int RunProbe(const std::string& kind, long calls) {
  try {
    std::function<void()> call;
    if (kind == "zeb") {
      call = ZebGetCaller(kSmallKeys, kSmall);
    } else if (kind == "raw") {
      call = RawCaller(kSmall);
    } else {
      std::fprintf(stderr, "ipc_benchmark: unknown probe %s\n", kind.c_str());
      return 2;
    }
    for (long i = 0; i < calls; ++i) call();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_benchmark: probe failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

const char* FlagValue(const char* arg, const char* name) {
  const size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

}  // namespace
}  // namespace zeb_bench

int main(int argc, char** argv) {
  using namespace zeb_bench;
  signal(SIGPIPE, SIG_IGN);
  std::string probe;
  long probe_calls = 0;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (const char* v = FlagValue(argv[i], "--probe")) {
      probe = v;
    } else if (const char* v = FlagValue(argv[i], "--probe_calls")) {
      probe_calls = std::atol(v);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  // The server is another process: never the in-process shortcut.
  brel::shelf::vorn::SetTransportForTesting(brel::shelf::vorn::TransportKind::kSocket);
  // Room for the large bulk list, on this side and (inherited) on the server's.
  setenv("VORN_MAX_FRAME_BYTES", std::to_string(kBenchMaxFrameBytes).c_str(), 0);

  std::unique_ptr<TemporaryDirectory> runtime_dir;
  std::unique_ptr<ServerProcess> server;
  const char* external = std::getenv("ZEB_BENCH_EXTERNAL_SERVER");
  try {
    if (external != nullptr && std::strcmp(external, "1") == 0) {
      const char* dir = std::getenv("VORN_RUNTIME_DIR");
      if (dir == nullptr || *dir == '\0') {
        std::fprintf(stderr, "ipc_benchmark: ZEB_BENCH_EXTERNAL_SERVER=1 needs VORN_RUNTIME_DIR\n");
        return 2;
      }
      g_raw_socket = std::string(dir) + "/bench-raw.sock";
    } else {
      runtime_dir = std::make_unique<TemporaryDirectory>();
      setenv("VORN_RUNTIME_DIR", runtime_dir->path().c_str(), 1);
      g_raw_socket = runtime_dir->path() + "/bench-raw.sock";
      server = ServerProcess::Start(ZEB_BENCH_SERVER_PATH, {"--raw", g_raw_socket, "--zeb"},
                                    kServerStartTimeoutMs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ipc_benchmark: %s\n", e.what());
    return 1;
  }

  if (!probe.empty()) return RunProbe(probe, probe_calls);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
