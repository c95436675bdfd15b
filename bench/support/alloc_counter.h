#ifndef ZEB_BENCH_ALLOC_COUNTER_H
#define ZEB_BENCH_ALLOC_COUNTER_H

// Counts the heap allocations of this process (every form of operator new,
// which the bench binaries replace; plain malloc is not seen).
//
// Counting is off by default and costs one relaxed load per allocation then;
// while on, every allocation of every thread adds to one shared counter, so
// turn it on only around single-threaded measurements.

#include <cstdint>

namespace zeb_bench {

// Zeroes the counters and starts counting.
void StartCountingAllocations();
// Stops counting; the counters keep their values.
void StopCountingAllocations();
// Allocations (and bytes asked for) since the last start.
uint64_t CountedAllocations();
uint64_t CountedAllocationBytes();

}  // namespace zeb_bench

#endif  // ZEB_BENCH_ALLOC_COUNTER_H
