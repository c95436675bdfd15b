// Peers of the extended interface of different ages: a client of 1.0.0
// against this server and this client against a server of 1.0.0 both use the
// whole base, over both transports; the level a session keeps, and the
// refusal of an addition the server lacks, unsent; the command-line client's
// load against a daemon of 1.0.0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_zebx.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/released_zebx.h"
#include "support/stub_counts.h"
#include "support/transports.h"
#include "rix/rix_testing.h"
#include "vorn/testing.h"
#include "zeb/zebx.h"

namespace vorn = brel::shelf::vorn;
namespace zebx = brel::iface::zebx;
using brel::iface::zeb::SettingItem;
using vorn::CallStatus;
using zeb_test::FakeZebx;

namespace {

constexpr char kTooOld[] =
    "the settings server's extended interface is 1.0.0 and does not offer a load in parts "
    "(1.1.0); it is older than this client";

class Versions : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  void SetUp() override {
    vorn::SetTransportForTesting(GetParam());
    zeb_test::FakeZebServer::Publish(zeb_server_);
  }
  void TearDown() override {
    released_.reset();
    zebx::UnregisterServer();
    zeb_test::FakeZebServer::Withdraw();
    store_->Clear();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    stub_counts_.ExpectBack();
  }

  // This library's server, or 1.0.0's (with a level query answering `level`
  // when given).
  void PublishToday() { ASSERT_TRUE(zebx::RegisterServer(store_).ok()); }
  void PublishReleased(std::optional<zebx::ServerLevel> level = std::nullopt) {
    released_ = zeb_test::ReleasedZebxServer::Publish(store_, std::move(level));
  }

  zeb_test::StubCounts stub_counts_;
  // A server of 1.0.0 reports each level query as a call it cannot serve.
  rix::ScopedRecorderForTesting reports_;
  zeb_test::ScopedTempDir dir_{"zeb-versions"};
  zeb_test::ScopedEnv dir_env_{"VORN_RUNTIME_DIR", dir_.path()};
  std::shared_ptr<zeb_test::FakeZebServer> zeb_server_ =
      std::make_shared<zeb_test::FakeZebServer>();
  std::shared_ptr<FakeZebx> store_ = std::make_shared<FakeZebx>();
  std::shared_ptr<zeb_test::ReleasedZebxServer> released_;
};

INSTANTIATE_TEST_SUITE_P(OnEachTransport, Versions, zeb_test::EachTransport(),
                         zeb_test::TransportName);

// Every operation of the base, in an order whose answers are known, through
// `root`; then the domain's and the root's releases, seen in the stubs the
// server holds (the caller keeps the connection).
void UseTheWholeBase(std::shared_ptr<zebx::IZebxServer> root) {
  const size_t held_with_root = vorn::HeldStubCountForTesting();
  std::shared_ptr<zebx::IDomain> domain;
  const zebx::RevisionMark at2{FakeZebx::kHistory, 2};
  const zebx::RevisionMark at3{FakeZebx::kHistory, 3};
  const struct {
    const char* name;
    std::function<void()> check;
  } kSteps[] = {
      {"openDomain",
       [&] {
         zebx::Result<std::shared_ptr<zebx::IDomain>> opened = root->openDomain("d");
         ASSERT_TRUE(opened.ok()) << opened.error();
         domain = *opened;
         EXPECT_EQ(vorn::HeldStubCountForTesting(), held_with_root + 1);
       }},
      {"write", [&] { EXPECT_EQ(*domain->write({SettingItem("a", "1"), SettingItem("b", "2")}), 1); }},
      {"replace", [&] { EXPECT_EQ(*domain->replace({SettingItem("a", "1"), SettingItem("c", "3")}), 2); }},
      {"remove",
       [&] {
         zebx::Result<zebx::RemoveResult> removed = domain->remove({"c", "missing"});
         ASSERT_TRUE(removed.ok()) << removed.error();
         EXPECT_EQ(removed->revision, 3);
         EXPECT_EQ(removed->removed, std::vector<std::string>{"c"});
       }},
      {"listKeys", [&] { EXPECT_EQ(*domain->listKeys(), std::vector<std::string>{"a"}); }},
      {"read",
       [&] {
         zebx::Result<zebx::Snapshot> read = domain->read({"a", "b"});
         ASSERT_TRUE(read.ok()) << read.error();
         EXPECT_EQ(read->mark, at3);
         EXPECT_EQ(read->entries, (std::vector<zebx::Entry>{{"a", "1", 2}}));
       }},
      {"listDomains", [&] { EXPECT_EQ(*root->listDomains(), std::vector<std::string>{"d"}); }},
      {"revision", [&] { EXPECT_EQ(*root->revision(), at3); }},
      {"watch",
       [&] {
         zebx::Result<zebx::WatchBatch> batch = domain->watch({zebx::WatchFilter::All(), at2, 0});
         ASSERT_TRUE(batch.ok()) << batch.error();
         EXPECT_EQ(batch->kind, zebx::WatchBatch::Kind::kChanges);
         EXPECT_EQ(batch->reached, at3);
         EXPECT_EQ(batch->changes,
                   (std::vector<zebx::Change>{{zebx::Change::Kind::kRemoved, "c", "", 3}}));
       }},
      {"a refused call",
       [&] {
         zebx::Result<std::shared_ptr<zebx::IDomain>> refused = root->openDomain("refused");
         ASSERT_FALSE(refused.ok());
         EXPECT_EQ(refused.outcome().reason, "domain \"refused\" is refused");
       }},
      {"domain release",
       [&] {
         domain.reset();
         EXPECT_EQ(vorn::HeldStubCountForTesting(), held_with_root);
       }},
      {"root release",
       [&] {
         root.reset();
         EXPECT_EQ(vorn::HeldStubCountForTesting(), held_with_root - 1);
       }},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.check();
  }
}

TEST_P(Versions, AClientOfEitherAgeUsesTheWholeBaseWithAServerOfTheOther) {
  {
    SCOPED_TRACE("a client of 1.0.0, this server");
    PublishToday();
    auto client = zeb_test::ReleasedZebxClient::Make();
    std::string unavailable;
    std::shared_ptr<zebx::IZebxServer> root = client->Root(&unavailable);
    ASSERT_TRUE(root) << unavailable;
    UseTheWholeBase(std::move(root));
    EXPECT_TRUE(reports_.Fatals().empty()) << reports_.Fatals().front().message;
    zebx::UnregisterServer();
  }
  store_->Clear();
  store_ = std::make_shared<FakeZebx>();
  {
    SCOPED_TRACE("this client, a server of 1.0.0");
    PublishReleased();
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(session->extended) << session->unavailable;
    EXPECT_EQ(session->unavailable, "");
    std::shared_ptr<zebx::IDomain> domain = *session->extended->openDomain("other");
    zebx::Result<std::shared_ptr<zebx::ILoad>> load = domain->load(false);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.outcome().status, CallStatus::kNotSent);
    EXPECT_EQ(load.outcome().reason, kTooOld);
    domain.reset();
    UseTheWholeBase(std::move(session->extended));  // session->settings keeps the connection
  }
}

// What a session learns of its server's level, and what it then refuses
// before sending.
TEST_P(Versions, TheSessionKeepsItsServersLevelAndRefusesWhatTheServerLacksUnsent) {
  const struct {
    const char* name;
    bool today;
    std::optional<zebx::ServerLevel> answered;  // a server of 1.0.0's tables: its level query
    zebx::ServerLevel level;
    const char* load_refused;  // with kNotSent; null: sent
    const char* unavailable;
  } kCases[] = {
      {"this server", true, std::nullopt,
       {"1.3.0", {zebx::kLoadInParts, zebx::kHomes, zebx::kTypedSchema}}, nullptr, ""},
      {"a server of 1.0.0", false, std::nullopt, {"1.0.0", {}}, kTooOld, ""},
      {"a newer server without loads", false, zebx::ServerLevel{"1.4.0", {"bulk"}},
       {"1.4.0", {"bulk"}},
       "the settings server's extended interface is 1.4.0 and does not offer a load in parts "
       "(1.1.0)",
       ""},
      {"a level without a version", false, zebx::ServerLevel{"1.1\x1b[2J", {"load"}}, {}, nullptr,
       "the extended interface's level query answered no version"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.today) {
      PublishToday();
    } else {
      PublishReleased(c.answered);
    }
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->unavailable, c.unavailable);
    EXPECT_EQ(session->level(), c.level);
    if (session->extended) {
      zebx::Result<std::shared_ptr<zebx::ILoad>> load =
          (*session->extended->openDomain("d"))->load(false);
      ASSERT_FALSE(load.ok()) << "the fake takes no loads";
      if (c.load_refused != nullptr) {
        EXPECT_EQ(load.outcome().status, CallStatus::kNotSent);
        EXPECT_EQ(load.outcome().reason, c.load_refused);
      } else {
        EXPECT_EQ(load.outcome().status, CallStatus::kFailedAtServer);
        EXPECT_EQ(load.outcome().reason, "this settings server takes no load in parts");
      }
    }
    released_.reset();
    zebx::UnregisterServer();
  }
}

#if defined(ZEB_SETTINGS_PROGRAM)

// The command-line client's load against a daemon of 1.0.0 (this process,
// over the socket): a domain that fits one call goes as one write (or
// replace), and one that needs a load in parts fails with the reason,
// untouched.
using VersionsCli = zeb_test::StubCountsTest;

TEST_F(VersionsCli, ALoadTooLargeForOneCallNamesTheOlderDaemonAndTheRestStillLoads) {
  zeb_test::ScopedTempDir dir("zeb-versions-cli");
  zeb_test::ScopedEnv env("VORN_RUNTIME_DIR", dir.path());
  vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
  zeb_test::FakeZebServer::Publish(std::make_shared<zeb_test::FakeZebServer>());

  std::string dump = "[small]\na=1\n[big]\n";
  for (int i = 0; i < 10001; ++i) dump += "k" + std::to_string(i) + "=v\n";
  const std::string dump_file = dir.path() + "/dump";
  {
    std::ofstream out(dump_file);
    out << dump;
  }
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> small_keys;
  } kCases[] = {
      {{"load", dump_file}, {"a", "old"}},
      {{"--replace", "load", dump_file}, {"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    auto store = std::make_shared<FakeZebx>();
    ASSERT_TRUE((*store->openDomain("small"))->write({SettingItem("old", "x")}).ok());
    auto released = zeb_test::ReleasedZebxServer::Publish(store);

    zeb_test::ChildOptions options;
    options.argv = {ZEB_SETTINGS_PROGRAM};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = {{"VORN_RUNTIME_DIR", dir.path()}};
    options.stdout_path = dir.path() + "/cli.out";
    options.stderr_path = dir.path() + "/cli.err";
    const zeb_test::ChildOutcome outcome =
        zeb_test::RunChildToEnd(options, std::chrono::seconds(20));
    EXPECT_EQ(outcome.exit_code, 1) << outcome.status << ": " << outcome.err;
    EXPECT_THAT(outcome.err, ::testing::HasSubstr("load: domain big: " + std::string(kTooOld) +
                                                  " (1 domain(s) before it were loaded"));
    EXPECT_EQ(*(*store->openDomain("small"))->listKeys(), c.small_keys);
    EXPECT_EQ(*(*store->openDomain("big"))->listKeys(), std::vector<std::string>{});
    released.reset();
    store->Clear();
  }
  zeb_test::FakeZebServer::Withdraw();
}

#endif

}  // namespace
