#include "support/latency.h"

#include <algorithm>
#include <cmath>

namespace zeb_bench {

namespace {
// Google Benchmark may announce a huge iteration cap for a first estimate;
// beyond this the vector simply grows.
constexpr size_t kMaxReservedSamples = 1u << 22;
}  // namespace

void LatencyRecorder::Reserve(size_t n) { samples_.reserve(std::min(n, kMaxReservedSamples)); }

void LatencyRecorder::Merge(const LatencyRecorder& other) {
  samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
}

double LatencyRecorder::PercentileMicros(double q) {
  if (samples_.empty()) return 0.0;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples_.size())));
  rank = std::clamp<size_t>(rank, 1, samples_.size());
  std::nth_element(samples_.begin(), samples_.begin() + (rank - 1), samples_.end());
  const Clock::duration d(samples_[rank - 1]);
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace zeb_bench
