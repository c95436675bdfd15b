// 64 client connections at once, half of them threads of this process and half
// in client processes, each making mixed calls with keys of its own: every
// reply must match its request, and afterwards the server holds only the
// roots of the connections still open (none once they are closed), with its
// memory back near where it started.
//
// Long runs: ZEB_LOAD_ROUNDS rounds per connection (default 300; a round is 3
// calls, and every 16th round one more).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "rix/rix_testing.h"
#include "servers/load_worker.h"

namespace zeb_hardening {
namespace {

constexpr int kThreadConnections = 32;
constexpr int kProcesses = 4;
constexpr int kConnectionsPerProcess = 8;
constexpr int kConnections = kThreadConnections + kProcesses * kConnectionsPerProcess;
static_assert(kConnections == 64, "the load is 64 connections");

using LoadTest = HostileServerTest;

// Holds threads until the test lets them go.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitForArrivals(int n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST_F(LoadTest, SixtyFourConnectionsGetTheirOwnAnswersAndLeaveNothingBehind) {
  const long rounds = EnvCount("ZEB_LOAD_ROUNDS", 300);
  rix::ScopedRecorderForTesting reports;
  StatsProbe stats;
  ASSERT_TRUE(stats.ok());
  auto before = stats.Read();
  const long rss_before = ResidentKbOf(server_->pid());
  const long fds_before = OpenDescriptorsOf(server_->pid());

  const auto start = Clock::now();
  std::vector<zeb_test::ChildProcess> processes;
  for (int p = 0; p < kProcesses; ++p) {
    zeb_test::ChildOptions options;
    options.argv = {TestBinary("hostile_test_client"), "load",
                    std::to_string(kConnectionsPerProcess), std::to_string(rounds),
                    "p" + std::to_string(p)};
    options.env = {{"VORN_RUNTIME_DIR", dir()}};
    options.stdout_path = dir() + "/load-" + std::to_string(p) + ".out";
    processes.emplace_back(options);
  }
  Gate gate;
  std::vector<LoadResult> results(kThreadConnections);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadConnections; ++t) {
    threads.emplace_back([&, t] {
      auto root = zeb::IZebServer::Connect();
      results[t] = RunLoadCalls(root, "t" + std::to_string(t), rounds);
      gate.Arrive();  // the domain is dropped; the root (its connection) is not
    });
  }
  long process_calls = 0;
  for (int p = 0; p < kProcesses; ++p) {
    const int status = processes[p].Wait();
    const std::string out = zeb_test::ReadFileForTest(dir() + "/load-" + std::to_string(p) + ".out");
    EXPECT_EQ(zeb_test::ChildProcess::DescribeStatus(status), "exited with 0") << out;
    long calls = 0, mismatches = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "calls=%ld mismatches=%ld", &calls, &mismatches), 2) << out;
    process_calls += calls;
  }
  ASSERT_TRUE(gate.WaitForArrivals(kThreadConnections, milliseconds(60000)));
  const double seconds = MillisecondsSince(start) / 1000;

  long thread_calls = 0;
  for (const LoadResult& r : results) {
    thread_calls += r.calls;
    EXPECT_EQ(r.mismatches, 0) << r.first_mismatch;
  }
  for (const rix::Record& r : reports.Fatals()) ADD_FAILURE() << "report: " << r.message;

  // The processes are gone; the threads' connections are open with nothing
  // but their roots (the root object and the root query's reference).
  EXPECT_GE(stats.WaitForStubs(before["stubs"] + 2 * kThreadConnections, milliseconds(2000)), 0)
      << "stubs: " << stats.Stubs() << ", expected "
      << before["stubs"] + 2 * kThreadConnections;
  auto during = stats.Read();
  gate.Open();
  for (std::thread& t : threads) t.join();
  EXPECT_GE(stats.WaitForStubs(before["stubs"], milliseconds(2000)), 0)
      << "stubs: " << stats.Stubs() << ", before: " << before["stubs"];

  EXPECT_TRUE(zeb_test::WaitUntil(
      [&] { return OpenDescriptorsOf(server_->pid()) == fds_before; }, milliseconds(2000)))
      << "descriptors: " << OpenDescriptorsOf(server_->pid()) << ", before: " << fds_before;
  auto after = stats.Read();
  const long rss_after = ResidentKbOf(server_->pid());
  // Every domain died with its last stub, so the heap is back but for what
  // the allocator and the runtime keep for reuse.
  EXPECT_LT(after["heap"] - before["heap"], 256 * 1024)
      << "heap " << before["heap"] << " -> " << after["heap"];
  // Resident memory also holds the stacks of the connection threads, which
  // the C library keeps cached for new threads.
  if (kResidentSizeIsMeaningful) {
    EXPECT_LT(rss_after - rss_before, 32 * 1024)
        << "resident KiB " << rss_before << " -> " << rss_after;
  }
  const long total = thread_calls + process_calls;
  std::printf("[ figures  ] %d connections x %ld rounds: %ld calls in %.2f s = %.0f calls/s; "
              "server heap %lld -> peak %lld -> %lld B, rss %ld -> %ld KiB; stubs %lld -> %lld "
              "(roots held) -> %lld\n",
              kConnections, rounds, total, seconds, total / seconds, before["heap"],
              during["heap_peak"], after["heap"], rss_before, rss_after, before["stubs"],
              during["stubs"], after["stubs"]);
}

}  // namespace
}  // namespace zeb_hardening
