// Fleet domains at scale, on one machine: a three-member etcd cluster and
// many zeb-settingsd daemons (each its own runtime directory and database),
// each watched by a monitor. How long one write through one daemon takes to
// reach every monitor (with all members up, and with one killed), whether an
// acknowledged write is ever lost while members are killed and brought back,
// and what a read of a fleet domain costs beside a local one.
//
// CI runs a small version that checks the behaviour; scripts/hardening runs
// the full figures (ZEB_FLEET_DAEMONS=50, ZEB_FLEET_WRITES=200,
// ZEB_FLEET_KILLS=10) and holds them to their targets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "support/etcd/etcd_cluster.h"
#include "zeb/zebx.h"

#if defined(ZEB_SETTINGSD_PROGRAM)

namespace zeb_hardening {
namespace {

namespace zebx = brel::iface::zebx;

// The sizes the targets are stated for.
constexpr long kTargetDaemons = 50;
// The longest one write may take to reach every monitor, at p99.
constexpr double kMaxReachAllP99Ms = 100;
// A write in flight when a leader is killed fails after this (it may still
// commit); shorter than the default so that the kills cost the run less.
constexpr const char* kEtcdTimeoutMs = "2000";
// How long one write may take to reach every monitor before the run gives up on it.
constexpr milliseconds kReachTimeout{15000};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// What every monitor saw: the values of key "k" in the order delivered,
// each with the moment it came.
class Seen {
 public:
  explicit Seen(size_t monitors) : values_(monitors) {}
  zebx::Watch::Callback For(size_t monitor) {
    return [this, monitor](const zebx::WatchEvent& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (e.kind == zebx::WatchEvent::Kind::kSet && e.key == "k") {
        values_[monitor].push_back({e.value, Clock::now()});
      } else if (e.kind == zebx::WatchEvent::Kind::kResync) {
        ++resyncs_;
      }
      changed_.notify_all();
    };
  }
  // When every monitor has seen `value`: the latest arrival, or nullopt
  // after the timeout.
  std::optional<Clock::time_point> AllSaw(const std::string& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Clock::time_point> latest;
    const bool all = changed_.wait_for(lock, kReachTimeout, [&] {
      latest.reset();
      for (const auto& monitor : values_) {
        auto it = std::find_if(monitor.begin(), monitor.end(),
                               [&](const auto& v) { return v.first == value; });
        if (it == monitor.end()) return false;
        if (!latest || it->second > *latest) latest = it->second;
      }
      return true;
    });
    return all ? latest : std::nullopt;
  }
  std::vector<std::vector<std::string>> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const auto& monitor : values_) {
      out.emplace_back();
      for (const auto& v : monitor) out.back().push_back(v.first);
    }
    return out;
  }
  long resyncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resyncs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::pair<std::string, Clock::time_point>>> values_;
  long resyncs_ = 0;
};

class FleetScaleTest : public ::testing::Test {
 protected:
  struct Daemon {
    std::unique_ptr<zeb_test::ScopedTempDir> dir;
    std::string run_dir;
    std::string log;
    std::unique_ptr<zeb_test::ChildProcess> process;
  };

  void SetUp() override {
    cluster_ = std::make_unique<zeb_test::EtcdCluster>(3);
    const long n = EnvCount("ZEB_FLEET_DAEMONS", 3);
    for (long i = 0; i < n; ++i) {
      Daemon d;
      d.dir = std::make_unique<zeb_test::ScopedTempDir>("zeb-fleet-scale");
      d.run_dir = d.dir->path() + "/run";
      ::mkdir(d.run_dir.c_str(), 0700);
      d.log = d.dir->path() + "/daemon.err";
      zeb_test::ChildOptions options;
      options.argv = {ZEB_SETTINGSD_PROGRAM, "--db", d.dir->path() + "/settings.db", "--etcd",
                      cluster_->Endpoints(), "--etcd-domains", "fleet.*", "--etcd-timeout",
                      kEtcdTimeoutMs};
      options.env.emplace_back("VORN_RUNTIME_DIR", d.run_dir);
      options.stderr_path = d.log;
      d.process = std::make_unique<zeb_test::ChildProcess>(options);
      daemons_.push_back(std::move(d));
    }
    for (Daemon& d : daemons_) {
      ASSERT_TRUE(zeb_test::WaitUntil(
          [&] { return zeb_test::ReadFileForTest(d.log).find("fleet: read") != std::string::npos; },
          milliseconds(60000)))
          << zeb_test::ReadFileForTest(d.log);
    }
  }
  void TearDown() override {
    monitors_.clear();
    for (Daemon& d : daemons_) d.process->Kill(SIGTERM);
    for (Daemon& d : daemons_) d.process->WaitFor(milliseconds(20000));
  }

  // A session with daemon `i` (the runtime dir is read when connecting).
  zebx::Session Connect(size_t i) {
    zeb_test::ScopedEnv env("VORN_RUNTIME_DIR", daemons_[i].run_dir);
    zebx::Result<zebx::Session> session = zebx::Connect();
    EXPECT_TRUE(session.ok()) << session.error();
    return session ? *session : zebx::Session{};
  }
  void StartMonitors(Seen& seen) {
    for (size_t i = 0; i < daemons_.size(); ++i) {
      zeb_test::ScopedEnv env("VORN_RUNTIME_DIR", daemons_[i].run_dir);
      zebx::Watch::Options options;
      options.domain = "fleet.sim";
      options.filter = zebx::WatchFilter::Keys({"k"});
      zebx::Result<std::unique_ptr<zebx::Watch>> watch = zebx::Watch::Start(options, seen.For(i));
      ASSERT_TRUE(watch.ok()) << watch.error();
      monitors_.push_back(std::move(*watch));
    }
  }
  // Writes `count` values through daemon 0, one after the other, each once
  // every monitor has the one before; the time each took to reach them all.
  std::vector<double> Reach(Seen& seen, zebx::IDomain& writer, const std::string& tag, long count) {
    std::vector<double> ms;
    for (long i = 0; i < count; ++i) {
      const std::string value = tag + std::to_string(i);
      const Clock::time_point start = Clock::now();
      const zebx::Result<zebx::Revision> written = writer.write({zeb::SettingItem("k", value)});
      EXPECT_TRUE(written.ok()) << written.error();
      if (!written) continue;
      const std::optional<Clock::time_point> all = seen.AllSaw(value);
      EXPECT_TRUE(all.has_value()) << value << " did not reach every monitor";
      if (!all) break;
      ms.push_back(std::chrono::duration<double, std::milli>(*all - start).count());
    }
    return ms;
  }

  std::unique_ptr<zeb_test::EtcdCluster> cluster_;
  std::vector<Daemon> daemons_;
  std::vector<std::unique_ptr<zebx::Watch>> monitors_;
};

TEST_F(FleetScaleTest, AWriteReachesEveryDaemonsMonitorAndNoAcknowledgedWriteIsLostAcrossKills) {
  const long writes = EnvCount("ZEB_FLEET_WRITES", 20);
  const long kills = EnvCount("ZEB_FLEET_KILLS", 2);
  const bool full = static_cast<long>(daemons_.size()) >= kTargetDaemons;
  Seen seen(daemons_.size());
  StartMonitors(seen);
  zebx::Session session = Connect(0);
  ASSERT_TRUE(session.extended);
  std::shared_ptr<zebx::IDomain> writer = *session.extended->openDomain("fleet.sim");

  const std::vector<double> healthy = Reach(seen, *writer, "a", writes);
  cluster_->Kill(2);
  ASSERT_TRUE(cluster_->WaitHealthy(milliseconds(20000)));
  const std::vector<double> degraded = Reach(seen, *writer, "b", writes);
  cluster_->Restart(2);
  ASSERT_TRUE(cluster_->WaitHealthy(milliseconds(20000)));

  // Writes without pause while members are killed and brought back, one at a
  // time: the quorum stays, though a write in flight when the leader goes may
  // fail (then it may or may not have been committed).
  std::atomic<bool> writing{true};
  std::atomic<size_t> acknowledged_count{0};
  std::vector<std::string> acknowledged;  // the writer's until it is joined
  long failed = 0;
  std::thread writes_thread([&] {
    for (long i = 0; writing; ++i) {
      const std::string value = "c" + std::to_string(i);
      if (writer->write({zeb::SettingItem("k", value)})) {
        acknowledged.push_back(value);
        ++acknowledged_count;
      } else {
        ++failed;
      }
    }
  });
  for (long i = 0; i < kills; ++i) {
    const size_t member = static_cast<size_t>(i) % cluster_->size();
    cluster_->Kill(member);
    std::this_thread::sleep_for(milliseconds(700));
    cluster_->Restart(member);
    ASSERT_TRUE(cluster_->WaitHealthy(milliseconds(20000)));
  }
  // A write in flight when a leader went may have taken its whole time:
  // some more after the last kill, so that the check has writes on both sides.
  const size_t before = acknowledged_count;
  zeb_test::WaitUntil([&] { return acknowledged_count >= before + 10; }, milliseconds(30000));
  writing = false;
  writes_thread.join();
  ASSERT_FALSE(acknowledged.empty());
  ASSERT_TRUE(seen.AllSaw(acknowledged.back()).has_value());
  long lost = 0;
  for (const std::vector<std::string>& monitor : seen.Values()) {
    size_t at = 0;
    for (const std::string& value : acknowledged) {
      auto it = std::find(monitor.begin() + static_cast<long>(at), monitor.end(), value);
      if (it == monitor.end()) {
        ++lost;
        continue;
      }
      at = static_cast<size_t>(it - monitor.begin());
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(seen.resyncs(), 0);

  // A read of a fleet domain (from the copy) beside a read of a local one.
  session.settings->getSettingsServer("local.sim")->setSetting({zeb::SettingItem("k", "local")});
  const auto median_read_us = [&](const std::string& domain) {
    std::shared_ptr<zeb::ISettings> d = session.settings->getSettingsServer(domain);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      const Clock::time_point start = Clock::now();
      const auto items = d->getSetting(zeb::SettingKeys{"k"});
      us.push_back(MillisecondsSince(start) * 1000);
      EXPECT_EQ(items.size(), 1u);
    }
    return Percentile(us, 0.5);
  };
  median_read_us("fleet.sim");  // warm both
  median_read_us("local.sim");
  const double fleet_us = median_read_us("fleet.sim");
  const double local_us = median_read_us("local.sim");

  std::printf("[ figures  ] one write through one daemon to the monitors of %zu daemons "
              "(3 etcd members): median %.1f ms, p99 %.1f ms over %zu writes\n",
              daemons_.size(), Percentile(healthy, 0.5), Percentile(healthy, 0.99), healthy.size());
  std::printf("[ figures  ] the same with one member killed: median %.1f ms, p99 %.1f ms over "
              "%zu writes\n",
              Percentile(degraded, 0.5), Percentile(degraded, 0.99), degraded.size());
  std::printf("[ figures  ] %ld member kills during writes: %zu acknowledged, %ld failed (in "
              "flight to a member killed or a leader that went), %ld acknowledged writes missing "
              "at a monitor\n",
              kills, acknowledged.size(), failed, lost);
  std::printf("[ figures  ] a read of a fleet domain: median %.1f us; of a local one: %.1f us "
              "(%.2fx)\n",
              fleet_us, local_us, local_us > 0 ? fleet_us / local_us : 0);
  if (full) {
    EXPECT_LE(Percentile(healthy, 0.99), kMaxReachAllP99Ms);
    EXPECT_LE(Percentile(degraded, 0.99), kMaxReachAllP99Ms);
  }
}

}  // namespace
}  // namespace zeb_hardening

#endif  // ZEB_SETTINGSD_PROGRAM
