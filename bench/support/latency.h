#ifndef ZEB_BENCH_LATENCY_H
#define ZEB_BENCH_LATENCY_H

// Per-call latencies, for medians and tails: Google Benchmark itself reports
// only the mean time of an iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace zeb_bench {

using Clock = std::chrono::steady_clock;

class LatencyRecorder {
 public:
  // Room for n samples, so that recording allocates nothing inside the timed
  // loop (the allocation counts stay the call's own).
  void Reserve(size_t n);
  void Add(Clock::duration d) { samples_.push_back(d.count()); }
  void Merge(const LatencyRecorder& other);
  size_t size() const { return samples_.size(); }

  // The nearest-rank percentile (0 < q <= 1) in microseconds; 0 without
  // samples. Reorders the samples.
  double PercentileMicros(double q);

  // Sets the counters p50_us and p99_us.
  void ReportTo(benchmark::State& state);

 private:
  std::vector<Clock::rep> samples_;
};

// Times every call of the benchmark loop, reports p50_us / p99_us and counts
// one item per call (so items_per_second is calls per second).
template <typename Call>
void RunTimedCalls(benchmark::State& state, Call&& call) {
  LatencyRecorder latencies;
  latencies.Reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    call();
    latencies.Add(Clock::now() - start);
  }
  latencies.ReportTo(state);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace zeb_bench

#endif  // ZEB_BENCH_LATENCY_H
