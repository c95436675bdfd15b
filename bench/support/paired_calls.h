#ifndef ZEB_BENCH_PAIRED_CALLS_H
#define ZEB_BENCH_PAIRED_CALLS_H

// A call and its baseline, measured side by side on one thread.
//
// Every benchmark iteration makes one block of baseline calls and one block of
// our calls (which comes first alternates), each call timed. On a shared
// machine the cost of a wake-up drifts by a factor of two within seconds;
// blocks of a millisecond or two make both sides see the same drift, so that
// it cancels in the ratio. A block is long enough for each side to run in its
// own steady state (caches, sleeping pattern) as it would alone.
//
// Counters: ours_p50_us, ours_p99_us, baseline_p50_us, baseline_p99_us.

#include <benchmark/benchmark.h>

#include <functional>

namespace zeb_bench {

void RunPairedCalls(benchmark::State& state, int block_calls, const std::function<void()>& ours,
                    const std::function<void()>& baseline);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_PAIRED_CALLS_H
