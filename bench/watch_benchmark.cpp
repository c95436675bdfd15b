// Watches on the real daemon: how long a change takes from the set that
// commits it to the watcher's callback while 1,000 other watches are parked,
// and what those parked watches cost a set (the same sets, in alternating
// phases with none and with 1,000 parked); and the same time for one of
// 10,000 watches over 1,000 domains that share one connection and thread.
//
// The daemon runs on a throw-away in-memory store, so that the figures are
// the service's and not the disk's (a set on disk waits for its fsync).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/latency.h"
#include "support/server_process.h"
#include "zeb/zebx.h"

#ifndef ZEB_SETTINGSD_PATH
#error "ZEB_SETTINGSD_PATH names the daemon to run"
#endif

namespace {

namespace zebx = brel::iface::zebx;
using brel::iface::zeb::SettingItem;
using zeb_bench::Clock;

constexpr int kParked = 1000;
constexpr int kRounds = 3;            // phases without and with parked watches, alternating
constexpr int kSetsPerPhase = 1000;
constexpr int kProbesPerRound = 300;

// The daemon as a child process on its own runtime dir.
class Daemon {
 public:
  Daemon() {
    ::setenv("VORN_RUNTIME_DIR", (dir_.path() + "/run").c_str(), 1);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const std::string log = dir_.path() + "/daemon.err";
      if (std::freopen(log.c_str(), "w", stderr) == nullptr) ::_exit(127);
      ::execl(ZEB_SETTINGSD_PATH, ZEB_SETTINGSD_PATH, "--db", ":memory:", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      zebx::Result<zebx::Session> session = zebx::Connect();
      if (session && session->extended) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("zeb-settingsd did not start (see " + dir_.path() + "/daemon.err)");
  }
  ~Daemon() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  zeb_bench::TemporaryDirectory dir_;
  pid_t pid_ = -1;
};

std::shared_ptr<zebx::IDomain> Open(const std::string& name) {
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session || !session->extended) throw std::runtime_error("cannot connect");
  zebx::Result<std::shared_ptr<zebx::IDomain>> domain = session->extended->openDomain(name);
  if (!domain) throw std::runtime_error(domain.error());
  return *domain;
}

// kParked watches on keys of their own that no timed set touches, each a
// plain call on its own connection, parked in the daemon until Release.
class ParkedWatches {
 public:
  ParkedWatches(const std::string& domain, zebx::RevisionMark after) {
    threads_.reserve(kParked);
    for (int i = 0; i < kParked; ++i) {
      threads_.emplace_back([this, domain, after, i] {
        std::shared_ptr<zebx::IDomain> d = Open(domain);
        zebx::WatchRequest request;
        request.after = after;
        request.filter = zebx::WatchFilter::Keys({"parked." + std::to_string(i), "release"});
        request.hold_ms = 60000;
        ++ready_;
        const zebx::Result<zebx::WatchBatch> batch = d->watch(request);
        if (!batch || batch->kind != zebx::WatchBatch::Kind::kChanges) ++failed_;
      });
    }
    while (ready_ < kParked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Time for the last calls to reach the daemon and park.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // One set wakes them all.
  void Release(zebx::IDomain& domain) {
    const zebx::Result<zebx::Revision> released =
        domain.write({SettingItem("release", std::to_string(++releases_))});
    // Without the release the watches end when their hold does.
    for (std::thread& t : threads_) t.join();
    if (!released) throw std::runtime_error("the releasing write failed: " + released.error());
    if (failed_ > 0) throw std::runtime_error("a parked watch failed");
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> ready_{0};
  std::atomic<int> failed_{0};
  static inline int releases_ = 0;
};

void BM_WatchWith1000Parked(benchmark::State& state) {
  Daemon daemon;
  std::shared_ptr<zebx::IDomain> domain = Open("bench");
  zebx::Result<zebx::Session> session = zebx::Connect();

  // The probe: a watch helper on one key; its callback stamps the arrival.
  std::mutex mutex;
  std::condition_variable arrived;
  std::string last_value;
  Clock::time_point last_at;
  zebx::Watch::Options options;
  options.domain = "bench";
  options.filter = zebx::WatchFilter::Keys({"probe"});
  zebx::Result<std::unique_ptr<zebx::Watch>> probe =
      zebx::Watch::Start(options, [&](const zebx::WatchEvent& e) {
        if (e.kind != zebx::WatchEvent::Kind::kSet) return;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        last_value = e.value;
        last_at = now;
        arrived.notify_all();
      });
  if (!probe) {
    state.SkipWithError(probe.error().c_str());
    return;
  }

  zeb_bench::LatencyRecorder set_none, set_parked, watch;
  set_none.Reserve(kRounds * kSetsPerPhase);
  set_parked.Reserve(kRounds * kSetsPerPhase);
  watch.Reserve(kRounds * kProbesPerRound);
  int probe_number = 0;
  auto time_sets = [&](zeb_bench::LatencyRecorder& into) {
    for (int i = 0; i < kSetsPerPhase; ++i) {
      const Clock::time_point t0 = Clock::now();
      if (!domain->write({SettingItem("timed", std::to_string(i))})) throw std::runtime_error("set");
      into.Add(Clock::now() - t0);
    }
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      time_sets(set_none);
      ParkedWatches parked("bench", *session->extended->revision());
      time_sets(set_parked);
      for (int i = 0; i < kProbesPerRound; ++i) {
        const std::string value = std::to_string(++probe_number);
        const Clock::time_point t0 = Clock::now();
        if (!domain->write({SettingItem("probe", value)})) throw std::runtime_error("probe set");
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return last_value == value; })) {
          state.SkipWithError("a change never reached the watch");
          return;
        }
        watch.Add(last_at - t0);
      }
      parked.Release(*domain);
    }
  }
  state.counters["set_none_p50_us"] = set_none.PercentileMicros(0.5);
  state.counters["set_parked_p50_us"] = set_parked.PercentileMicros(0.5);
  state.counters["set_none_p99_us"] = set_none.PercentileMicros(0.99);
  state.counters["set_parked_p99_us"] = set_parked.PercentileMicros(0.99);
  state.counters["watch_p50_us"] = watch.PercentileMicros(0.5);
  state.counters["watch_p99_us"] = watch.PercentileMicros(0.99);
}
BENCHMARK(BM_WatchWith1000Parked)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 watches over 1,000 domains (ten keys of each, a watch each) in this
// process, through one Watch helper: one connection and one thread of its
// own beside this one, which commits. The time from the start of a set of a
// watched key (on a connection of the writer's) to the helper's callback.
constexpr int kSetDomains = 1000;
constexpr int kSetKeysPerDomain = 10;
constexpr int kSetWarmProbes = 200;
constexpr int kSetProbes = 3000;

size_t ThreadsOfThisProcess() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

void BM_WatchSet10000Over1000Domains(benchmark::State& state) {
  Daemon daemon;
  zebx::Result<zebx::Session> writer = zebx::Connect();
  if (!writer || !writer->extended) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<std::shared_ptr<zebx::IDomain>> domains;
  std::vector<zebx::Watch::Options> watches;
  for (int d = 0; d < kSetDomains; ++d) {
    const std::string name = "domain." + std::to_string(d);
    domains.push_back(*writer->extended->openDomain(name));
    for (int k = 0; k < kSetKeysPerDomain; ++k) {
      zebx::Watch::Options options;
      options.domain = name;
      options.filter = zebx::WatchFilter::Keys({"key." + std::to_string(k)});
      watches.push_back(std::move(options));
    }
  }

  std::mutex mutex;
  std::condition_variable arrived;
  size_t last_watch = 0;
  std::string last_value;
  Clock::time_point last_at;
  const Clock::time_point start = Clock::now();
  zebx::Result<std::unique_ptr<zebx::Watch>> watch = zebx::Watch::StartMany(
      watches, [&](size_t index, const zebx::WatchEvent& e) {
        if (e.kind != zebx::WatchEvent::Kind::kSet) return;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        last_watch = index;
        last_value = e.value;
        last_at = now;
        arrived.notify_all();
      });
  const double start_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!watch) {
    state.SkipWithError(watch.error().c_str());
    return;
  }
  const size_t threads = ThreadsOfThisProcess();

  zeb_bench::LatencyRecorder latency;
  latency.Reserve(kSetProbes);
  for (auto _ : state) {
    for (int p = 0; p < kSetWarmProbes + kSetProbes; ++p) {
      // Spread over every domain and key: watch d * 10 + k.
      const int d = (p * 7) % kSetDomains;
      const int k = p % kSetKeysPerDomain;
      const size_t expected = static_cast<size_t>(d * kSetKeysPerDomain + k);
      const std::string value = std::to_string(p);
      const Clock::time_point t0 = Clock::now();
      if (!domains[d]->write({SettingItem("key." + std::to_string(k), value)})) {
        state.SkipWithError("a set failed");
        return;
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] {
            return last_value == value && last_watch == expected;
          })) {
        state.SkipWithError("a change never reached its watch");
        return;
      }
      if (p >= kSetWarmProbes) latency.Add(last_at - t0);
    }
  }
  state.counters["watches"] = static_cast<double>(watches.size());
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["start_ms"] = start_ms;
  state.counters["watch_p50_us"] = latency.PercentileMicros(0.5);
  state.counters["watch_p99_us"] = latency.PercentileMicros(0.99);
}
BENCHMARK(BM_WatchSet10000Over1000Domains)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
