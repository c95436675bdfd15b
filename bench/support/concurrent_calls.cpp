/*
 * Drives a pool of workers through timed phases, in which all of them repeat the call of one side
 * at the same time. The benchmark thread publishes a phase by changing the shared Phases under its
 * mutex, then sleeps until every worker has reported back. Workers make their calls with the mutex
 * released and write latencies to their own recorders, which are merged only after the threads are
 * joined. The first error is kept in Phases and ends the run.
 */
#include "support/concurrent_calls.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/latency.h"

namespace zeb_bench {

namespace {

constexpr int kOurs = 0;
constexpr int kBaseline = 1;
constexpr int kSides = 2;

// The hand-off between the benchmark thread and the workers.
struct Phases {
  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable done;
  // Each worker compares this with the last value it saw, so one that reaches its wait late still
  // notices the new phase, and a spurious wake-up does not run a phase twice.
  long generation = 0;  // bumped to start a phase
  int side = kOurs;     // whose calls the current phase makes
  bool stop = false;
  int ready = 0;     // workers that finished setup
  int finished = 0;  // workers done with the current phase
  std::string error;
};

struct Worker {
  std::function<void()> calls[kSides];
  LatencyRecorder latencies[kSides];
};

// The caller must hold phases.mutex. Only the first error is kept, as later ones are often its
// consequences.
void SetError(Phases& phases, const std::string& error) {
  if (phases.error.empty()) phases.error = error;
}

void WorkerLoop(Phases& phases, Worker& worker, int index, const CallerFactory& make_ours,
                const CallerFactory& make_baseline) {
  std::string failure;
  try {
    worker.calls[kOurs] = make_ours(index);
    worker.calls[kBaseline] = make_baseline(index);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  long seen = 0;
  std::unique_lock<std::mutex> lock(phases.mutex);
  if (!failure.empty()) SetError(phases, failure);
  // Counted even when setup failed, since the benchmark thread waits for all workers; it finds the
  // error before it starts a phase.
  ++phases.ready;
  phases.done.notify_all();
  for (;;) {
    phases.start.wait(lock, [&] { return phases.stop || phases.generation != seen; });
    if (phases.stop) return;
    seen = phases.generation;
    const int side = phases.side;
    // A worker that cannot call, or that sees an earlier error, makes no calls but still reports
    // itself finished below; otherwise the phase would never end.
    const bool usable = static_cast<bool>(worker.calls[side]) && phases.error.empty();
    lock.unlock();
    failure.clear();
    if (usable) {
      try {
        for (int c = 0; c < kCallsPerPhase; ++c) {
          const auto begin = Clock::now();
          worker.calls[side]();
          worker.latencies[side].Add(Clock::now() - begin);
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    lock.lock();
    if (!failure.empty()) SetError(phases, failure);
    ++phases.finished;
    phases.done.notify_all();
  }
}

}  // namespace

void RunConcurrentCalls(benchmark::State& state, int threads, const CallerFactory& make_ours,
                        const CallerFactory& make_baseline) {
  Phases phases;
  // Sized once and never resized, because the threads hold references to its elements.
  std::vector<Worker> workers(threads);
  const size_t expected = static_cast<size_t>(state.max_iterations) * kCallsPerPhase;
  for (auto& worker : workers) {
    for (auto& recorder : worker.latencies) recorder.Reserve(expected);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back(WorkerLoop, std::ref(phases), std::ref(workers[i]), i, std::cref(make_ours),
                      std::cref(make_baseline));
  }
  {
    std::unique_lock<std::mutex> lock(phases.mutex);
    phases.done.wait(lock, [&] { return phases.ready == threads; });
  }

  Clock::duration busy[kSides] = {};
  int first = kBaseline;
  for (auto _ : state) {
    // 1 - first gives the other side because the sides are 0 and 1. The order is baseline, ours in
    // the first iteration, then ours, baseline in the next.
    for (int side : {first, 1 - first}) {
      std::unique_lock<std::mutex> lock(phases.mutex);
      // Leaves only the inner loop and releases this lock, so the check below can take the mutex
      // again and report the error.
      if (!phases.error.empty()) break;
      const auto begin = Clock::now();
      phases.side = side;
      phases.finished = 0;
      ++phases.generation;
      phases.start.notify_all();
      phases.done.wait(lock, [&] { return phases.finished == threads; });
      busy[side] += Clock::now() - begin;
    }
    first = 1 - first;
    std::lock_guard<std::mutex> lock(phases.mutex);
    if (!phases.error.empty()) {
      // SkipWithError does not leave the loop by itself, hence the break. The workers are still
      // stopped and joined below, which they must be before the locals they refer to go away.
      state.SkipWithError(phases.error.c_str());
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(phases.mutex);
    phases.stop = true;
  }
  phases.start.notify_all();
  for (auto& thread : pool) thread.join();
  if (state.error_occurred()) return;

  const char* names[kSides] = {"ours", "baseline"};
  for (int side = 0; side < kSides; ++side) {
    LatencyRecorder all;
    for (auto& worker : workers) all.Merge(worker.latencies[side]);
    // Wall time of the phases, not the sum of the call times: 4 threads over 50 iterations make 4
    // * 50 * 100 = 20000 calls, and if their phases took 2 s the rate is 10000 per second.
    const double seconds = std::chrono::duration<double>(busy[side]).count();
    const double calls = static_cast<double>(all.size());
    const std::string name = names[side];
    state.counters[name + "_p50_us"] = all.PercentileMicros(0.50);
    state.counters[name + "_p99_us"] = all.PercentileMicros(0.99);
    state.counters[name + "_calls_per_s"] = seconds > 0 ? calls / seconds : 0.0;
  }
  state.counters["threads"] = threads;
  state.SetItemsProcessed(state.iterations() * kSides * threads * kCallsPerPhase);
}

}  // namespace zeb_bench
