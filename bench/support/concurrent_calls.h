#ifndef ZEB_BENCH_CONCURRENT_CALLS_H
#define ZEB_BENCH_CONCURRENT_CALLS_H

// A call and its baseline made from several threads at once, each thread with
// its own connection for each.
//
// Every benchmark iteration runs two phases, one per side (which comes first
// alternates): in a phase every worker makes kCallsPerPhase calls of that side,
// and the phase ends when the last worker is done. A side's aggregate rate is
// its calls over the wall time of its phases; every call's latency is
// recorded. As with paired calls, alternating phases of a few milliseconds
// makes both sides see the same drift of a shared machine.
//
// Counters: ours_p50_us, ours_p99_us, ours_calls_per_s and the same three for
// baseline_, and threads.

#include <benchmark/benchmark.h>

#include <functional>

namespace zeb_bench {

// Calls per worker and phase: enough that starting and joining a phase (a
// wake-up per worker) stays a few percent of it.
constexpr int kCallsPerPhase = 100;

// A factory runs on worker i's own thread before the first phase and returns
// the call that worker repeats (it typically opens the worker's connection).
// A throw from a factory or from a call ends the benchmark with that error.
using CallerFactory = std::function<std::function<void()>(int worker)>;
void RunConcurrentCalls(benchmark::State& state, int threads, const CallerFactory& make_ours,
                        const CallerFactory& make_baseline);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_CONCURRENT_CALLS_H
