// The extended module from a client's side: one connection with both modules,
// the fallback to zeb alone, every operation end to end, watches, and the
// watch helper, over both transports; and the module's bytes on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/fake_zebx.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/recording_connection.h"
#include "support/stub_counts.h"
#include "support/transports.h"
#include "support/typed_entry.h"
#include "support/watch_events.h"
#include "rix/rix_testing.h"
#include "vorn/testing.h"
#include "zeb/zebx.h"
#include "zebx/codecs.h"
#include "zebx/proxies.h"
#include "zebx/server_level.h"
#include "zebx/typed_read.h"

namespace vorn = brel::shelf::vorn;
namespace zebx = brel::iface::zebx;
using brel::iface::zeb::SettingItem;
using vorn::CallStatus;
using zeb_test::FakeZebx;
using zebx::WatchEvent;

namespace {

// An upper bound for the waits, not a delay: a wait ends as soon as its condition holds, so only a
// failing test takes the full ten seconds.
constexpr auto kPatience = std::chrono::seconds(10);

class Events : public zeb_test::WatchEvents {
 public:
  Events() : WatchEvents(kPatience) {}
};

// Turns an event into one line so that a whole sequence can be compared at once: a set of "a" to
// "1" at revision 2 becomes "set a=1 @2". The reason of an interruption is left out, so a test
// that cares about it reads the field itself.
std::string Describe(const WatchEvent& e) {
  switch (e.kind) {
    case WatchEvent::Kind::kSet:
      return "set " + e.key + "=" + e.value + " @" + std::to_string(e.revision);
    case WatchEvent::Kind::kRemoved:
      return "removed " + e.key + " @" + std::to_string(e.revision);
    // Lists the entries in the order they came, without their own revisions: one entry "k" with
    // value "3" at revision 3 gives "resync @3: k=3".
    case WatchEvent::Kind::kResync: {
      std::string s = "resync @" + std::to_string(e.revision) + ":";
      for (const auto& entry : e.entries) s += " " + entry.key + "=" + entry.value;
      return s;
    }
    case WatchEvent::Kind::kInterrupted:
      return "interrupted";
  }
  return "?";
}

std::vector<std::string> Described(const std::vector<WatchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Describe(e));
  return out;
}

// Runs each test once per transport against a fake zeb server and a fake extended store, both
// reached through real connections. A test that needs a server missing takes it away itself;
// `TearDown` runs the same steps whether or not that happened.
class Extended : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  // `TearDown` compares the count with the one this member was built with, so it stands first,
  // ahead of the servers and anything a test makes.
  zeb_test::StubCounts stub_counts_;
  void SetUp() override {
    vorn::SetTransportForTesting(GetParam());
    zeb_test::FakeZebServer::Publish(zeb_server_);
    ASSERT_TRUE(zebx::RegisterServer(store_).ok());
  }
  // The servers are withdrawn and the store cleared before the stubs are counted. The transport is
  // put back to automatic so that the choice does not leak into tests outside this suite.
  void TearDown() override {
    zebx::UnregisterServer();
    zeb_test::FakeZebServer::Withdraw();
    store_->Clear();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    stub_counts_.ExpectBack();
  }

  // Connects anew on each call, so two domains from here act as two separate clients. The session
  // is dropped on return and the domain must work without it. The result is null when the extended
  // module is missing, which is why callers check it before use.
  std::shared_ptr<zebx::IDomain> Domain(const std::string& name) {
    zebx::Result<zebx::Session> session = zebx::Connect();
    EXPECT_TRUE(session.ok()) << session.error();
    if (!session || !session->extended) return nullptr;
    return session->extended->openDomain(name).value();
  }

  zeb_test::ScopedTempDir dir_{"zeb-zebx"};
  // Depends on `dir_` being built already, so the two must keep this order.
  zeb_test::ScopedEnv dir_env_{"VORN_RUNTIME_DIR", dir_.path()};
  std::shared_ptr<zeb_test::FakeZebServer> zeb_server_ = std::make_shared<zeb_test::FakeZebServer>();
  std::shared_ptr<FakeZebx> store_ = std::make_shared<FakeZebx>();
};

INSTANTIATE_TEST_SUITE_P(OnEachTransport, Extended, zeb_test::EachTransport(),
                         zeb_test::TransportName);

TEST_P(Extended, OneConnectionCarriesBothModules) {
  zebx::Result<zebx::Session> session = zebx::Connect();
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE(session->settings);
  ASSERT_TRUE(session->extended) << session->unavailable;
  EXPECT_TRUE(session->unavailable.empty());
  // The interfaces do not show their connection, so the test casts down to the proxies behind
  // them. The extended proxy's connection must list both modules, in the order "zeb", "zebx".
  const auto* zeb_proxy = dynamic_cast<vorn::IProxy*>(session->settings.get());
  const auto* zebx_proxy = dynamic_cast<vorn::ProxyBase*>(session->extended.get());
  ASSERT_TRUE(zeb_proxy && zebx_proxy);
  EXPECT_EQ(zebx_proxy->connection()->modules(), (std::vector<std::string>{"zeb", "zebx"}));
  // Both work over it.
  EXPECT_TRUE(session->settings->getSettingsServer("d"));
  EXPECT_EQ(session->extended->revision()->history, FakeZebx::kHistory);
}

TEST_P(Extended, EveryOperationAnswersItsOutcome) {
  auto domain = Domain("d");
  ASSERT_TRUE(domain);
  // The value holds a zero byte and is given with its length of 2, since a plain literal would end
  // at the zero. Two items in one write make one commit, revision 1, and the keys are listed
  // sorted although "b" was written first.
  EXPECT_EQ(*domain->write({SettingItem("b", "2"), SettingItem("a", std::string("\0\n", 2))}), 1);
  EXPECT_EQ(*domain->listKeys(), (std::vector<std::string>{"a", "b"}));
  // A key that is not set is left out of the answer and is no error, so asking for two keys gives
  // one entry here.
  zebx::Result<zebx::Snapshot> snapshot = domain->read({"b", "missing"});
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->mark, (zebx::RevisionMark{FakeZebx::kHistory, 1}));
  EXPECT_EQ(snapshot->entries, (std::vector<zebx::Entry>{{"b", "2", 1}}));

  // Only "a" existed, so it alone is reported as removed, and the commit takes revision 2.
  zebx::Result<zebx::RemoveResult> removed = domain->remove({"a", "missing"});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->revision, 2);
  EXPECT_EQ(removed->removed, std::vector<std::string>{"a"});
  EXPECT_EQ(domain->remove({"missing"})->revision, 2) << "removing nothing commits nothing";

  // Replacing drops what is not in the new list, so "b" is gone. That the revision is 3 also
  // confirms that the empty removal before it used up no number.
  EXPECT_EQ(*domain->replace({SettingItem("c", "3")}), 3);
  EXPECT_EQ(*domain->listKeys(), std::vector<std::string>{"c"});

  zebx::Result<zebx::Session> session = zebx::Connect();
  EXPECT_EQ(*session->extended->listDomains(), std::vector<std::string>{"d"});
  zebx::Result<std::shared_ptr<zebx::IDomain>> refused = session->extended->openDomain("refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.outcome().status, CallStatus::kFailedAtServer);
  EXPECT_EQ(refused.outcome().reason, "domain \"refused\" is refused");
}

TEST_P(Extended, AWatchWaitsForTheNextCommitWithoutHoldingTheServer) {
  auto watcher = Domain("d");
  auto writer = Domain("d");
  ASSERT_TRUE(watcher && writer);
  const zebx::RevisionMark start{FakeZebx::kHistory, 0};
  zebx::Result<zebx::WatchBatch> now = watcher->watch({zebx::WatchFilter::All(), start, 0});
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->kind, zebx::WatchBatch::Kind::kNothingNew) << "a hold of 0 answers at once";

  // The blocking form would hold up the test's own thread, so it runs on another one while this
  // thread writes through a second connection.
  auto pending = std::async(std::launch::async, [&] {
    return watcher->watch({zebx::WatchFilter::Prefix("x."), start, 60000});
  });
  // The writes must come after the watch is parked. Written earlier, "x.1" would already be there
  // when the watch arrived, and it would answer without having waited.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return store_->ParkedCount() == 1; }, kPatience));
  EXPECT_EQ(*writer->write({SettingItem("y.1", "no")}), 1) << "other connections go on";
  EXPECT_EQ(store_->ParkedCount(), 1u) << "a change the filter leaves out wakes nobody";
  EXPECT_EQ(*writer->write({SettingItem("x.1", "yes")}), 2);
  // The watch was given a hold of 60 seconds, so an answer within ten shows that the commit woke
  // it and not the end of its hold. Only "x.1" is in the batch: "y.1", committed at 1, does not
  // match the prefix.
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  zebx::Result<zebx::WatchBatch> batch = pending.get();
  ASSERT_TRUE(batch.ok()) << batch.error();
  EXPECT_EQ(batch->kind, zebx::WatchBatch::Kind::kChanges);
  EXPECT_EQ(batch->changes,
            (std::vector<zebx::Change>{{zebx::Change::Kind::kSet, "x.1", "yes", 2}}));
}

TEST_P(Extended, WithoutTheExtendedModuleTheClientFallsBackToZeb) {
  // Only the extended module is taken away; the zeb server stays published. `Connect` therefore
  // succeeds with `extended` null and the cause in `unavailable`.
  zebx::UnregisterServer();
  zebx::Result<zebx::Session> session = zebx::Connect();
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_FALSE(session->extended);
  EXPECT_NE(session->unavailable.find("does not offer the extended interface"), std::string::npos)
      << session->unavailable;
  ASSERT_TRUE(session->settings);
  EXPECT_TRUE(session->settings->getSettingsServer("d")) << "zeb works as ever";

  // The helper cannot work without the extended module, so it fails at the start, with the same
  // text that the session gives, rather than falling back.
  zebx::Result<std::unique_ptr<zebx::Watch>> watch =
      zebx::Watch::Start({}, [](const WatchEvent&) {});
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.outcome().reason, session->unavailable);
}

TEST_P(Extended, NoServerIsAFailedConnectNamingTheComponent) {
  // With zeb withdrawn as well there is nothing to fall back to, so the connect itself fails.
  zebx::UnregisterServer();
  zeb_test::FakeZebServer::Withdraw();
  zebx::Result<zebx::Session> session = zebx::Connect();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.outcome().status, CallStatus::kConnectionLost);
  EXPECT_NE(session.error().find("\"ZEB\""), std::string::npos) << session.error();
  EXPECT_EQ(zebx::LastConnectFailure(), vorn::ConnectFailure::kNoServer);
}

// The kind of a connection not made is kept for the thread that asked, and
// the next Connect that makes one clears it: a caller never reads a stale
// "no server" after a later failure of another kind, or after a success.
TEST_P(Extended, TheLastConnectFailureIsTheCallingThreadsLastConnects) {
  zebx::UnregisterServer();
  zeb_test::FakeZebServer::Withdraw();
  ASSERT_FALSE(zebx::Connect().ok());
  ASSERT_EQ(zebx::LastConnectFailure(), vorn::ConnectFailure::kNoServer);
  std::thread([] {
    EXPECT_FALSE(zebx::LastConnectFailure()) << "another thread's";
  }).join();

  // Tried on the socket transport only. The failure must replace the earlier `kNoServer` with
  // `kBadSetting`, and the variable lasts only for this block, so the connect further down reads
  // the normal environment again.
  if (GetParam() == vorn::TransportKind::kSocket) {
    const zeb_test::ScopedEnv malformed("VORN_CALL_TIMEOUT_MS", "abc");
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.outcome().status, CallStatus::kNotSent);
    EXPECT_EQ(zebx::LastConnectFailure(), vorn::ConnectFailure::kBadSetting) << session.error();
  }

  zeb_test::FakeZebServer::Publish(zeb_server_);
  ASSERT_TRUE(zebx::RegisterServer(store_).ok());
  ASSERT_TRUE(zebx::Connect().ok());
  EXPECT_FALSE(zebx::LastConnectFailure());
}

// --- The watch helper

TEST_P(Extended, TheWatchHelperDeliversEveryChangeInCommitOrder) {
  auto writer = Domain("d");
  ASSERT_TRUE(writer);
  // Committed before the watch starts, as revision 1. No `after` is given, so the watch begins at
  // the present revision and this item must not show up among the events.
  ASSERT_TRUE(writer->write({SettingItem("before", "start")}).ok());
  Events events;
  zebx::Watch::Options options;
  options.domain = "d";
  auto watch = zebx::Watch::Start(options, events.Callback());
  ASSERT_TRUE(watch.ok()) << watch.error();
  EXPECT_EQ((*watch)->reached().revision, 1) << "from now on";

  // One commit with two items gives two events that share revision 2. The removal is then 3 and
  // the last write 4, so four events cover only three commits.
  ASSERT_TRUE(writer->write({SettingItem("a", "1"), SettingItem("b", "2")}).ok());
  ASSERT_TRUE(writer->remove({"a"}).ok());
  ASSERT_TRUE(writer->write({SettingItem("b", "3")}).ok());
  EXPECT_EQ(Described(events.First(4)),
            (std::vector<std::string>{"set a=1 @2", "set b=2 @2", "removed a @3", "set b=3 @4"}));
  // Waited for instead of read once, because the fourth event can be recorded before `reached` has
  // moved on to its revision.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return (*watch)->reached().revision == 4; }, kPatience));
}

TEST_P(Extended, TheWatchHelperResyncsWhereTheHistoryIsGone) {
  auto writer = Domain("d");
  ASSERT_TRUE(writer);
  // Three commits bring "k" to "3" at revision 3. The watch then asks to go on from 1, which is
  // below the limit of 2, so it gets the present state in place of the single changes.
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(writer->write({SettingItem("k", v)}).ok());
  store_->ResyncBelow(2);
  Events events;
  zebx::Watch::Options options;
  options.domain = "d";
  options.filter = zebx::WatchFilter::Keys({"k", "unset"});
  options.after = zebx::RevisionMark{FakeZebx::kHistory, 1};
  auto watch = zebx::Watch::Start(options, events.Callback());
  ASSERT_TRUE(watch.ok()) << watch.error();
  // The next write must wait for the resync. If it came first, the settings could be re-read with
  // "k" already at "4", and the expected "k=3" would not appear.
  ASSERT_EQ(events.First(1).size(), 1u);  // the settings as they are, re-read
  // Both items are in commit 4, but the filter names only "k" and "unset", so "other" brings no
  // event. "unset" has no value and is therefore missing from the resync too.
  ASSERT_TRUE(writer->write({SettingItem("k", "4"), SettingItem("other", "x")}).ok());
  EXPECT_EQ(Described(events.First(2)),
            (std::vector<std::string>{"resync @3: k=3", "set k=4 @4"}));
}

TEST_P(Extended, TheWatchHelperGoesOnAfterAFailedCall) {
  auto writer = Domain("d");
  Events events;
  zebx::Watch::Options options;
  options.domain = "d";
  // Keeps the pauses between retries short, as the test makes the helper fail several times in a
  // row.
  options.min_backoff = std::chrono::milliseconds(1);
  auto watch = zebx::Watch::Start(options, events.Callback());
  ASSERT_TRUE(watch.ok()) << watch.error();
  // A call has to be parked before it can be released; otherwise `ReleaseParked` would have
  // nothing to fail.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return store_->ParkedCount() == 1; }, kPatience));
  // Set before the release, since the helper may retry at once, and a retry that met no refusal
  // would make the run of failures shorter than intended.
  store_->RefuseWatches(2);
  store_->ReleaseParked();  // the parked call fails, and so do the next two
  // Being parked again means the helper has used up both refusals and is watching. The write made
  // now is the store's first commit, hence "@1".
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return store_->ParkedCount() == 1; }, kPatience));
  ASSERT_TRUE(writer->write({SettingItem("k", "v")}).ok());
  const std::vector<WatchEvent> got = events.First(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, WatchEvent::Kind::kInterrupted) << "told once, however often it retried";
  EXPECT_EQ(got[0].reason, "the fake stops");
  EXPECT_EQ(Describe(got[1]), "set k=v @1");
}

// A callback that throws is the application's fault, not the watch's: it is
// logged through the diagnostics library (so an application's handler sees
// it) and the next event still comes; the process goes on.
TEST_P(Extended, ACallbackThatThrowsIsLoggedAndTheWatchGoesOn) {
  auto writer = Domain("d");
  ASSERT_TRUE(writer);
  // Declared before the watch, as `events` is, so that both outlive it: locals are destroyed in
  // reverse order, and the callback uses `events` while the watch is alive.
  rix::ScopedRecorderForTesting recorder;
  Events events;
  zebx::Watch::Options options;
  options.domain = "d";
  // Each event is recorded before the throw, so the ones that fail are still counted. The two
  // throws differ on purpose: one has a `what()` text to log, the other is an `int`, which a
  // handler for `std::exception` would not catch.
  auto watch = zebx::Watch::Start(options, [&, record = events.Callback()](const WatchEvent& e) {
    record(e);
    if (e.key == "std") throw std::runtime_error("no room for it");
    if (e.key == "other") throw 42;
  });
  ASSERT_TRUE(watch.ok()) << watch.error();
  ASSERT_TRUE(writer->write({SettingItem("std", "1")}).ok());
  ASSERT_TRUE(writer->write({SettingItem("other", "2")}).ok());
  ASSERT_TRUE(writer->write({SettingItem("after", "3")}).ok());
  EXPECT_EQ(Described(events.First(3)),
            (std::vector<std::string>{"set std=1 @1", "set other=2 @2", "set after=3 @3"}));
  // Read after the third event has arrived, which is delivered after both throws were dealt with.
  // Other lines may have been recorded too, so only those about the callback are kept.
  std::vector<rix::Record> logged;
  for (const rix::Record& r : recorder.Logs()) {
    if (r.message.find("callback threw") != std::string::npos) logged.push_back(r);
  }
  ASSERT_EQ(logged.size(), 2u) << "one line per throw";
  EXPECT_EQ(logged[0].level, RIX_LEVEL_ERROR);
  EXPECT_EQ(logged[0].component, "ZEB");
  EXPECT_NE(logged[0].message.find("(no room for it)"), std::string::npos) << logged[0].message;
  EXPECT_NE(logged[1].message.find("goes on"), std::string::npos) << logged[1].message;
}

TEST_P(Extended, ADestroyedWatchStopsAtOnceEvenFromItsOwnCallback) {
  auto writer = Domain("d");
  {
    zebx::Watch::Options options;
    options.domain = "d";
    // Far longer than the ten seconds of patience, so a destructor that waited for the hold to end
    // would fail the check below.
    options.hold = std::chrono::minutes(10);
    auto watch = zebx::Watch::Start(options, [](const WatchEvent&) {});
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return store_->ParkedCount() == 1; }, kPatience));
    // Destroyed on another thread so that this one can time it. The lambda is `mutable` because
    // `reset` changes the pointer it captured.
    auto stopped = std::async(std::launch::async, [w = std::move(*watch)]() mutable { w.reset(); });
    EXPECT_EQ(stopped.wait_for(kPatience), std::future_status::ready)
        << "stopping does not wait for the hold time";
  }
  // Shared with the callback, which may still be returning once the test
  // body has seen it done: the body's stack is no place for what it touches.
  struct Shared {
    std::promise<void> done;
    std::unique_ptr<zebx::Watch> self;
    std::mutex mutex;
  };
  auto shared = std::make_shared<Shared>();
  std::future<void> done = shared->done.get_future();
  zebx::Watch::Options options;
  options.domain = "d";
  // The callback holds `shared` by value and `shared` holds the watch, a ring that `reset` breaks.
  // The promise is reached through the capture after the watch is gone, so the callback must
  // outlive the watch that called it.
  auto watch = zebx::Watch::Start(options, [shared](const WatchEvent&) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->self.reset();  // destroyed from inside its callback
    }
    shared->done.set_value();
  });
  ASSERT_TRUE(watch.ok());
  {
    // The watch is handed over under the lock that the callback takes, and before the write that
    // triggers it. Otherwise the callback could find `self` still empty and destroy nothing.
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->self = std::move(*watch);
  }
  ASSERT_TRUE(writer->write({SettingItem("k", "v")}).ok());
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(writer->write({SettingItem("k", "w")}).ok()) << "and nothing is called again";
}

// --- The module's bytes on the wire: one row per request.

// Each test ends with the stubs it made let go.
using ZebxWire = zeb_test::StubCountsTest;

// Pins the bytes of each request: the object's number in four bytes, the module's byte 02, the
// method in four bytes, low byte first, then the arguments. For `openDomain("d")` that is 03 00 00
// 00, 02, 03 00 00 00, then length 01 00 00 00 and 64.
TEST_F(ZebxWire, EveryRequestHasItsByteForm) {
  using zeb_test::Hex;
  auto connection = std::make_shared<zeb_test::RecordingConnection>(
      vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{"zeb", "zebx"});
  // The calls that depend on the server's level look for it on the connection, so it is kept there
  // before the first of them. Without the typed schema in it, `readTyped` would go out as method
  // 7.
  zebx::detail::KeepLevel(connection, zebx::detail::OwnLevel());
  zebx::ZebxServerProxy root(3, connection);
  zebx::DomainProxy domain(4, connection);
  zebx::LoadProxy load(5, connection);
  // The values have unequal bytes so that a wrong byte order would show: history 0x0102 goes out
  // as 02 01, and the hold of 500, which is 0x1f4, as f4 01.
  zebx::WatchRequest watch{zebx::WatchFilter::Prefix("p"), {0x0102, 7}, 500};
  // Each call's answer is left unread: only its request is looked at.
  struct Row {
    const char* call;
    std::function<void()> make;
    const char* request;
  };
  // Lists and strings are preceded by a four-byte count, sent even when it is zero, as in `remove`
  // and `replace`. In `write`, the first count is the number of items; the key and the value then
  // each bring their own length.
  const Row kRows[] = {
      {"listDomains", [&] { (void)root.listDomains(); }, "03 00 00 00 02 02 00 00 00"},
      {"openDomain", [&] { (void)root.openDomain("d"); }, "03 00 00 00 02 03 00 00 00 01 00 00 00 64"},
      {"revision", [&] { (void)root.revision(); }, "03 00 00 00 02 04 00 00 00"},
      {"listKeys", [&] { (void)domain.listKeys(); }, "04 00 00 00 02 06 00 00 00"},
      {"read", [&] { (void)domain.read({"k"}); },
       "04 00 00 00 02 07 00 00 00 01 00 00 00 01 00 00 00 6b"},
      {"write", [&] { (void)domain.write({SettingItem("k", "v")}); },
       "04 00 00 00 02 08 00 00 00 01 00 00 00 01 00 00 00 6b 01 00 00 00 76"},
      {"remove", [&] { (void)domain.remove({}); }, "04 00 00 00 02 09 00 00 00 00 00 00 00"},
      {"replace", [&] { (void)domain.replace({}); }, "04 00 00 00 02 0a 00 00 00 00 00 00 00"},
      // filter: kind 2, no keys, prefix "p"; after: history, revision (8 bytes
      // each); hold 500 ms
      {"watch", [&] { (void)domain.watch(watch); },
       "04 00 00 00 02 0b 00 00 00 02 00 00 00 00 01 00 00 00 70 "
       "02 01 00 00 00 00 00 00 07 00 00 00 00 00 00 00 f4 01 00 00"},
      // Additions after 1.0.0.
      {"level", [&] { (void)root.queryLevel(); }, "03 00 00 00 02 10 00 00 00"},
      {"load", [&] { (void)domain.load(true); }, "04 00 00 00 02 0c 00 00 00 01"},
      {"add", [&] { (void)load.add({SettingItem("k", "v")}); },
       "05 00 00 00 02 0e 00 00 00 01 00 00 00 01 00 00 00 6b 01 00 00 00 76"},
      {"commit", [&] { (void)load.commit(); }, "05 00 00 00 02 0f 00 00 00"},
      // To a server that offers the typed schema, a typed read goes as 19;
      // to one that does not, as 7 (below).
      {"readTyped", [&] { (void)domain.readTyped({"k"}); },
       "04 00 00 00 02 13 00 00 00 01 00 00 00 01 00 00 00 6b"},
      {"describe", [&] { (void)domain.describe({"k"}); },
       "04 00 00 00 02 14 00 00 00 01 00 00 00 01 00 00 00 6b"},
      {"schema", [&] { (void)root.schema(); }, "03 00 00 00 02 15 00 00 00"},
      {"check", [&] { (void)root.check(); }, "03 00 00 00 02 16 00 00 00"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.call);
    // Old records are dropped so that the single request checked below is this row's own.
    connection->ClearRecords();
    connection->ScriptNoReply();
    row.make();
    ASSERT_EQ(connection->Requests().size(), 1u);
    EXPECT_EQ(Hex(connection->Requests()[0]), row.request);
  }
}

TEST_F(ZebxWire, AWatchAnswerDecodesAndABrokenOneFails) {
  auto connection = std::make_shared<zeb_test::RecordingConnection>(
      vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{"zeb", "zebx"});
  zebx::DomainProxy domain(4, connection);
  const zeb_test::Bytes changes = {
      0x00,                                            // kChanges
      0x2a, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0,  // reached {42, 5}
      0x01, 0, 0, 0,                                   // one change
      0x01, 0x01, 0, 0, 0, 'k', 0, 0, 0, 0,            // removed "k", value ""
      0x05, 0, 0, 0, 0, 0, 0, 0};                      // at 5
  connection->ScriptReply(changes);
  zebx::Result<zebx::WatchBatch> batch = domain.watch({});
  ASSERT_TRUE(batch.ok()) << batch.error();
  EXPECT_EQ(batch->reached, (zebx::RevisionMark{42, 5}));
  EXPECT_EQ(batch->changes, (std::vector<zebx::Change>{{zebx::Change::Kind::kRemoved, "k", "", 5}}));

  zeb_test::Bytes unknown_kind = changes;
  // The first byte of the answer is the batch's kind. An unknown one must become an error that
  // names the number, not a batch of some default kind.
  unknown_kind[0] = 3;
  connection->ScriptReply(unknown_kind);
  EXPECT_NE(domain.watch({}).error().find("3 is no known kind"), std::string::npos);
  zeb_test::Bytes unknown_change = changes;
  // Byte 21 is the kind of the first change: one byte for the batch's kind, 16 for the mark and
  // four for the count come before it.
  unknown_change[21] = 2;
  connection->ScriptReply(unknown_change);
  EXPECT_FALSE(domain.watch({}).ok());
}

// A server budgets its answers with these before it builds them; an answer
// they undercount would pass the budget and then fail in the transport
// without the store's reason.
TEST_F(ZebxWire, AnswerSizesAreTheBytesTheAnswersTake) {
  // The empty pair shows the bare cost of an element. The lengths 300 and 70000 do not fit in one
  // and two bytes, so a length field that grew with its content would break the sums.
  const std::vector<std::pair<std::string, std::string>> elements = {
      {"k", "value"}, {"", ""}, {std::string(300, 'x'), std::string(70000, 'y')}};
  // Adds up a size as the budget does: the fixed part once, then for each element its overhead and
  // the bytes of its key. Values count only for answers that carry them, which the list of names
  // does not.
  const auto budgeted = [&](const zebx::AnswerSize& size, bool with_values) {
    size_t bytes = size.fixed;
    for (const auto& [key, value] : elements) {
      bytes += size.per_element + key.size() + (with_values ? value.size() : 0);
    }
    return bytes;
  };
  std::vector<SettingItem> items;
  zebx::Snapshot snapshot{{7, 9}, {}};
  std::vector<std::string> names;
  zebx::WatchBatch batch{zebx::WatchBatch::Kind::kChanges, {7, 9}, {}};
  for (const auto& [key, value] : elements) {
    items.emplace_back(key, value);
    snapshot.entries.push_back({key, value, 3});
    names.push_back(key);
    batch.changes.push_back({zebx::Change::Kind::kSet, key, value, 3});
  }
  EXPECT_EQ(budgeted(zebx::GetSettingAnswerSize(), true),
            static_cast<size_t>(brel::iface::zeb::SettingItemsMarshaller::SizeOf(items)));
  // A read is budgeted in its larger form, the typed one.
  EXPECT_EQ(budgeted(zebx::ReadAnswerSize(), true),
            vorn::Codec<zebx::TypedSnapshot>::SizeOf(zebx::detail::AllStored(snapshot)));
  // The plain form lacks the source byte of each entry, so a budget made for the typed form covers
  // a plain read as well.
  EXPECT_LT(vorn::Codec<zebx::Snapshot>::SizeOf(snapshot),
            vorn::Codec<zebx::TypedSnapshot>::SizeOf(zebx::detail::AllStored(snapshot)));
  EXPECT_EQ(budgeted(zebx::NamesAnswerSize(), false),
            vorn::Codec<std::vector<std::string>>::SizeOf(names));
  EXPECT_EQ(budgeted(zebx::WatchAnswerSize(), true), vorn::Codec<zebx::WatchBatch>::SizeOf(batch));
}

// To a server whose level does not offer the typed schema (one of 1.2.0, or
// of the base alone) a read goes in its base form, a typed one too (its
// entries taken as stored), and describe, schema and check fail without a
// byte sent, naming what the server lacks.
TEST_F(ZebxWire, AServerWithoutTheTypedSchemaIsReadAsBeforeAndAskedNothingElse) {
  // The first level offers other additions but not the typed schema, the second is the base alone.
  // Both must lead to the same behaviour, so the choice has to rest on what the level offers and
  // not on its being newer than the base.
  for (const zebx::ServerLevel& level :
       {zebx::ServerLevel{"1.2.0", {zebx::kLoadInParts, zebx::kHomes}},
        zebx::detail::BaseLevel()}) {
    SCOPED_TRACE(level.version);
    auto connection = std::make_shared<zeb_test::RecordingConnection>(
        vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{"zeb", "zebx"});
    zebx::detail::KeepLevel(connection, level);
    zebx::ZebxServerProxy root(3, connection);
    zebx::DomainProxy domain(4, connection);
    connection->ScriptNoReply();
    (void)domain.read({"k"});
    connection->ScriptNoReply();
    (void)domain.readTyped({"k"});
    // Both reads must have been sent, and with equal bytes: method 7, one key, "k". `readTyped`
    // falls back without the server noticing a difference.
    ASSERT_EQ(connection->Requests().size(), 2u);
    for (const auto& request : connection->Requests()) {
      EXPECT_EQ(zeb_test::Hex(request), "04 00 00 00 02 07 00 00 00 01 00 00 00 01 00 00 00 6b");
    }
    const std::function<vorn::CallOutcome()> unsent[] = {
        [&] { return domain.describe({"k"}).outcome(); },
        [&] { return root.schema().outcome(); },
        [&] { return root.check().outcome(); },
    };
    for (const auto& call : unsent) {
      // Cleared for each call so that an empty list says something about this call. No reply is
      // scripted, as nothing may be sent.
      connection->ClearRecords();
      const vorn::CallOutcome outcome = call();
      EXPECT_TRUE(connection->Requests().empty());
      EXPECT_EQ(outcome.status, CallStatus::kNotSent);
      EXPECT_NE(outcome.reason.find("the settings server's extended interface is " +
                                    level.version + " and does not offer a typed schema"),
                std::string::npos)
          << outcome.reason;
    }
  }
}

// A domain whose typed read answers one stored entry and one default, and
// whose read the same without the sources.
class DefaultingDomain final : public zebx::IDomain {
 public:
  // One list serves both reads and the test's expected values, so the plain and the typed answers
  // cannot drift apart.
  static const std::vector<zebx::TypedEntry> kTyped;

  zebx::Result<std::vector<std::string>> listKeys() override { return std::vector<std::string>(); }
  zebx::Result<zebx::TypedSnapshot> readTyped(const std::vector<std::string>&) override {
    return zebx::TypedSnapshot{{42, 5}, kTyped};
  }
  // Built from the typed entries by converting each one to a plain `Entry`, which drops its
  // source.
  zebx::Result<zebx::Snapshot> read(const std::vector<std::string>&) override {
    return zebx::Snapshot{{42, 5}, {kTyped.begin(), kTyped.end()}};
  }
  zebx::Result<zebx::Revision> write(const std::vector<SettingItem>&) override { return 0; }
  zebx::Result<zebx::RemoveResult> remove(const std::vector<std::string>&) override {
    return zebx::RemoveResult{};
  }
  zebx::Result<zebx::Revision> replace(const std::vector<SettingItem>&) override { return 0; }
  zebx::Result<zebx::WatchBatch> watch(const zebx::WatchRequest&) override {
    return zebx::WatchBatch{};
  }
};

// The two entries differ in source and in revision: the stored one was set at 3, while the default
// was never committed and carries 0.
const std::vector<zebx::TypedEntry> DefaultingDomain::kTyped = {
    zeb_test::TypedEntryOf("k", "v", 3, zebx::Source::kStored),
    zeb_test::TypedEntryOf("d", "70", 0, zebx::Source::kDefault)};

TEST_F(ZebxWire, ATypedReadDecodesEachEntrysSourceAndABadSourceFails) {
  auto connection = std::make_shared<zeb_test::RecordingConnection>(
      vorn::ConnectionHandler::Role::kClient, std::vector<std::string>{"zeb", "zebx"});
  zebx::detail::KeepLevel(connection, zebx::detail::OwnLevel());
  zebx::DomainProxy domain(4, connection);
  const zeb_test::Bytes answer = {
      0x2a, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0,  // mark {42, 5}
      0x02, 0, 0, 0,                                         // two entries
      0x01, 0, 0, 0, 'k', 0x01, 0, 0, 0, 'v',                // "k" = "v"
      0x03, 0, 0, 0, 0, 0, 0, 0, 0x00,                       // at 3, stored
      0x01, 0, 0, 0, 'd', 0x02, 0, 0, 0, '7', '0',           // "d" = "70"
      0x00, 0, 0, 0, 0, 0, 0, 0, 0x01};                      // at 0, the default
  connection->ScriptReply(answer);
  zebx::Result<zebx::TypedSnapshot> snapshot = domain.readTyped({"k", "d"});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->mark, (zebx::RevisionMark{42, 5}));
  EXPECT_EQ(snapshot->entries, DefaultingDomain::kTyped);
  EXPECT_EQ(zeb_test::Hex(connection->Requests().back()),
            "04 00 00 00 02 13 00 00 00 02 00 00 00 01 00 00 00 6b 01 00 00 00 64");

  zeb_test::Bytes unknown_source = answer;
  // The answer's last byte is the source of the second entry, so only that field is made invalid
  // and the rest still decodes.
  unknown_source.back() = 2;
  connection->ScriptReply(unknown_source);
  EXPECT_NE(domain.readTyped({}).error().find("2 is no known kind"), std::string::npos);
  zeb_test::Bytes cut = answer;
  // Without its last byte the answer ends just before the second entry's source. That must be an
  // error; an entry with an assumed source would hide a truncated answer.
  cut.pop_back();
  connection->ScriptReply(cut);
  EXPECT_FALSE(domain.readTyped({}).ok());
}

// An older client asks with method 7 and reads the plain form (read), a
// newer one with 19 and reads each entry's source after it (readTyped).
TEST_F(ZebxWire, AStubAnswersTheOldReadPlainAndTheTypedOneWithSources) {
  auto server = std::make_shared<vorn::ConnectionHandler>(
      vorn::ConnectionHandler::Role::kServer,
      std::vector<std::string>{"zeb", "zebx"});
  zebx::detail::KeepLevel(server, zebx::detail::OwnLevel());  // as the root factory does
  auto domain = std::make_shared<DefaultingDomain>();
  auto stub = vorn::MakeStub<zebx::IDomain>(domain.get(), 1, server, domain);
  // The start that both replies share: history 42 (2a), revision 5 and a count of two entries.
  const std::string mark = "2a 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 02 00 00 00 ";
  // The replies differ only by one byte after each entry's revision: method 19 adds 00 for the
  // stored entry and 01 for the default, while method 7 ends each entry with the revision.
  const struct {
    uint8_t method;
    std::string reply;
  } kRows[] = {
      {7, mark + "01 00 00 00 6b 01 00 00 00 76 03 00 00 00 00 00 00 00 "
                 "01 00 00 00 64 02 00 00 00 37 30 00 00 00 00 00 00 00 00"},
      {19, mark + "01 00 00 00 6b 01 00 00 00 76 03 00 00 00 00 00 00 00 00 "
                  "01 00 00 00 64 02 00 00 00 37 30 00 00 00 00 00 00 00 00 01"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(static_cast<int>(row.method));
    // Module 2, the method, no keys.
    auto request = zeb_test::StreamOf({2, row.method, 0, 0, 0, 0, 0, 0, 0});
    // The request is handed to the stub directly, so it starts at the module and has no object
    // number in front, unlike the requests recorded on a connection above.
    vorn::StreamPtr reply = stub->Receive(request, server);
    ASSERT_TRUE(reply);
    EXPECT_EQ(zeb_test::Hex(zeb_test::BytesOf(*reply)), row.reply);
  }
  server->Close();
}

}  // namespace
