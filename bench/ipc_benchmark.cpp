// Cross-process calls beside the raw Unix-socket ping-pong of the same bytes.
//
// The binary starts the bench server itself, in a private runtime directory,
// unless ZEB_BENCH_EXTERNAL_SERVER=1 says that one is already serving (then
// VORN_RUNTIME_DIR must name its directory).
//
//   --probe=raw --probe_calls=N   make N small raw calls and exit (for
//                                 counting syscalls under strace)

#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/concurrent_calls.h"
#include "support/latency.h"
#include "support/raw_pingpong.h"
#include "support/server_process.h"
#include "support/workload.h"

namespace zeb_bench {
namespace {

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

BENCHMARK(BM_RawSocketSmall)->UseRealTime();
BENCHMARK(BM_RawSocketMedium)->UseRealTime();
BENCHMARK(BM_RawSocketBulk)->UseRealTime();
BENCHMARK(BM_RawSocketConcurrentMedium)->UseRealTime();

// Small calls only, for counting what they cost in syscalls.
int RunProbe(const std::string& kind, long calls) {
  try {
    if (kind == "raw") {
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
      server = ServerProcess::Start(ZEB_BENCH_SERVER_PATH, {"--raw", g_raw_socket},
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
