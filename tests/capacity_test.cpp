// What floods of connections cost the server and whether honest clients get
// through meanwhile, against the hardening server process: connections that
// said hello and sit idle (threads and memory per connection, a CLI call
// during the flood), connections that never say hello opened as fast as
// possible (a call during the flood), and frames announced large and sent a
// byte at a time (no thread held, other calls unaffected).
//
// CI runs small versions that check the behaviour; scripts/hardening runs the
// full figures (ZEB_CAPACITY_IDLE=10000, ZEB_CAPACITY_FLOOD=10000,
// ZEB_CAPACITY_DRIP_SECONDS=30) and then also holds them to their targets.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "vorn/src/socket/transport_settings.h"

namespace zeb_hardening {
namespace {

// A full run is one that measures at the sizes the targets are stated for.
constexpr long kTargetConnections = 10000;
// Resident memory an idle connection may add to the server.
constexpr double kMaxKiBPerIdleConnection = 4;
// How long a CLI call or an honest call may take during a flood.
constexpr double kMaxCallMsDuringFlood = 100;

long ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// The client side needs a descriptor per connection too.
void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

long DescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

// Milliseconds for one honest client to connect, get a domain and call it.
double HonestCallMs(bool* ok) {
  const auto start = Clock::now();
  auto root = zeb::IZebServer::Connect();
  auto domain = root ? root->getSettingsServer("honest") : nullptr;
  if (domain) domain->setSetting({{"k", "v"}});
  *ok = domain && domain->getSetting(zeb::SettingKeys{"k"}) ==
                      std::vector<zeb::SettingItem>{{"k", "v"}};
  return MillisecondsSince(start);
}

class CapacityTest : public HostileServerTest {
 protected:
  void SetUp() override {
    RaiseOwnDescriptorLimit();
    HostileServerTest::SetUp();
  }
  // Leaves room for the server's own descriptors and ours.
  long Capped(long wanted) const { return std::min(wanted, DescriptorLimit() - 200); }
};

TEST_F(CapacityTest, IdleConnectionsCostNoThreadAndLittleMemory) {
  const long n = Capped(EnvCount("ZEB_CAPACITY_IDLE", 300));
  StatsProbe stats;
  ASSERT_TRUE(stats.ok());
  auto before = stats.Read();  // trims the server's heap first
  const long rss_before = ResidentKbOf(server_->pid());
  const long threads_before = ThreadsOf(server_->pid());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (long i = 0; i < n; ++i) {
    idle.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(idle.back()->Connect(SocketPath())) << i;
    ASSERT_TRUE(idle.back()->Hello()) << i;
  }
  auto during = stats.Read();
  const long rss_during = ResidentKbOf(server_->pid());
  const long threads = ThreadsOf(server_->pid());
  EXPECT_GE(during["fds"] - before["fds"], n);
  EXPECT_LE(threads, static_cast<long>(brel::shelf::vorn::uds::DefaultPoolMaximum()) + 1)
      << "more threads than the pool's maximum (and the main thread)";

  zeb_test::ChildOptions cli;
  cli.argv = {ZEB_SETTINGS_PROGRAM, "--domain", "flood", "get", "k"};
  cli.env = {{"VORN_RUNTIME_DIR", dir()}};
  cli.stdout_path = dir() + "/cli.out";
  cli.stderr_path = dir() + "/cli.err";
  const auto start = Clock::now();
  const zeb_test::ChildOutcome outcome = zeb_test::RunChildToEnd(cli, milliseconds(30000));
  const double cli_ms = MillisecondsSince(start);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.status << outcome.err;

  const double kib_per_connection = static_cast<double>(rss_during - rss_before) / n;
  std::printf("[ figures  ] %ld idle connections: server threads %ld -> %ld, resident %ld -> %ld "
              "KiB (%.2f KiB per connection), heap +%lld B (%.0f B per connection); a CLI get "
              "meanwhile took %.1f ms\n",
              n, threads_before, threads, rss_before, rss_during, kib_per_connection,
              during["heap"] - before["heap"],
              static_cast<double>(during["heap"] - before["heap"]) / n, cli_ms);
  if (n >= kTargetConnections && kResidentSizeIsMeaningful) {
    EXPECT_LE(kib_per_connection, kMaxKiBPerIdleConnection);
    EXPECT_LT(cli_ms, kMaxCallMsDuringFlood);
  }
  idle.clear();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return stats.Read()["fds"] <= before["fds"]; },
                                  milliseconds(10000)));
}

TEST_F(CapacityTest, AnHonestClientGetsInDuringAFloodOfSilentConnections) {
  const long n = EnvCount("ZEB_CAPACITY_FLOOD", 2000);
  std::atomic<bool> flooding{true};
  std::atomic<long> opened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> silent;
    const long keep = Capped(n);
    for (long i = 0; i < n && flooding.load(); ++i) {
      if (static_cast<long>(silent.size()) >= keep) silent.erase(silent.begin());
      silent.push_back(std::make_unique<RawClient>());
      if (silent.back()->Connect(SocketPath())) opened.fetch_add(1);
    }
  });
  // Once the flood is well under way (the server's list of pending hellos is
  // full and it drops the oldest).
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return opened.load() >= std::min(n, 1500L); },
                                  milliseconds(60000)));
  std::vector<double> calls;
  for (int i = 0; i < 5; ++i) {
    bool ok = false;
    calls.push_back(HonestCallMs(&ok));
    EXPECT_TRUE(ok) << "honest call " << i << " failed during the flood";
  }
  flooding.store(false);
  flood.join();
  std::sort(calls.begin(), calls.end());
  std::printf("[ figures  ] %ld silent connections opened as fast as possible: honest "
              "connect+calls meanwhile took %.2f ms median, %.2f ms max\n",
              opened.load(), calls[calls.size() / 2], calls.back());
  if (n >= kTargetConnections) {
    EXPECT_LT(calls[calls.size() / 2], kMaxCallMsDuringFlood);
  }
  EXPECT_TRUE(server_->Running());
}

TEST_F(CapacityTest, FramesSentAByteAtATimeHoldNoThread) {
  constexpr int kDrippers = 100;
  const long seconds = EnvCount("ZEB_CAPACITY_DRIP_SECONDS", 2);
  StatsProbe stats;
  ASSERT_TRUE(stats.ok());
  auto before = stats.Read();
  bool ok = false;
  const double quiet_ms = HonestCallMs(&ok);
  ASSERT_TRUE(ok);
  const long threads_before = ThreadsOf(server_->pid());
  std::vector<std::unique_ptr<RawClient>> drippers;
  for (int i = 0; i < kDrippers; ++i) {
    drippers.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(drippers.back()->Connect(SocketPath()));
    ASSERT_TRUE(drippers.back()->Hello());
    ASSERT_TRUE(drippers.back()->Send(FrameHeader(kRequest, 1, 1u << 20)));
  }
  std::vector<double> calls;
  long closed = 0;
  for (long s = 0; s < seconds; ++s) {
    for (auto& d : drippers) {
      if (d && !d->Send(Bytes{0})) {
        d.reset();  // closed by the server: its frame was past the call timeout
        ++closed;
      }
    }
    const auto tick = Clock::now();
    calls.push_back(HonestCallMs(&ok));
    EXPECT_TRUE(ok);
    std::this_thread::sleep_for(milliseconds(1000) - (Clock::now() - tick));
  }
  const long threads = ThreadsOf(server_->pid());
  auto during = stats.Read();
  std::sort(calls.begin(), calls.end());
  std::printf("[ figures  ] %d frames of 1 MiB sent at 1 byte/s for %ld s: server threads %ld -> "
              "%ld, heap +%lld B, honest call %.2f ms quiet, %.2f ms median / %.2f ms max "
              "meanwhile; %ld drippers closed by the server\n",
              kDrippers, seconds, threads_before, threads, during["heap"] - before["heap"],
              quiet_ms, calls[calls.size() / 2], calls.back(), closed);
  // A dripping frame holds no thread. (The pool may grow by a few when a drip
  // of every connection lands at once and keeps each thread busy for a moment;
  // a thread per dripper would be a hundred, or the pool's maximum.)
  EXPECT_LT(threads - threads_before, kDrippers / 4);
  // Each holds at most the first step of its payload buffer (16 KiB).
  EXPECT_LT(during["heap"] - before["heap"], kDrippers * 64 * 1024);
  if (seconds >= 30) {
    EXPECT_EQ(closed, kDrippers) << "frames past the call timeout stayed open";
  }
}

}  // namespace
}  // namespace zeb_hardening
