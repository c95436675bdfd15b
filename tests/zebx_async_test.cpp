// The extended operations' forms that return at once (zeb/zebx_async.h), on
// each transport, driven by a loop of the test's own: several in flight on
// one connection while a watch is parked, each completed with what its
// blocking form answers; a cancelled one never completes.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_zebx.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "support/transports.h"
#include "vorn/call_options.h"
#include "vorn/testing.h"
#include "zeb/zebx.h"

namespace {

namespace vorn = brel::shelf::vorn;
namespace zebx = brel::iface::zebx;
using brel::iface::zeb::SettingItem;
using zeb_test::FakeZebx;
using Clock = std::chrono::steady_clock;

// Callbacks in these tests write to locals of the test body without a lock. That works because the
// loop is made without threads of its own, so completions are handled where `Run` calls
// `Dispatch`, on the test's thread.
class ExtendedAsync : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  // The transport is chosen and both servers are registered before `Connect`, which needs all
  // three. The connection is attached to the loop last, before a test starts its first call on it.
  void SetUp() override {
    vorn::SetTransportForTesting(GetParam());
    zeb_test::FakeZebServer::Publish(zeb_server_);
    ASSERT_TRUE(zebx::RegisterServer(store_).ok());
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok() && session->extended) << session.error();
    session_ = std::move(*session);
    domain_ = session_->extended->openDomain("d").value();
    loop_ = vorn::CallLoop::Create(vorn::CallLoop::Threads::kNone);
    loop_->Attach(vorn::ConnectionOf(domain_));
  }
  // The client's side goes first, domain, session, then loop, and only then the servers.
  // `ExpectBack` comes last because the stub count can return to its starting value only once
  // nothing here still holds a stub.
  void TearDown() override {
    domain_.reset();
    session_.reset();
    loop_.reset();
    zebx::UnregisterServer();
    zeb_test::FakeZebServer::Withdraw();
    store_->Clear();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    stub_counts_.ExpectBack();
  }
  // The application's loop, until `done` (or ten seconds).
  template <typename Done>
  bool Run(Done done) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (Clock::now() >= until) return false;
      // The wait is cut at 20 ms because `done` may depend on something that makes no descriptor
      // readable, such as the fake's `ParkedCount`. Each round therefore tests the condition and
      // the deadline again, even when no input came.
      pollfd p{loop_->descriptor(), POLLIN, 0};
      ::poll(&p, 1, 20);
      loop_->Dispatch();
    }
    return true;
  }

  zeb_test::StubCounts stub_counts_;
  zeb_test::ScopedTempDir dir_{"zeb-zebx-async"};
  // Reads `dir_.path()` while the members are being built, so it must stay declared after `dir_`.
  zeb_test::ScopedEnv dir_env_{"VORN_RUNTIME_DIR", dir_.path()};
  // The loop reads the socket, not the shared region.
  zeb_test::ScopedEnv shm_env_{"VORN_SHM", "0"};
  std::shared_ptr<zeb_test::FakeZebServer> zeb_server_ = std::make_shared<zeb_test::FakeZebServer>();
  std::shared_ptr<FakeZebx> store_ = std::make_shared<FakeZebx>();
  std::optional<zebx::Session> session_;
  std::shared_ptr<zebx::IDomain> domain_;
  std::shared_ptr<vorn::CallLoop> loop_;
};

INSTANTIATE_TEST_SUITE_P(OnEachTransport, ExtendedAsync, zeb_test::EachTransport(),
                         zeb_test::TransportName);

TEST_P(ExtendedAsync, OperationsInFlightBesideAParkedWatchCompleteWithTheirResults) {
  std::optional<zebx::Result<zebx::WatchBatch>> watched;
  zebx::async::watch(domain_, {zebx::WatchFilter::Prefix("x."), {FakeZebx::kHistory, 0}, 60000},
                     [&](zebx::Result<zebx::WatchBatch> batch) { watched = std::move(batch); });
  // Without this wait the calls below could finish before the watch reached the server, and the
  // test would not show them running beside a parked one.
  ASSERT_TRUE(Run([&] { return store_->ParkedCount() == 1; }));

  std::optional<zebx::Result<zebx::Revision>> written;
  std::optional<zebx::Result<zebx::Snapshot>> snapshot;
  std::optional<zebx::Result<std::vector<std::string>>> keys;
  std::optional<zebx::Result<std::vector<std::string>>> domains;
  zebx::async::write(domain_, {SettingItem("y.1", "1")},
                     [&](zebx::Result<zebx::Revision> r) { written = std::move(r); });
  zebx::async::read(domain_, {"y.1"}, [&](zebx::Result<zebx::Snapshot> s) { snapshot = std::move(s); });
  zebx::async::listKeys(domain_,
                        [&](zebx::Result<std::vector<std::string>> k) { keys = std::move(k); });
  zebx::async::listDomains(session_->extended, [&](zebx::Result<std::vector<std::string>> d) {
    domains = std::move(d);
  });
  // The expected values rest on the order of issue: the write commits "y.1" at revision 1, and the
  // read and both listings, sent after it on the same connection, must already see it.
  ASSERT_TRUE(Run([&] { return written && snapshot && keys && domains; }));
  EXPECT_EQ(**written, 1);
  ASSERT_TRUE(snapshot->ok()) << snapshot->error();
  EXPECT_EQ((*snapshot)->entries, (std::vector<zebx::Entry>{{"y.1", "1", 1}}));
  EXPECT_EQ(**keys, std::vector<std::string>{"y.1"});
  EXPECT_EQ(**domains, std::vector<std::string>{"d"});
  EXPECT_FALSE(watched) << "a change the filter leaves out wakes nobody";

  std::optional<zebx::Result<zebx::Revision>> woke;
  zebx::async::write(domain_, {SettingItem("x.1", "yes")},
                     [&](zebx::Result<zebx::Revision> r) { woke = std::move(r); });
  // Both are awaited, as the write's answer and the watch's may come in either order. "y.1" took
  // revision 1, so "x.1" is committed at 2, the revision the change must carry.
  ASSERT_TRUE(Run([&] { return woke && watched; }));
  ASSERT_TRUE(watched->ok()) << watched->error();
  EXPECT_EQ((*watched)->changes,
            (std::vector<zebx::Change>{{zebx::Change::Kind::kSet, "x.1", "yes", 2}}));

  // A refusal of the server arrives as the blocking form's.
  std::optional<zebx::Result<std::shared_ptr<zebx::IDomain>>> refused;
  zebx::async::openDomain(session_->extended, "refused",
                          [&](zebx::Result<std::shared_ptr<zebx::IDomain>> d) { refused = std::move(d); });
  ASSERT_TRUE(Run([&] { return refused.has_value(); }));
  EXPECT_EQ(refused->outcome().reason, "domain \"refused\" is refused");
}

TEST_P(ExtendedAsync, ACancelledOperationNeverCompletes) {
  bool ran = false;
  vorn::PendingCall call = zebx::async::listKeys(
      domain_, [&](zebx::Result<std::vector<std::string>>) { ran = true; });
  EXPECT_TRUE(call.Cancel());
  std::optional<zebx::Result<zebx::Revision>> after;
  // A later call on the same connection keeps the loop running after the cancel, so `ran` is
  // checked after answers were dispatched and not merely before the loop had a chance to run.
  zebx::async::write(domain_, {SettingItem("a", "1")},
                     [&](zebx::Result<zebx::Revision> r) { after = std::move(r); });
  ASSERT_TRUE(Run([&] { return after.has_value(); }));
  EXPECT_EQ(**after, 1);
  EXPECT_FALSE(ran);
}

}  // namespace
