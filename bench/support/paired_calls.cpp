/*
 * Times two callables in alternating blocks on the calling thread and reports the median and 99th
 * percentile of each. RunBlock adds one latency per call to the recorder of its side, and the
 * percentiles are taken once the benchmark loop is over, so sorting work stays out of the timing.
 */
#include "support/paired_calls.h"

#include "support/latency.h"

namespace zeb_bench {

namespace {
void RunBlock(int calls, const std::function<void()>& call, LatencyRecorder& latencies) {
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call();
    latencies.Add(Clock::now() - start);
  }
}
}  // namespace

void RunPairedCalls(benchmark::State& state, int block_calls, const std::function<void()>& ours,
                    const std::function<void()>& baseline) {
  LatencyRecorder ours_latencies;
  LatencyRecorder baseline_latencies;
  // One sample per call: 1000 iterations of 20-call blocks reserve 20000 for each side.
  const size_t expected = static_cast<size_t>(state.max_iterations) * block_calls;
  ours_latencies.Reserve(expected);
  baseline_latencies.Reserve(expected);
  bool ours_first = false;
  for (auto _ : state) {
    if (ours_first) {
      RunBlock(block_calls, ours, ours_latencies);
      RunBlock(block_calls, baseline, baseline_latencies);
    } else {
      RunBlock(block_calls, baseline, baseline_latencies);
      RunBlock(block_calls, ours, ours_latencies);
    }
    ours_first = !ours_first;
  }
  state.counters["ours_p50_us"] = ours_latencies.PercentileMicros(0.50);
  state.counters["ours_p99_us"] = ours_latencies.PercentileMicros(0.99);
  state.counters["baseline_p50_us"] = baseline_latencies.PercentileMicros(0.50);
  state.counters["baseline_p99_us"] = baseline_latencies.PercentileMicros(0.99);
  state.SetItemsProcessed(state.iterations() * 2 * block_calls);
}

}  // namespace zeb_bench
