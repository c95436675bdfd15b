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
#include <string_view>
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

// 1.0.0's entry, by the name a server built then calls. The headers no
// longer declare it: beside today's form a call with one argument would be
// ambiguous.
zebx::Result<void> RegisterServerOf1_0(std::shared_ptr<zebx::IZebxServer> server) __asm__(
    "_ZN4brel5iface4zebx14RegisterServerESt10shared_ptrINS1_11IZebxServerEE");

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
    const char* watch_set_refused;  // with kNotSent; null: sent
  } kCases[] = {
      {"this server", true, std::nullopt,
       {"1.5.0", {zebx::kLoadInParts, zebx::kHomes, zebx::kTypedSchema, zebx::kBulk,
                  zebx::kWatchSet}},
       nullptr, "", nullptr},
      {"a server of 1.0.0", false, std::nullopt, {"1.0.0", {}}, kTooOld, "",
       "the settings server's extended interface is 1.0.0 and does not offer many watches on "
       "one connection (watch sets) (1.5.0); it is older than this client"},
      {"a newer server without loads", false, zebx::ServerLevel{"1.9.0", {"bulk"}},
       {"1.9.0", {"bulk"}},
       "the settings server's extended interface is 1.9.0 and does not offer a load in parts "
       "(1.1.0)",
       "",
       "the settings server's extended interface is 1.9.0 and does not offer many watches on "
       "one connection (watch sets) (1.5.0)"},
      {"a level without a version", false, zebx::ServerLevel{"1.1\x1b[2J", {"load"}}, {}, nullptr,
       "the extended interface's level query answered no version", nullptr},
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
      zebx::Result<std::shared_ptr<zebx::IWatchSet>> set = session->extended->watchSet();
      ASSERT_FALSE(set.ok()) << "the fake keeps no watch sets";
      if (c.watch_set_refused != nullptr) {
        EXPECT_EQ(set.outcome().status, CallStatus::kNotSent);
        EXPECT_EQ(set.outcome().reason, c.watch_set_refused);
      } else {
        EXPECT_EQ(set.outcome().status, CallStatus::kFailedAtServer);
        EXPECT_EQ(set.outcome().reason, "this settings server keeps no watch sets");
      }
    }
    released_.reset();
    zebx::UnregisterServer();
  }
}

// A server compiled with older headers than the library it runs with: its
// classes have no slot for an addition's virtual functions, so the library
// must never call one (here the slot is there, and counts its calls). The
// registration passes the level of the headers; 1.0.0's one-argument entry
// means level 0. The level query then offers what those headers declared,
// a client of today refuses the rest unsent, and a client that sends it
// anyway is refused by the server without reaching the implementation.
class CountingLoads final : public zebx::IZebxServer {
 public:
  class Domain final : public zebx::IDomain {
   public:
    Domain(std::shared_ptr<zebx::IDomain> inner, int* loads) : inner_(std::move(inner)), loads_(loads) {}
    zebx::Result<std::vector<std::string>> listKeys() override { return inner_->listKeys(); }
    zebx::Result<zebx::Snapshot> read(const std::vector<std::string>& keys) override {
      return inner_->read(keys);
    }
    zebx::Result<zebx::Revision> write(const std::vector<SettingItem>& items) override {
      return inner_->write(items);
    }
    zebx::Result<zebx::RemoveResult> remove(const std::vector<std::string>& keys) override {
      return inner_->remove(keys);
    }
    zebx::Result<zebx::Revision> replace(const std::vector<SettingItem>& items) override {
      return inner_->replace(items);
    }
    zebx::Result<zebx::WatchBatch> watch(const zebx::WatchRequest& request) override {
      return inner_->watch(request);
    }
    zebx::Result<std::shared_ptr<zebx::ILoad>> load(bool) override {
      ++*loads_;
      return vorn::Refuse("counted");
    }

   private:
    const std::shared_ptr<zebx::IDomain> inner_;
    int* const loads_;
  };

  explicit CountingLoads(std::shared_ptr<FakeZebx> store) : store_(std::move(store)) {}
  zebx::Result<std::vector<std::string>> listDomains() override { return store_->listDomains(); }
  zebx::Result<std::shared_ptr<zebx::IDomain>> openDomain(const std::string& name) override {
    zebx::Result<std::shared_ptr<zebx::IDomain>> inner = store_->openDomain(name);
    if (!inner) return inner;
    return std::shared_ptr<zebx::IDomain>(std::make_shared<Domain>(*inner, &loads));
  }
  zebx::Result<zebx::RevisionMark> revision() override { return store_->revision(); }

  int loads = 0;  // the calls that reached load, on the runtime's threads one at a time

 private:
  const std::shared_ptr<FakeZebx> store_;
};

TEST_P(Versions, AnImplementationIsNeverCalledPastTheLevelOfItsHeaders) {
  const auto released = [](auto server) { return RegisterServerOf1_0(server); };
  const struct {
    const char* name;
    std::function<zebx::Result<void>(std::shared_ptr<zebx::IZebxServer>)> publish;
    zebx::ServerLevel level;
    bool load_reaches_it;
  } kCases[] = {
      {"1.0.0's entry", released, {"1.0.0", {}}, false},
      {"headers of level 0", [](auto server) { return zebx::RegisterServer(server, 0); },
       {"1.0.0", {}}, false},
      {"headers of level 1", [](auto server) { return zebx::RegisterServer(server, 1); },
       {"1.1.0", {zebx::kLoadInParts}}, true},
      {"these headers", [](auto server) { return zebx::RegisterServer(server); },
       {"1.5.0", {zebx::kLoadInParts, zebx::kHomes, zebx::kTypedSchema, zebx::kBulk,
                  zebx::kWatchSet}}, true},
      {"headers newer than the library",
       [](auto server) { return zebx::RegisterServer(server, zebx::kHeaderLevel + 5); },
       {"1.5.0", {zebx::kLoadInParts, zebx::kHomes, zebx::kTypedSchema, zebx::kBulk,
                  zebx::kWatchSet}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<CountingLoads>(store_);
    ASSERT_TRUE(c.publish(server).ok());
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(session->extended) << session->unavailable;
    EXPECT_EQ(session->level(), c.level);
    std::shared_ptr<zebx::IDomain> domain = *session->extended->openDomain("d");
    ASSERT_TRUE(domain->write({SettingItem("k", "v")}).ok()) << "the base is served";

    zebx::Result<std::shared_ptr<zebx::ILoad>> load = domain->load(false);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.outcome().status,
              c.load_reaches_it ? CallStatus::kFailedAtServer : CallStatus::kNotSent);
    EXPECT_EQ(load.outcome().reason, c.load_reaches_it ? "counted" : kTooOld);

    // A client that sends the addition without asking the level.
    const auto* proxy = dynamic_cast<vorn::ProxyBase*>(domain.get());
    ASSERT_TRUE(proxy);
    const bool replace = false;
    zebx::Result<std::shared_ptr<zebx::ILoad>> sent =
        vorn::detail::TypedCall<std::shared_ptr<zebx::ILoad>>(
            proxy->connection(),
            vorn::detail::CallTarget{proxy->object_id(), proxy->connection()->GetModuleId("zebx"),
                                     zeb_test::zebx_1_0::kWatch + 1, "Domain"},
            replace);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.outcome().status, CallStatus::kFailedAtServer);
    EXPECT_EQ(sent.outcome().reason, c.load_reaches_it ? "counted" : kTooOld);
    EXPECT_EQ(server->loads, c.load_reaches_it ? 2 : 0);

    // The root's addition of a later level, likewise (the implementation
    // keeps the default, which refuses, when its headers have it).
    if (!c.level.Offers(zebx::kHomes)) {
      zebx::Result<zebx::ServerStatus> status = session->extended->status();
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.outcome().status, CallStatus::kNotSent);
      const auto* root = dynamic_cast<vorn::ProxyBase*>(session->extended.get());
      ASSERT_TRUE(root);
      zebx::Result<zebx::ServerStatus> sent = vorn::detail::TypedCall<zebx::ServerStatus>(
          root->connection(),
          vorn::detail::CallTarget{root->object_id(), root->connection()->GetModuleId("zebx"),
                                   17, "ZebxServer"});
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.outcome().status, CallStatus::kFailedAtServer);
      EXPECT_EQ(sent.outcome().reason, status.outcome().reason);
      EXPECT_NE(sent.outcome().reason.find("does not offer the status of its homes"),
                std::string::npos)
          << sent.outcome().reason;
    }

    domain.reset();
    session = vorn::Failed{};
    zebx::UnregisterServer();
    store_->Clear();
  }
}

// The bulk forms against a server whose implementation has the base alone
// (the library's defaults serve them from write, replace and read) and
// against a server of 1.0.0 (the client sends the base's calls of the same
// meaning); a read in parts, which the base cannot do, is refused unsent there.
TEST_P(Versions, TheBulkFormsWorkWithAServerOfTheBaseAndRefuseOnlyWhatItCannotDo) {
  for (bool today : {true, false}) {
    SCOPED_TRACE(today ? "this server, an implementation of the base" : "a server of 1.0.0");
    if (today) {
      PublishToday();
    } else {
      PublishReleased();
    }
    std::shared_ptr<zebx::IDomain> domain =
        *zebx::Connect().value().extended->openDomain("d");
    const zebx::Revision written =
        *domain->writeItems(std::vector<zebx::ItemView>{{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(*domain->replaceItems(std::vector<zebx::ItemView>{{"a", "1"}, {"c", "3"}}),
              written + 1);
    const std::vector<std::string_view> keys = {"c", "b", "a"};
    zebx::ReadRequest named;
    named.keys = keys;
    const zebx::Result<zebx::EntriesSnapshot> read = domain->readItems(named);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].key, "c");
    EXPECT_EQ((*read)[1].value, "1");
    EXPECT_EQ(read->mark(), (zebx::RevisionMark{FakeZebx::kHistory, written + 1}));
    EXPECT_EQ(domain->readItems(zebx::ReadRequest{}).value().size(), 2u);

    zebx::ReadRequest part;
    part.limit = 1;
    const zebx::Result<zebx::EntriesSnapshot> first = domain->readItems(part);
    if (today) {
      ASSERT_TRUE(first.ok()) << first.error();
      EXPECT_EQ(first->size(), 1u);
      EXPECT_TRUE(first->more());
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.outcome().status, CallStatus::kNotSent);
      EXPECT_THAT(first.outcome().reason, ::testing::HasSubstr("1.0.0 and does not offer bulk"));
    }
    domain.reset();
    released_.reset();
    zebx::UnregisterServer();
    store_->Clear();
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
