// Fleet domains: two zeb-settingsd daemons (each its own runtime directory
// and database) sharing the domains "fleet.*" through a real three-member
// etcd cluster of the test's own, driven and watched with zeb-settings as an
// administrator would. Member kills, lost quorum, compaction and a restart
// while the cluster is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "etcd/etcd_client.h"
#include "support/etcd/etcd_cluster.h"
#include "support/process.h"

#if defined(ZEB_SETTINGSD_PROGRAM)

namespace {

namespace etcd = zeb::settingsd::etcd;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::ReadFileForTest;

constexpr milliseconds kPatience{20000};
// A fleet write gives up after this when the cluster cannot commit it.
constexpr const char* kEtcdTimeoutMs = "1500";

// One daemon with its own runtime directory and database, and the client
// commands run against it.
class Daemon {
 public:
  Daemon(const std::string& name, const std::string& endpoints)
      : dir_("zeb-fleet-" + name), endpoints_(endpoints) {
    ::mkdir(run_dir().c_str(), 0700);
  }
  ~Daemon() {
    if (process_) Stop();
  }

  std::string run_dir() const { return dir_.path() + "/run"; }
  std::string log() const { return ReadFileForTest(log_); }

  void Start() {
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM, "--db", dir_.path() + "/settings.db", "--etcd",
                    endpoints_, "--etcd-domains", "fleet.*", "--etcd-timeout", kEtcdTimeoutMs};
    options.env.emplace_back("VORN_RUNTIME_DIR", run_dir());
    log_ = dir_.path() + "/daemon-" + std::to_string(++starts_) + ".err";
    options.stderr_path = log_;
    process_.emplace(options);
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] { return log().find("listening on") != std::string::npos || !process_->Running(); },
        kPatience));
    ASSERT_TRUE(process_->Running()) << log();
  }
  void Stop() {
    process_->Kill(SIGTERM);
    const std::optional<int> status = process_->WaitFor(kPatience);
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
    EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0") << log();
    process_.reset();
  }

  zeb_test::ChildOutcome Cli(std::vector<std::string> args) const {
    ChildOptions options;
    options.argv = {ZEB_SETTINGS_PROGRAM};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"VORN_RUNTIME_DIR", run_dir()}};
    options.stdout_path = dir_.path() + "/cli.out";
    options.stderr_path = dir_.path() + "/cli.err";
    return zeb_test::RunChildToEnd(options, kPatience);
  }
  std::string CliOk(std::vector<std::string> args) const {
    const zeb_test::ChildOutcome outcome = Cli(args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    return outcome.out;
  }
  std::string Get(const std::string& domain, const std::string& key) const {
    return CliOk({"--domain", domain, "get", key});
  }
  std::string Status() const { return CliOk({"status"}); }
  bool WaitForStatus(const std::string& part) const {
    return zeb_test::WaitUntil([&] { return Status().find(part) != std::string::npos; }, kPatience);
  }
  // The fleet's line of the status shows `part` ("current", "stale since").
  bool WaitForFleet(const std::string& part) const {
    return zeb_test::WaitUntil(
        [&] {
          const std::string status = Status();
          const size_t fleet = status.find("fleet: ");
          return fleet != std::string::npos && status.find(part, fleet) != std::string::npos;
        },
        kPatience);
  }

 private:
  zeb_test::ScopedTempDir dir_;
  const std::string endpoints_;
  std::string log_;
  int starts_ = 0;
  std::optional<ChildProcess> process_;
};

// `zeb-settings monitor` of one domain on one daemon, its lines as they come.
class Monitor {
 public:
  Monitor(const Daemon& daemon, const std::string& domain, const std::string& dir)
      : out_(dir + "/monitor-" + domain + ".out") {
    ChildOptions options;
    options.argv = {ZEB_SETTINGS_PROGRAM, "--domain", domain, "monitor"};
    options.env = {{"VORN_RUNTIME_DIR", daemon.run_dir()}};
    options.stdout_path = out_;
    options.stderr_path = out_ + ".err";
    process_.emplace(options);
  }
  ~Monitor() {
    process_->Kill(SIGINT);
    process_->WaitFor(kPatience);
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileForTest(out_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool WaitFor(const std::string& part) const {
    return zeb_test::WaitUntil([&] { return ReadFileForTest(out_).find(part) != std::string::npos; },
                               kPatience);
  }
  std::string err() const { return ReadFileForTest(out_ + ".err"); }

 private:
  const std::string out_;
  std::optional<ChildProcess> process_;
};

// The revision a monitor line begins with ("12 set k=v"), or -1.
int64_t RevisionOf(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos || space == 0) return -1;
  try {
    return std::stoll(line.substr(0, space));
  } catch (const std::exception&) {
    return -1;
  }
}

class FleetDaemonTest : public ::testing::Test {
 protected:
  FleetDaemonTest() : a_("a", cluster_.Endpoints()), b_("b", cluster_.Endpoints()) {}
  void SetUp() override {
    a_.Start();
    b_.Start();
    ASSERT_TRUE(a_.WaitForStatus("fleet.*; revision")) << a_.Status() << a_.log();
    ASSERT_TRUE(a_.WaitForFleet("current")) << a_.Status() << a_.log();
    ASSERT_TRUE(b_.WaitForFleet("current")) << b_.Status() << b_.log();
  }
  // Makes the monitor live: it starts from the revision it finds, so a
  // marker written until it shows up.
  void Prime(const Monitor& monitor, const Daemon& writer, const std::string& domain) {
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] {
          writer.CliOk({"--domain", domain, "set", "primed=yes"});
          return !monitor.Lines().empty();
        },
        kPatience))
        << monitor.err();
  }
  etcd::Client Client() const {
    return etcd::Client({etcd::ParseEndpoints(cluster_.Endpoints()), milliseconds(3000)});
  }

  zeb_test::EtcdCluster cluster_{3};
  zeb_test::ScopedTempDir scratch_{"zeb-fleet-test"};
  Daemon a_;
  Daemon b_;
};

TEST_F(FleetDaemonTest, AWriteThroughOneDaemonReachesTheOthersMonitorAndReadsInCommitOrder) {
  Monitor monitor(b_, "fleet.app", scratch_.path());
  Prime(monitor, a_, "fleet.app");
  a_.CliOk({"--domain", "fleet.app", "set", "proxy=http://p:3128", "mode=on"});
  a_.CliOk({"--domain", "fleet.app", "delete", "mode"});
  // Straight into etcd at the documented key: the daemons take it as theirs.
  const int64_t direct =
      Client().Txn({{}, {etcd::Operation::Put("/zeb/settings/fleet.app/page", "kiosk")}, {}})
          .header.revision;
  ASSERT_TRUE(monitor.WaitFor("set page=kiosk")) << monitor.err();
  const std::vector<std::string> lines = monitor.Lines();
  std::vector<std::string> changes;
  int64_t last = 0;
  for (const std::string& line : lines) {
    if (line.find("primed") != std::string::npos) continue;
    changes.push_back(line.substr(line.find(' ') + 1));
    // Revisions of the fleet are the cluster's, in commit order.
    EXPECT_GE(RevisionOf(line), last) << line;
    last = RevisionOf(line);
  }
  EXPECT_THAT(changes, ::testing::ElementsAre("set proxy=http://p:3128", "set mode=on",
                                              "removed mode", "set page=kiosk"));
  EXPECT_EQ(last, direct);

  // Both daemons read the fleet domain from their copies; a local domain
  // stays each daemon's own, with its own history.
  EXPECT_EQ(b_.Get("fleet.app", "proxy"), "proxy=http://p:3128\n");
  a_.CliOk({"--domain", "local.app", "set", "only=a"});
  EXPECT_EQ(b_.Get("local.app", "only"), "");
  EXPECT_EQ(a_.CliOk({"domains"}), "fleet.app\nlocal.app\n");
  EXPECT_EQ(b_.CliOk({"domains"}), "fleet.app\n");
  // A load of a dump writes a fleet domain in one etcd transaction, as well.
  const std::string dump = scratch_.path() + "/fleet.dump";
  {
    std::ofstream out(dump);
    out << "# zeb-settings dump\n[fleet.loaded]\na=1\nb=2\n";
  }
  b_.CliOk({"--replace", "load", dump});
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return a_.Get("fleet.loaded", "b") == "b=2\n"; },
                                  kPatience));
  const std::string status = a_.Status();
  EXPECT_THAT(status, HasSubstr("local: revision 1 of history"));
  EXPECT_THAT(status, HasSubstr("fleet: domains fleet.*; revision"));
}

TEST_F(FleetDaemonTest, WritesGoOnWithAMemberDownAndFailWithTheReasonWithoutQuorumWhileReadsGoOn) {
  Monitor monitor(b_, "fleet.app", scratch_.path());
  Prime(monitor, a_, "fleet.app");
  a_.CliOk({"--domain", "fleet.app", "set", "k=1"});

  // A write in flight when the leader dies may time out (etcd has taken it
  // and may still commit it); once the others have a leader, writes go on.
  cluster_.Kill(0);
  ASSERT_TRUE(cluster_.WaitHealthy(kPatience));
  a_.CliOk({"--domain", "fleet.app", "set", "k=2"});
  ASSERT_TRUE(monitor.WaitFor("set k=2")) << monitor.err();

  cluster_.Kill(1);
  const auto start = std::chrono::steady_clock::now();
  const zeb_test::ChildOutcome refused = a_.Cli({"--domain", "fleet.app", "set", "k=lost"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("etcd"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(8000));
  // Reads go on from the copy, and the status says since when it is stale.
  EXPECT_EQ(a_.Get("fleet.app", "k"), "k=2\n");
  EXPECT_EQ(b_.Get("fleet.app", "k"), "k=2\n");
  ASSERT_TRUE(b_.WaitForFleet("stale since")) << b_.Status() << b_.log();
  EXPECT_THAT(b_.Status(), HasSubstr("local: revision 0"));  // the local home is untouched

  // The cluster back: the copies catch up and the monitor goes on without a gap.
  cluster_.Restart(0);
  cluster_.Restart(1);
  ASSERT_TRUE(cluster_.WaitHealthy(kPatience));
  ASSERT_TRUE(a_.WaitForFleet("current")) << a_.Status();
  ASSERT_TRUE(b_.WaitForFleet("current")) << b_.Status();
  a_.CliOk({"--domain", "fleet.app", "set", "k=3"});
  ASSERT_TRUE(monitor.WaitFor("set k=3")) << monitor.err();
  std::vector<std::string> values;
  for (const std::string& line : monitor.Lines()) {
    if (line.find("set k=") != std::string::npos) values.push_back(line.substr(line.find("k=")));
    EXPECT_EQ(line.find("resync"), std::string::npos) << line;
  }
  // The write that failed may still have been committed (it timed out), and
  // then it shows in its place; nothing else is missing or out of order.
  if (values.size() == 4) {
    EXPECT_EQ(values[2], "k=lost");
  }
  values.erase(std::remove(values.begin(), values.end(), "k=lost"), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"k=1", "k=2", "k=3"}));
  EXPECT_EQ(b_.Get("fleet.app", "k"), "k=3\n");
}

TEST_F(FleetDaemonTest, ACompactionPastAWatchersRevisionGivesItAResync) {
  a_.CliOk({"--domain", "fleet.app", "set", "k=before"});
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return b_.Get("fleet.app", "k") == "k=before\n"; },
                                  kPatience));
  Monitor monitor(b_, "fleet.app", scratch_.path());
  Prime(monitor, a_, "fleet.app");
  // B away while the cluster moves on and forgets the revisions B held.
  b_.Stop();
  a_.CliOk({"--domain", "fleet.app", "set", "k=middle"});
  const int64_t now =
      Client().Txn({{}, {etcd::Operation::Put("/zeb/settings/fleet.app/k", "after")}, {}})
          .header.revision;
  Client().Compact(now);
  b_.Start();
  ASSERT_TRUE(monitor.WaitFor("resync")) << monitor.err();
  ASSERT_TRUE(monitor.WaitFor("k=after")) << monitor.err();
  for (const std::string& line : monitor.Lines()) {
    EXPECT_EQ(line.find("middle"), std::string::npos) << "a gap given as changes: " << line;
  }
  EXPECT_EQ(b_.Get("fleet.app", "k"), "k=after\n");
  ASSERT_TRUE(b_.WaitForFleet("current")) << b_.Status();
  a_.CliOk({"--domain", "fleet.app", "set", "k=next"});
  EXPECT_TRUE(monitor.WaitFor("set k=next")) << monitor.err();

  // Another history put into etcd by hand (the fleet's keys seeded anew):
  // both copies are read again, and the watch parked on B meanwhile is told
  // to resync rather than given revisions of another history.
  const size_t resyncs = [&] {
    size_t n = 0;
    for (const std::string& line : monitor.Lines()) n += line.find("resync") != std::string::npos;
    return n;
  }();
  Client().Txn({{}, {etcd::Operation::Put("/zeb/history", "12345")}, {}});
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] {
        size_t n = 0;
        for (const std::string& line : monitor.Lines()) n += line.find("resync") != std::string::npos;
        return n > resyncs;
      },
      kPatience))
      << monitor.err() << b_.log();
  EXPECT_THAT(b_.Status(), HasSubstr("of history 12345"));
}

TEST_F(FleetDaemonTest, ADaemonRestartedWhileTheClusterIsDownServesItsCopy) {
  a_.CliOk({"--domain", "fleet.app", "set", "k=kept"});
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return b_.Get("fleet.app", "k") == "k=kept\n"; },
                                  kPatience));
  b_.Stop();
  for (size_t i = 0; i < cluster_.size(); ++i) cluster_.Kill(i);
  b_.Start();
  EXPECT_EQ(b_.Get("fleet.app", "k"), "k=kept\n");
  const std::string status = b_.Status();
  EXPECT_THAT(status, HasSubstr("fleet: domains fleet.*"));
  EXPECT_THAT(status, HasSubstr("stale since"));  // since before the restart
  const zeb_test::ChildOutcome refused = b_.Cli({"--domain", "fleet.app", "set", "k=no"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("etcd"));
  // A local domain works as ever.
  b_.CliOk({"--domain", "local.app", "set", "x=1"});
  EXPECT_EQ(b_.Get("local.app", "x"), "x=1\n");

  for (size_t i = 0; i < cluster_.size(); ++i) cluster_.Restart(i);
  ASSERT_TRUE(cluster_.WaitHealthy(kPatience));
  ASSERT_TRUE(b_.WaitForFleet("current")) << b_.Status() << b_.log();
  a_.CliOk({"--domain", "fleet.app", "set", "k=later"});
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return b_.Get("fleet.app", "k") == "k=later\n"; },
                                  kPatience));
}

}  // namespace

#endif  // ZEB_SETTINGSD_PROGRAM
