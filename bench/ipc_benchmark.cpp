// Cross-process calls beside the raw Unix-socket ping-pong of the same bytes.
//
// The binary starts the bench server itself, in a private runtime directory,
// unless ZEB_BENCH_EXTERNAL_SERVER=1 says that one is already serving (then
// VORN_RUNTIME_DIR must name its directory).
//
//   --probe=zeb|raw --probe_calls=N   connect, make N small calls and exit
//                                     (for counting syscalls under strace)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <vorn/testing.h>
#include <zeb/zeb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/alloc_counter.h"
#include "support/bench_service.h"
#include "support/concurrent_calls.h"
#include "support/latency.h"
#include "support/raw_pingpong.h"
#include "support/server_process.h"
#include "support/workload.h"

namespace zeb_bench {
namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingItemsMarshaller;
using brel::iface::zeb::SettingKeys;
using brel::iface::zeb::SettingKeysMarshaller;

// How long the bench server may take to come up.
constexpr int kServerStartTimeoutMs = 10000;
// Round trips before timing starts: connection set-up, first-touch page
// faults and buffer growth stay out of the figures.
constexpr int kWarmUpCalls = 100;

std::string g_raw_socket;

struct Shape {
  size_t request_bytes;
  size_t reply_bytes;
};
constexpr Shape kSmall{GetSettingRequestBytes(kSmallKeys), GetSettingReplyBytes(kSmallKeys)};
constexpr Shape kMedium{GetSettingRequestBytes(kMediumKeys), GetSettingReplyBytes(kMediumKeys)};
constexpr Shape kBulk{SetSettingRequestBytes(kBulkItems), kSetSettingReplyBytes};

// The raw baseline's request payload starts with the wanted reply length, so
// it needs at least those 4 bytes; every workload's request has 9 or more.
static_assert(kSmall.request_bytes >= kRawLengthBytes);

void RawCall(RawPingPongClient& client, const Shape& shape) {
  if (client.Call(shape.request_bytes, shape.reply_bytes) != shape.reply_bytes) {
    throw std::runtime_error("raw ping-pong: reply of the wrong size");
  }
}

void RunRaw(benchmark::State& state, const Shape& shape) {
  try {
    RawPingPongClient client(g_raw_socket);
    for (int i = 0; i < kWarmUpCalls; ++i) RawCall(client, shape);
    RunTimedCalls(state, [&] { RawCall(client, shape); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.counters["request_bytes"] = static_cast<double>(shape.request_bytes);
  state.counters["reply_bytes"] = static_cast<double>(shape.reply_bytes);
}

void BM_RawSocketSmall(benchmark::State& state) { RunRaw(state, kSmall); }
void BM_RawSocketMedium(benchmark::State& state) { RunRaw(state, kMedium); }
void BM_RawSocketBulk(benchmark::State& state) { RunRaw(state, kBulk); }

void BM_RawSocketConcurrentMedium(benchmark::State& state) {
  RunConcurrentCalls(state, kConcurrentThreads, [](int) {
    auto client = std::make_shared<RawPingPongClient>(g_raw_socket);
    for (int i = 0; i < kWarmUpCalls; ++i) RawCall(*client, kMedium);
    return [client] { RawCall(*client, kMedium); };
  });
}

// --- Through the module ------------------------------------------------------

// Calls per allocation count: enough that the counting window's two edges (a
// part of the control calls that open and close it) stay below 0.1 per call.
constexpr int kAllocationCalls = 5000;

// A client of the bench server: its root proxy and the settings proxy.
struct ZebClient {
  std::shared_ptr<IZebServer> root;
  std::shared_ptr<ISettings> settings;
};

ZebClient ConnectZeb() {
  ZebClient client;
  client.root = IZebServer::Connect();
  if (!client.root) throw std::runtime_error("Connect answered no server");
  client.settings = client.root->getSettingsServer("bench");
  if (!client.settings) throw std::runtime_error("getSettingsServer answered nothing");
  return client;
}

// One getSetting call as the benchmarks make it: the answer is checked by
// count (cheap); the warm-up checks it whole.
struct GetCall {
  explicit GetCall(int keys_count)
      : keys(MakeSettingKeys(keys_count)), expected(static_cast<size_t>(keys_count)) {}
  void operator()(ISettings& settings) const {
    std::vector<SettingItem> items = settings.getSetting(keys);
    benchmark::DoNotOptimize(items.data());
    if (items.size() != expected) {
      throw std::runtime_error("getSetting answered " + std::to_string(items.size()) +
                               " items, not " + std::to_string(expected) +
                               " (connection lost?)");
    }
  }
  void WarmUp(ISettings& settings) const {
    if (settings.getSetting(keys) != ExpectedItems(static_cast<int>(expected))) {
      throw std::runtime_error("getSetting answered something else than the stored items");
    }
    for (int i = 0; i < kWarmUpCalls; ++i) (*this)(settings);
  }
  SettingKeys keys;
  size_t expected;
};

// The module's messages must be exactly as large as the baseline's.
void CheckShape(const SettingKeys& keys, const Shape& shape) {
  const size_t request = kCallHeaderBytes + SettingKeysMarshaller::SizeOf(keys);
  const size_t reply = SettingItemsMarshaller::SizeOf(ExpectedItems(static_cast<int>(keys.size())));
  if (request != shape.request_bytes || reply != shape.reply_bytes) {
    throw std::logic_error("the module's messages are " + std::to_string(request) + "/" +
                           std::to_string(reply) + " bytes, the baseline's " +
                           std::to_string(shape.request_bytes) + "/" +
                           std::to_string(shape.reply_bytes));
  }
}

void RunZebGet(benchmark::State& state, int keys_count, const Shape& shape) {
  try {
    const GetCall call(keys_count);
    CheckShape(call.keys, shape);
    ZebClient client = ConnectZeb();
    call.WarmUp(*client.settings);
    RunTimedCalls(state, [&] { call(*client.settings); });
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_ZebSmall(benchmark::State& state) { RunZebGet(state, kSmallKeys, kSmall); }
void BM_ZebMedium(benchmark::State& state) { RunZebGet(state, kMediumKeys, kMedium); }

void BM_ZebBulk(benchmark::State& state) {
  try {
    const std::vector<SettingItem> items = MakeBulkItems();
    if (kCallHeaderBytes + SettingItemsMarshaller::SizeOf(items) != kBulk.request_bytes) {
      throw std::logic_error("the bulk request differs in size from the baseline's");
    }
    ZebClient client = ConnectZeb();
    for (int i = 0; i < kWarmUpCalls; ++i) client.settings->setSetting(items);
    // setSetting reports nothing, not even a lost connection: the server's
    // tally tells whether every list arrived.
    const auto before = ReadControlValue(*client.settings, kItemsWrittenKey);
    RunTimedCalls(state, [&] { client.settings->setSetting(items); });
    const auto after = ReadControlValue(*client.settings, kItemsWrittenKey);
    if (after - before != static_cast<unsigned long long>(state.iterations()) * kBulkItems) {
      state.SkipWithError("the server did not receive every bulk list");
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_ZebConcurrentMedium(benchmark::State& state) {
  RunConcurrentCalls(state, kConcurrentThreads, [](int) {
    auto call = std::make_shared<GetCall>(kMediumKeys);
    auto client = std::make_shared<ZebClient>(ConnectZeb());
    call->WarmUp(*client->settings);
    return [call, client] { (*call)(*client->settings); };
  });
}

// Heap allocations of one small call on each side. Not timed: counting makes
// every allocation touch one shared counter.
void BM_ZebSmallAllocations(benchmark::State& state) {
  try {
    const GetCall call(kSmallKeys);
    ZebClient client = ConnectZeb();
    call.WarmUp(*client.settings);
    client.settings->getSetting(SettingKeys{kStartCountingKey});
    StartCountingAllocations();
    for (auto _ : state) call(*client.settings);
    StopCountingAllocations();
    const double calls = static_cast<double>(state.iterations());
    const double client_allocations = static_cast<double>(CountedAllocations());
    const double client_bytes = static_cast<double>(CountedAllocationBytes());
    const double server_allocations =
        static_cast<double>(ReadControlValue(*client.settings, kAllocationsKey));
    state.counters["client_allocs_per_call"] = client_allocations / calls;
    state.counters["client_alloc_bytes_per_call"] = client_bytes / calls;
    state.counters["server_allocs_per_call"] = server_allocations / calls;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Each call beside its baseline (the order of a run without interleaving).
BENCHMARK(BM_RawSocketSmall)->UseRealTime();
BENCHMARK(BM_ZebSmall)->UseRealTime();
BENCHMARK(BM_RawSocketMedium)->UseRealTime();
BENCHMARK(BM_ZebMedium)->UseRealTime();
BENCHMARK(BM_RawSocketBulk)->UseRealTime();
BENCHMARK(BM_ZebBulk)->UseRealTime();
BENCHMARK(BM_RawSocketConcurrentMedium)->UseRealTime();
BENCHMARK(BM_ZebConcurrentMedium)->UseRealTime();
BENCHMARK(BM_ZebSmallAllocations)->Iterations(kAllocationCalls);

// Small calls only, for counting what they cost in syscalls.
int RunProbe(const std::string& kind, long calls) {
  try {
    if (kind == "zeb") {
      const GetCall call(kSmallKeys);
      ZebClient client = ConnectZeb();
      for (long i = 0; i < calls; ++i) call(*client.settings);
    } else if (kind == "raw") {
      RawPingPongClient client(g_raw_socket);
      for (long i = 0; i < calls; ++i) RawCall(client, kSmall);
    } else {
      std::fprintf(stderr, "ipc_benchmark: unknown probe %s\n", kind.c_str());
      return 2;
    }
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
