// A call through the in-process transport beside a direct virtual call of the
// same implementation building the same result: what the proxy, the stub, the
// encoding and the runtime's routing cost when no socket is involved.

#include <benchmark/benchmark.h>
#include <vorn/testing.h>
#include <zeb/zeb.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bench_service.h"
#include "support/value_floor.h"
#include "support/workload.h"

namespace zeb_bench {
namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;

std::shared_ptr<BenchZebServer> g_server;

void Check(const std::vector<SettingItem>& items, size_t expected) {
  if (items.size() != expected) throw std::runtime_error("getSetting answered the wrong items");
}

void RunCalls(benchmark::State& state, ISettings& settings, int keys_count) {
  const SettingKeys keys = MakeSettingKeys(keys_count);
  try {
    if (settings.getSetting(keys) != ExpectedItems(keys_count)) {
      throw std::runtime_error("getSetting answered something else than the stored items");
    }
    for (auto _ : state) {
      std::vector<SettingItem> items = settings.getSetting(keys);
      benchmark::DoNotOptimize(items.data());
      Check(items, static_cast<size_t>(keys_count));
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations());
}

void RunDirect(benchmark::State& state, int keys_count) {
  // Through an interface pointer the compiler must assume changed, so that
  // the call stays virtual (the class is final and could be devirtualised).
  ISettings* settings = g_server->settings().get();
  benchmark::DoNotOptimize(settings);
  RunCalls(state, *settings, keys_count);
}

void RunInProcess(benchmark::State& state, int keys_count) {
  std::shared_ptr<ISettings> settings;
  try {
    std::shared_ptr<IZebServer> root = IZebServer::Connect();
    if (!root) throw std::runtime_error("Connect answered no server");
    settings = root->getSettingsServer("bench");
    if (!settings) throw std::runtime_error("getSettingsServer answered nothing");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  RunCalls(state, *settings, keys_count);
}

// The direct call with the rest of what an in-process call does to values:
// the result written out in place and the caller's copy of it built by the
// module's decoder (value_floor.h). Between it and the in-process call lies
// only the runtime: proxy, routing, stub, streams.
void RunFloor(benchmark::State& state, int keys_count) {
  const auto call = GetFloorCaller(nullptr, g_server->settings(), MakeSettingKeys(keys_count));
  try {
    for (auto _ : state) call();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectCallSmall(benchmark::State& state) { RunDirect(state, kSmallKeys); }
void BM_InProcessSmall(benchmark::State& state) { RunInProcess(state, kSmallKeys); }
void BM_DirectCallMedium(benchmark::State& state) { RunDirect(state, kMediumKeys); }
void BM_FloorCallSmall(benchmark::State& state) { RunFloor(state, kSmallKeys); }
void BM_FloorCallMedium(benchmark::State& state) { RunFloor(state, kMediumKeys); }
void BM_InProcessMedium(benchmark::State& state) { RunInProcess(state, kMediumKeys); }

BENCHMARK(BM_DirectCallSmall);
BENCHMARK(BM_InProcessSmall);
BENCHMARK(BM_DirectCallMedium);
BENCHMARK(BM_InProcessMedium);
BENCHMARK(BM_FloorCallSmall);
BENCHMARK(BM_FloorCallMedium);

}  // namespace
}  // namespace zeb_bench

int main(int argc, char** argv) {
  using namespace zeb_bench;
  // Client and server in this one process, and no socket: a registration
  // here must not take over the name that a real server may be using.
  brel::shelf::vorn::SetTransportForTesting(brel::shelf::vorn::TransportKind::kInProcess);
  try {
    g_server = std::make_shared<BenchZebServer>();
    BenchZebServer::Publish(g_server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "inprocess_benchmark: %s\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  BenchZebServer::Withdraw();
  return 0;
}
