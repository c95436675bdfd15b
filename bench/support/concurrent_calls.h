#ifndef ZEB_BENCH_CONCURRENT_CALLS_H
#define ZEB_BENCH_CONCURRENT_CALLS_H

// Drives calls from several threads at once, each on its own connection.
//
// Every benchmark iteration is one round: each worker makes kCallsPerRound
// calls, and the iteration ends when the last worker is done. So the iteration
// time is the wall time of threads x kCallsPerRound calls, items_per_second is
// the aggregate call rate, and every call's latency is recorded for p50/p99.

#include <benchmark/benchmark.h>

#include <functional>

namespace zeb_bench {

// Calls per worker and round: enough that starting and joining a round (a
// wake-up per worker) stays a few percent of it.
constexpr int kCallsPerRound = 200;

// make_caller(i) runs on worker i's own thread before the first round and
// returns the call that worker repeats (it typically opens the worker's
// connection). A throw from make_caller or from a call ends the benchmark
// with that error.
using CallerFactory = std::function<std::function<void()>(int worker)>;
void RunConcurrentCalls(benchmark::State& state, int threads, const CallerFactory& make_caller);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_CONCURRENT_CALLS_H
