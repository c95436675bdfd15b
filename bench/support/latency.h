#ifndef ZEB_BENCH_LATENCY_H
#define ZEB_BENCH_LATENCY_H

// Per-call latencies, for medians and tails: Google Benchmark itself reports
// only the mean time of an iteration.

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

 private:
  std::vector<Clock::rep> samples_;
};

}  // namespace zeb_bench

#endif  // ZEB_BENCH_LATENCY_H
