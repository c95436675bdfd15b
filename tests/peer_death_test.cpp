// Peers that die: a server killed while calls are pending, clients killed
// while they hold references, and references acquired, released and sent
// again from many threads at once. Counts, descriptors and memory must come
// back to where they started.
//
// Long runs: ZEB_KILL_CYCLES (client kill cycles, default 200) and
// ZEB_RANDOM_OPS (operations per thread of the randomised test, default 1500).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "rix/rix_testing.h"

namespace zeb_hardening {
namespace {

// The bound on how long a peer's death may go unnoticed. A death is seen
// from the socket's hang-up, not from a timer, so it is far below the next
// mechanism that could end these waits (the 5 s hello deadline, the call
// timeout); the bound leaves room for a loaded machine and the sanitizers,
// while bench/ holds the figure itself to its target.
constexpr double kNoticeMs = 1000;
// A call still pending when its server dies: far longer than any test runs.
const std::string kPendingKey = "sleep:30000";
const std::string kLostGetSetting =
    "The connection was lost unexpectedly during method call but 'Settings.getSetting' has a "
    "return value or out params!";

using PeerDeathTest = HostileServerTest;

TEST_F(PeerDeathTest, PendingCallsReturnAtOnceWhenTheServerIsKilledAndARestartIsReachable) {
  rix::ScopedRecorderForTesting reports;
  // Three connections, two callers each: one waits in its call, the other for
  // the connection it shares.
  constexpr int kConnections = 3;
  constexpr int kCallersPerConnection = 2;
  std::vector<std::shared_ptr<zeb::IZebServer>> roots;
  std::vector<std::shared_ptr<zeb::ISettings>> domains;
  for (int i = 0; i < kConnections; ++i) {
    roots.push_back(zeb::IZebServer::Connect());
    ASSERT_TRUE(roots.back());
    domains.push_back(roots.back()->getSettingsServer("pending"));
    ASSERT_TRUE(domains.back());
  }
  std::vector<Clock::time_point> returned(kConnections * kCallersPerConnection);
  std::vector<size_t> answers(returned.size(), 1);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < returned.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = domains[i % kConnections]->getSetting(zeb::SettingKeys{kPendingKey}).size();
      returned[i] = Clock::now();
    });
  }
  {
    // Every connection's first call is in the server (callers of one
    // connection take turns), asleep; the probe goes before the kill, so that
    // its own connection's loss is no report of a lost call.
    StatsProbe stats;
    EXPECT_TRUE(stats.ok() && zeb_test::WaitUntil(
                                  [&] { return stats.Read()["sleeping"] == kConnections; },
                                  kStartTimeout))
        << (stats.ok() ? stats.Read()["sleeping"] : -1) << " calls asleep in the server";
  }
  const auto killed = Clock::now();
  server_->Kill();
  for (std::thread& t : callers) t.join();

  double slowest = 0;
  for (size_t i = 0; i < returned.size(); ++i) {
    const double ms = std::chrono::duration<double, std::milli>(returned[i] - killed).count();
    slowest = std::max(slowest, ms);
    EXPECT_LE(ms, kNoticeMs) << "caller " << i << " returned " << ms << " ms after the kill";
    EXPECT_EQ(answers[i], 0u) << "caller " << i;
  }
  size_t lost_reports = 0;
  for (const rix::Record& r : reports.Fatals()) lost_reports += r.message == kLostGetSetting;
  EXPECT_EQ(lost_reports, returned.size());

  // A restarted server is there for the very next Connect.
  server_->Start();
  const auto restart = Clock::now();
  auto root = zeb::IZebServer::Connect();
  ASSERT_TRUE(root) << "the first Connect after the restart failed";
  auto domain = root->getSettingsServer("after-restart");
  ASSERT_TRUE(domain);
  domain->setSetting({{"k", "v"}});
  EXPECT_EQ(domain->getSetting(zeb::SettingKeys{"k"}),
            (std::vector<zeb::SettingItem>{{"k", "v"}}));
  std::printf("[ figures  ] %zu pending calls returned at most %.2f ms after the kill; "
              "first call after restart took %.2f ms\n",
              returned.size(), slowest, MillisecondsSince(restart));
}

// Clients that hold references and are SIGKILLed: every time, the server lets
// go of all of them within the bound, and after all the cycles its stubs,
// descriptors and memory are where they started.
TEST_F(PeerDeathTest, KilledClientsLeaveNothingBehindCycleAfterCycle) {
  const long cycles = EnvCount("ZEB_KILL_CYCLES", 200);
  constexpr int kHeld = 5;  // domains each client holds (the first one twice)
  // The client's connection: its root, the root query's reference, the domains.
  constexpr long long kClientStubs = 2 + kHeld;
  StatsProbe stats;
  ASSERT_TRUE(stats.ok());
  auto start = stats.Read();
  const long fds_before = OpenDescriptorsOf(server_->pid());
  const long rss_before = ResidentKbOf(server_->pid());

  double slowest = 0, total = 0;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    const std::string ready = dir() + "/client-ready-" + std::to_string(cycle);
    zeb_test::ChildOptions options;
    options.argv = {TestBinary("hostile_test_client"), "hold", std::to_string(kHeld), ready};
    options.env = {{"VORN_RUNTIME_DIR", dir()}};
    zeb_test::ChildProcess client(options);
    ASSERT_TRUE(client.WaitForFile(ready, kStartTimeout)) << "cycle " << cycle;
    ASSERT_EQ(stats.Stubs(), start["stubs"] + kClientStubs) << "cycle " << cycle;
    const auto killed = Clock::now();
    client.Kill(SIGKILL);
    const bool released = stats.WaitForStubs(start["stubs"], milliseconds(5000)) >= 0;
    const double since_kill = MillisecondsSince(killed);
    ASSERT_TRUE(released) << "cycle " << cycle << ": stubs stayed at " << stats.Stubs();
    slowest = std::max(slowest, since_kill);
    total += since_kill;
    EXPECT_LE(since_kill, kNoticeMs) << "cycle " << cycle;
    client.Wait();
    ::unlink(ready.c_str());
  }

  // Connection threads are reaped by the accepting thread as it notices them.
  EXPECT_TRUE(zeb_test::WaitUntil(
      [&] { return OpenDescriptorsOf(server_->pid()) == fds_before; }, milliseconds(2000)))
      << "descriptors: " << OpenDescriptorsOf(server_->pid()) << ", before: " << fds_before;
  auto end = stats.Read();
  EXPECT_EQ(end["stubs"], start["stubs"]);
  // The heap is counted exactly; what a few thousand cycles may leave is
  // allocator bookkeeping, far below one leaked connection per cycle.
  EXPECT_LT(end["heap"] - start["heap"], 64 * 1024)
      << "heap: " << end["heap"] << ", before: " << start["heap"];
  const long rss_after = ResidentKbOf(server_->pid());
  if (kResidentSizeIsMeaningful) {
    EXPECT_LT(rss_after - rss_before, 4 * 1024) << "resident KiB before " << rss_before;
  }
  std::printf("[ figures  ] %ld kill cycles: release after kill max %.2f ms, mean %.2f ms; "
              "stubs %lld -> %lld, fds %ld -> %ld, heap %lld -> %lld B, rss %ld -> %ld KiB\n",
              cycles, slowest, cycles ? total / cycles : 0.0, start["stubs"], end["stubs"],
              fds_before, OpenDescriptorsOf(server_->pid()), start["heap"], end["heap"],
              rss_before, rss_after);
}

// Eight clients, three threads each, acquiring, calling, sharing and dropping
// proxies of a few shared domains at random, so that releases are in flight
// while the same references are being sent again. Every call must be answered
// right, and once everything is dropped the server holds only the roots.
TEST_F(PeerDeathTest, RandomAcquireReleaseAndResendFromEightClientsBalances) {
  constexpr int kClients = 8;
  constexpr int kThreadsPerClient = 3;
  constexpr int kDomains = 3;
  const long ops = EnvCount("ZEB_RANDOM_OPS", 1500);
  rix::ScopedRecorderForTesting reports;
  StatsProbe stats;
  ASSERT_TRUE(stats.ok());
  const long long stubs_before = stats.Stubs();

  struct Client {
    std::shared_ptr<zeb::IZebServer> root;
    std::mutex mutex;  // guards pool
    std::vector<std::shared_ptr<zeb::ISettings>> pool;  // proxies any thread may take
  };
  std::vector<Client> clients(kClients);
  for (Client& c : clients) {
    c.root = zeb::IZebServer::Connect();
    ASSERT_TRUE(c.root);
  }
  std::atomic<long> wrong{0}, calls{0};
  std::vector<std::thread> threads;
  for (int ci = 0; ci < kClients; ++ci) {
    for (int ti = 0; ti < kThreadsPerClient; ++ti) {
      threads.emplace_back([&, ci, ti] {
        Client& client = clients[ci];
        std::mt19937 random(static_cast<unsigned>(ci * 131 + ti));
        std::vector<std::shared_ptr<zeb::ISettings>> held;
        const std::string me = "c" + std::to_string(ci) + "t" + std::to_string(ti);
        for (long op = 0; op < ops; ++op) {
          switch (random() % 6) {
            case 0:
            case 1: {  // acquire: the server sends a reference it may have sent before
              auto d = client.root->getSettingsServer("shared." +
                                                      std::to_string(random() % kDomains));
              ++calls;
              if (!d) ++wrong;
              else held.push_back(std::move(d));
              break;
            }
            case 2:  // drop one: the last holder's drop sends the release
              if (!held.empty()) held.erase(held.begin() + random() % held.size());
              break;
            case 3: {  // hand one over to another thread of this client
              if (held.empty()) break;
              std::lock_guard<std::mutex> lock(client.mutex);
              client.pool.push_back(held[random() % held.size()]);
              break;
            }
            case 4: {  // take one another thread handed over
              std::lock_guard<std::mutex> lock(client.mutex);
              if (client.pool.empty()) break;
              held.push_back(std::move(client.pool.back()));
              client.pool.pop_back();
              break;
            }
            default: {  // use one: its stub must still be there
              if (held.empty()) break;
              auto& d = held[random() % held.size()];
              const std::string value = std::to_string(op);
              d->setSetting({{me, value}});
              const auto read = d->getSetting(zeb::SettingKeys{me});
              calls += 2;
              if (read != std::vector<zeb::SettingItem>{{me, value}}) ++wrong;
              break;
            }
          }
        }
      });
    }
  }
  for (std::thread& t : threads) t.join();
  for (Client& c : clients) c.pool.clear();
  EXPECT_EQ(wrong.load(), 0);
  for (const rix::Record& r : reports.Fatals()) ADD_FAILURE() << "report: " << r.message;
  // Everything but the roots is released: per connection, its root and the
  // root query's reference remain.
  EXPECT_GE(stats.WaitForStubs(stubs_before + 2 * kClients, milliseconds(2000)), 0)
      << "stubs: " << stats.Stubs() << ", expected " << stubs_before + 2 * kClients;
  for (Client& c : clients) c.root.reset();
  EXPECT_GE(stats.WaitForStubs(stubs_before, milliseconds(2000)), 0)
      << "stubs: " << stats.Stubs() << ", before: " << stubs_before;
  std::printf("[ figures  ] %d clients x %d threads x %ld ops: %ld calls, all balanced\n",
              kClients, kThreadsPerClient, ops, calls.load());
}

}  // namespace
}  // namespace zeb_hardening
