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

// The hand-off between the benchmark thread and the workers.
struct Rounds {
  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable done;
  long generation = 0;  // bumped to start a round
  bool stop = false;
  int ready = 0;     // workers that finished setup
  int finished = 0;  // workers done with the current round
  std::string error;
};

}  // namespace

void RunConcurrentCalls(benchmark::State& state, int threads, const CallerFactory& make_caller) {
  Rounds rounds;
  std::vector<LatencyRecorder> latencies(threads);
  const size_t expected = static_cast<size_t>(state.max_iterations) * kCallsPerRound;
  for (auto& recorder : latencies) recorder.Reserve(expected);

  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      std::function<void()> call;
      try {
        call = make_caller(i);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(rounds.mutex);
        rounds.error = e.what();
      }
      long seen = 0;
      std::unique_lock<std::mutex> lock(rounds.mutex);
      ++rounds.ready;
      rounds.done.notify_all();
      for (;;) {
        rounds.start.wait(lock, [&] { return rounds.stop || rounds.generation != seen; });
        if (rounds.stop) return;
        seen = rounds.generation;
        const bool usable = static_cast<bool>(call) && rounds.error.empty();
        lock.unlock();
        std::string failure;
        if (usable) {
          try {
            for (int c = 0; c < kCallsPerRound; ++c) {
              const auto begin = Clock::now();
              call();
              latencies[i].Add(Clock::now() - begin);
            }
          } catch (const std::exception& e) {
            failure = e.what();
          }
        }
        lock.lock();
        if (!failure.empty() && rounds.error.empty()) rounds.error = failure;
        ++rounds.finished;
        rounds.done.notify_all();
      }
    });
  }

  {
    std::unique_lock<std::mutex> lock(rounds.mutex);
    rounds.done.wait(lock, [&] { return rounds.ready == threads; });
  }
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(rounds.mutex);
    if (!rounds.error.empty()) {
      state.SkipWithError(rounds.error.c_str());
      break;
    }
    rounds.finished = 0;
    ++rounds.generation;
    rounds.start.notify_all();
    rounds.done.wait(lock, [&] { return rounds.finished == threads; });
  }
  std::string error;
  {
    std::lock_guard<std::mutex> lock(rounds.mutex);
    rounds.stop = true;
    error = rounds.error;
  }
  rounds.start.notify_all();
  for (auto& worker : workers) worker.join();

  if (!error.empty()) {
    if (!state.error_occurred()) state.SkipWithError(error.c_str());
    return;
  }
  LatencyRecorder all;
  for (auto& recorder : latencies) all.Merge(recorder);
  all.ReportTo(state);
  state.SetItemsProcessed(state.iterations() * threads * kCallsPerRound);
  state.counters["threads"] = threads;
}

}  // namespace zeb_bench
