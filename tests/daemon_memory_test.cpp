// What one client can make the settings daemon hold, measured as the daemon's
// resident size: domains asked for by name and released one by one (the
// daemon stays flat), domains held and then the connection closed without a
// release (what they cost comes back), and a long run of calls on one domain
// (no leak).
//
// CI runs small versions; scripts/hardening runs the figures at their full
// size (ZEB_MEMORY_NAMES=1000000, ZEB_MEMORY_HELD=50000, ZEB_MEMORY_PAIRS=100000).
// The bounds are the same at both sizes: a leak of a few hundred bytes per
// name or call already breaks them in the small versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"

namespace zeb_hardening {
namespace {

// Resident growth allowed while names are asked for and released one by one.
constexpr long kMaxGrowthWhileReleasingKb = 8 * 1024;
// How far above its starting point the daemon may stay once a connection that
// held many domains has closed.
constexpr long kMaxResidueAfterCloseKb = 2 * 1024;
// Growth allowed over the calls after the first tenth of a long run. The
// daemon allocates nothing per call that outlives it; this leaves room for
// the allocator's and SQLite's own caches settling.
constexpr long kMaxGrowthOverCallsKb = 512;
// The small versions' sizes. Under a sanitizer the resident size is not held
// to anything, so a tenth suffices there to run every path.
constexpr long kSmallScale = kResidentSizeIsMeaningful ? 1 : 10;
constexpr long kSmallNames = 30000 / kSmallScale;
constexpr long kSmallHeld = 20000 / kSmallScale;
constexpr long kSmallPairs = 3000 / kSmallScale;
// Samples of the resident size taken over a run.
constexpr long kSamples = 100;
// Domains asked for (and released) before the baseline is taken, so that it
// includes what any first calls make once: the pool's threads and their
// allocator arenas, the tables' first buckets.
constexpr long kWarmUpNames = 2000;
// How long a closed connection's memory may take to come back, and how long
// the resident size must stay the same to count as settled.
constexpr milliseconds kSettleTimeout{10000};
constexpr milliseconds kSteadyFor{300};

std::string Name(const char* prefix, long i) { return prefix + std::to_string(i); }

// A getSettingsServer request on the raw wire: call header, then the name.
Bytes GetSettingsServerRequest(uint32_t server_id, const std::string& name) {
  Bytes request;
  PutU32(&request, server_id);
  request.push_back(1);  // "zeb" is the connection's first module
  PutU32(&request, 2);   // getSettingsServer
  PutString(&request, name);
  return request;
}

class DaemonMemoryTest : public HardeningTest {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    daemon_.emplace(dir());
    daemon_->Start({"--db", dir() + "/settings.db"});
  }
  void TearDown() override {
    daemon_->Finish();
    daemon_.reset();
    HardeningTest::TearDown();
  }

  long ResidentKb() const { return ResidentKbOf(daemon_->pid()); }

  // A raw connection that has asked for `count` domains named prefix + i and
  // holds them: it never releases anything, and closing it is all it does.
  // Returns false (with a failure) when the daemon refused.
  bool HoldDomains(RawClient* client, const char* prefix, long count) {
    if (!client->Connect(SocketPath()) || !client->Hello()) {
      ADD_FAILURE() << "no hello";
      return false;
    }
    const ReadFrame root = client->Call(1, Bytes(9, 0));
    if (root.status != ReadFrame::kFrame || root.kind != kReply || root.payload.size() < 4) {
      ADD_FAILURE() << "the root query failed";
      return false;
    }
    const uint32_t server = GetU32(root.payload.data());
    for (long i = 0; i < count; ++i) {
      const ReadFrame reply = client->Call(static_cast<uint32_t>(i + 2),
                                           GetSettingsServerRequest(server, Name(prefix, i)));
      if (reply.status != ReadFrame::kFrame || reply.kind != kReply) {
        ADD_FAILURE() << "getSettingsServer " << i << " failed: kind " << int{reply.kind} << " "
                      << std::string(reply.payload.begin(), reply.payload.end());
        return false;
      }
    }
    return true;
  }

  // Milliseconds until the daemon's resident size was at most `kb`, or -1
  // when it was not within kSettleTimeout (at once under a sanitizer, whose
  // allocator keeps what was freed).
  double MsUntilResidentAtMost(long kb) const {
    if (!kResidentSizeIsMeaningful) return -1;
    const auto start = Clock::now();
    const bool reached = zeb_test::WaitUntil([&] { return ResidentKb() <= kb; }, kSettleTimeout);
    return reached ? MillisecondsSince(start) : -1;
  }

  // The daemon's resident size once it has stopped changing.
  long SettledKb() const {
    return SettledValue([this] { return ResidentKb(); }, kSteadyFor, kSettleTimeout);
  }

  std::optional<SettingsDaemon> daemon_;
};

TEST_F(DaemonMemoryTest, NamesAskedForAndReleasedOneByOneKeepTheDaemonFlat) {
  const long n = EnvCount("ZEB_MEMORY_NAMES", kSmallNames);
  auto root = zeb::IZebServer::Connect();
  ASSERT_TRUE(root);
  for (long i = 0; i < kWarmUpNames; ++i) ASSERT_TRUE(root->getSettingsServer(Name("warm-", i)));
  const long before = ResidentKb();
  long peak = before;
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    // Dropped at once: its proxy sends the release call.
    ASSERT_TRUE(root->getSettingsServer(Name("name-", i))) << i;
    if (i % std::max(1L, n / kSamples) == 0) peak = std::max(peak, ResidentKb());
  }
  const long after = ResidentKb();
  peak = std::max(peak, after);
  std::printf(
      "[ figures  ] %ld distinct names asked for and released one by one: daemon "
      "resident %ld KiB before, at most %ld KiB (+%ld KiB), %ld KiB after; %.0f ms\n",
      n, before, peak, peak - before, after, MillisecondsSince(start));
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(peak - before, kMaxGrowthWhileReleasingKb);
  }
}

TEST_F(DaemonMemoryTest, AClosedConnectionGivesBackWhatItsDomainsCost) {
  const long n = EnvCount("ZEB_MEMORY_HELD", kSmallHeld);
  {
    RawClient warm;
    ASSERT_TRUE(HoldDomains(&warm, "warm-", kWarmUpNames));
  }
  const long before = SettledKb();
  long held = 0;
  {
    RawClient client;
    ASSERT_TRUE(HoldDomains(&client, "held-", n));
    held = ResidentKb();
  }
  const double back_ms = MsUntilResidentAtMost(before + kMaxResidueAfterCloseKb);
  const long after = SettledKb();
  std::printf(
      "[ figures  ] %ld distinct names held on one connection: daemon resident %ld KiB "
      "before, %ld KiB held (%.0f B per name), %ld KiB after the close (%+ld KiB; within "
      "2 MiB %.0f ms after it)\n",
      n, before, held, static_cast<double>(held - before) * 1024 / n, after, after - before,
      back_ms);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(after - before, kMaxResidueAfterCloseKb);
  }
  // And the daemon still serves.
  auto root = zeb::IZebServer::Connect();
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->getSettingsServer("held-1"));
}

TEST_F(DaemonMemoryTest, ALongRunOfCallsOnOneConnectionDoesNotGrowTheDaemon) {
  const long n = EnvCount("ZEB_MEMORY_PAIRS", kSmallPairs);
  // A few keys written over and over: the database keeps its size, so any
  // growth is memory the calls left behind.
  constexpr long kKeys = 16;
  auto root = zeb::IZebServer::Connect();
  ASSERT_TRUE(root);
  auto domain = root->getSettingsServer("pairs");
  ASSERT_TRUE(domain);
  const long first = std::max(1L, n / 10);
  long at_first = 0;
  long peak = 0;
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    const std::string key = Name("k", i % kKeys);
    const std::string value = Name("value-", i);
    domain->setSetting({{key, value}});
    ASSERT_EQ(domain->getSetting({key}), (std::vector<zeb::SettingItem>{{key, value}})) << i;
    if (i + 1 == first) at_first = peak = ResidentKb();
    if (i + 1 > first && (i + 1) % std::max(1L, n / kSamples) == 0) {
      peak = std::max(peak, ResidentKb());
    }
  }
  std::printf(
      "[ figures  ] %ld set/get pairs on one connection: daemon resident %ld KiB after "
      "the first %ld, at most %ld KiB after (%+ld KiB); %.1f us per pair\n",
      n, at_first, first, peak, peak - at_first, MillisecondsSince(start) * 1000 / n);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(peak - at_first, kMaxGrowthOverCallsKb);
  }
}

}  // namespace
}  // namespace zeb_hardening
