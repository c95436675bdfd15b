// The four service operations: what travels, what the implementation sees,
// what comes back, and what happens when the call fails on either side.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/recording_connection.h"
#include "support/reports.h"
#include "support/stub_counts.h"
#include "vorn/marshallers.h"
#include "vorn/testing.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"
#include "zeb/marshallers.h"
#include "zebproxy/zebproxy.h"
#include "zebstub/zebstub.h"

namespace {

using namespace zeb_test;
namespace zeb = brel::iface::zeb;
namespace vorn = brel::shelf::vorn;
using vorn::ConnectionHandler;
using vorn::StringMarshaller;
using zeb::PossibleValues;
using zeb::SettingItem;
using zeb::SettingKeys;
using zeb::SettingValues;

// The repeated key "a" and the item of two empty strings are deliberate: an equality check against
// this list fails if order, a duplicate or an empty string is lost on the way.
const std::vector<SettingItem> kItems = {SettingItem("a", "1"), SettingItem("", ""),
                                         SettingItem("a", "dup")};
// Key "x" goes with two values and "y" with an empty list, so an inner list without elements has
// to survive the trip too.
const PossibleValues kPossible(SettingKeys{"x", "y"}, {SettingValues{"1", "2"}, SettingValues{}});

// A client end whose requests are dispatched by a recording server end that
// holds a stub for a FakeZebServer; the proxy for it was read from the wire as
// a client would read it.
class AServiceCall : public ::testing::Test {
 protected:
  void TearDown() override {
    proxy_.reset();
    // What the server end published stays until it closes, as a transport
    // closes it when its peer goes.
    serverEnd_->Close();
    client_->Close();
    stub_counts_.ExpectBack();
  }
  void SetUp() override {
    client_->AttachServerEnd(serverEnd_);
    settings_->itemsToAnswer = kItems;
    settings_->possibleToAnswer = kPossible;
    auto wire = std::make_shared<vorn::ByteStream>(4);
    zeb::ZebServerMarshaller::Encode(wire, server_, serverEnd_, brokers_);
    proxy_ = zeb::ZebServerMarshaller::Decode(wire, client_, brokers_);
    ASSERT_TRUE(proxy_);
  }

  // Fetching the settings object is itself a recorded call, so both ends are cleared afterwards
  // and a test finds its own first request at index 0. Call it before setting
  // server_->throwInCalls, because it needs getSettingsServer to succeed.
  std::shared_ptr<zeb::ISettings> SettingsProxy() {
    auto settings = proxy_->getSettingsServer("domain");
    EXPECT_TRUE(std::dynamic_pointer_cast<zeb::SettingsProxy>(settings));
    client_->ClearRecords();
    serverEnd_->ClearRecords();
    return settings;
  }

  zeb_test::StubCounts stub_counts_;
  std::shared_ptr<RecordingConnection> serverEnd_ =
      std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);
  std::shared_ptr<RecordingConnection> client_ = std::make_shared<RecordingConnection>();
  std::shared_ptr<zeb::InterfaceBrokers> brokers_ = zeb::MakeInterfaceBrokers();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  // Members are initialised in the order they are declared, so settings_ has to stay above
  // server_, which takes it in its constructor.
  std::shared_ptr<FakeZebServer> server_ = std::make_shared<FakeZebServer>(settings_);
  std::shared_ptr<zeb::IZebServer> proxy_;
};

TEST_F(AServiceCall, GetSettingsServerSendsTheNameAndYieldsASettingsProxy) {
  // The last name has a zero byte in the middle and is built with an explicit length of 3. Code
  // that treated it as a C string would deliver just "a".
  for (const std::string& name : std::vector<std::string>{"", "domain", std::string("a\0b", 3)}) {
    SCOPED_TRACE("name '" + name + "'");
    client_->ClearRecords();
    serverEnd_->ClearRecords();
    std::shared_ptr<zeb::ISettings> settings = proxy_->getSettingsServer(name);

    // The 9 is the request header: 4 bytes of object id, 1 of module id and 4 of method id.
    // Comparing the whole vector also checks that the call allocated one stream and not several.
    EXPECT_EQ(client_->Allocations(), std::vector<int>{9 + StringMarshaller::SizeOf(name)});
    EXPECT_EQ(serverEnd_->Allocations(), std::vector<int>{4}) << "the reply is one reference";
    EXPECT_EQ(server_->NamesAsked().back(), name);
    auto settingsProxy = std::dynamic_pointer_cast<zeb::SettingsProxy>(settings);
    ASSERT_TRUE(settingsProxy);
    // The reference in the reply is bound to the connection it arrived on, so later calls on the
    // settings proxy travel over the same client end.
    EXPECT_EQ(settingsProxy->GetConnectionHandler(), client_);
    EXPECT_EQ(client_->Freed(), client_->Replies()) << "the proxy gives the reply back";
  }
}

TEST_F(AServiceCall, OnTheSettingsProxyCarriesThatProxysOwnObjectId) {
  std::shared_ptr<zeb::ISettings> settings = SettingsProxy();
  const int32_t id = std::dynamic_pointer_cast<zeb::SettingsProxy>(settings)->GetObjectId();
  // The two ids have to differ, or the header check below could not tell whether the settings
  // proxy had sent its own id or the server proxy's.
  EXPECT_NE(id, std::dynamic_pointer_cast<zeb::ZebServerProxy>(proxy_)->GetObjectId());

  settings->getSetting({"k"});

  const Bytes request = client_->Requests().at(0);
  // Compares the 9 header bytes alone: the object id, module id 1, then method id 4 for
  // getSetting, with both ids as little-endian 32-bit numbers. The argument behind them is left
  // out.
  EXPECT_EQ(Hex(request.data(), 9), Hex(Concat({Le32(id), {1}, Le32(4)})));
}

TEST_F(AServiceCall, OnSettingsSizesEveryStreamExactlyAndDeliversTheValues) {
  std::shared_ptr<zeb::ISettings> settings = SettingsProxy();
  const SettingKeys keys{"a", "", "long key"};
  // Sizes are in bytes. A request is the 9 header bytes plus its argument, and an empty list still
  // takes 4, so those requests are 9 + 4 = 13 bytes long.
  struct Case {
    const char* operation;
    std::function<void()> call;
    int requestSize;
    int replySize;
  };
  const Case kCases[] = {
      {"getSetting",
       [&] { EXPECT_EQ(settings->getSetting(keys), kItems); },
       9 + zeb::SettingKeysMarshaller::SizeOf(keys), zeb::SettingItemsMarshaller::SizeOf(kItems)},
      {"getSetting, no keys",
       [&] { EXPECT_EQ(settings->getSetting({}), kItems); },
       9 + 4, zeb::SettingItemsMarshaller::SizeOf(kItems)},
      {"setSetting",
       [&] { settings->setSetting(kItems); },
       9 + zeb::SettingItemsMarshaller::SizeOf(kItems), 0},
      {"setSetting, empty list",
       [&] { settings->setSetting({}); },
       9 + 4, 0},
      {"getPossibleValues",
       [&] { EXPECT_EQ(settings->getPossibleValues("x"), kPossible); },
       9 + StringMarshaller::SizeOf("x"), zeb::PossibleValuesMarshaller::SizeOf(kPossible)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    client_->ClearRecords();
    serverEnd_->ClearRecords();
    // What the server end had done when the implementation was entered.
    std::vector<std::string> serverEventsAtCall;
    // The hook copies the server end's events while the call is still inside the implementation,
    // before a reply exists. At that moment the one event since the clearing above should be the
    // release of the request.
    settings_->onCall = [&](const std::string&) { serverEventsAtCall = serverEnd_->Events(); };

    c.call();

    EXPECT_EQ(client_->Allocations(), std::vector<int>{c.requestSize});
    EXPECT_EQ(static_cast<int>(client_->Requests().at(0).size()), c.requestSize);
    // setSetting expects one allocation of 0 bytes, not an absence of allocations. A call without
    // a result is still answered with an empty reply, which lets the proxy tell success from a
    // lost connection.
    EXPECT_EQ(serverEnd_->Allocations(), std::vector<int>{c.replySize});
    EXPECT_EQ(serverEventsAtCall, std::vector<std::string>{"Free"})
        << "the request is given back before the implementation runs";
    EXPECT_EQ(client_->Freed(), client_->Replies());
  }
  // The last hook refers to a vector that ended with its loop iteration, so the hook has to be
  // dropped before another call could run it.
  settings_->onCall = nullptr;
  // The fakes collect arguments over all the cases, so these lists also show that the empty calls
  // reached the implementation as calls of their own and in order.
  EXPECT_EQ(settings_->KeysAsked(), (std::vector<SettingKeys>{keys, {}}));
  EXPECT_EQ(settings_->ItemsWritten(), (std::vector<std::vector<SettingItem>>{kItems, {}}));
  EXPECT_EQ(settings_->PossibleKeysAsked(), std::vector<std::string>{"x"});
}

TEST_F(AServiceCall, WhoseImplementationThrowsLeavesNoStreamBehindOnTheServer) {
  std::shared_ptr<zeb::ISettings> settings = SettingsProxy();
  // Set after SettingsProxy(), whose own getSettingsServer call would otherwise fail.
  settings_->throwInCalls = true;
  server_->throwInCalls = true;
  struct Case {
    const char* operation;
    bool zebServer;
    int32_t methodId;
    Bytes argument;
  };
  // Each argument is a short but complete one, with Le32(0) standing for a list of no elements.
  // Decoding therefore succeeds, and the exception comes from the implementation and not from
  // reading the request.
  const Case kCases[] = {
      {"getSettingsServer", true, 2, StringBytes("d")},
      {"getSetting", false, 4, Le32(0)},
      {"setSetting", false, 5, Le32(0)},
      {"getPossibleValues", false, 6, StringBytes("k")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    serverEnd_->ClearRecords();
    // The stub is driven directly, without a proxy or a dispatching connection, so the exception
    // can be seen leaving Receive. The maker takes both the raw pointer and the shared pointer of
    // the same fake.
    std::shared_ptr<vorn::IStub> stub =
        c.zebServer ? brokers_->broker->makeZebServerStub(server_.get(), 1, serverEnd_, brokers_, server_)
                    : brokers_->broker->makeSettingsStub(settings_.get(), 2, serverEnd_, brokers_, settings_);
    auto request = StreamOf(Concat({Le32(1), {1}, Le32(c.methodId), c.argument}));
    // Receive is handed a stream whose object id has already been read, so those 4 bytes are
    // consumed here and the module id comes next. That is why the fixed id 1 also does for the
    // settings stub, which was made with id 2.
    request->Read(4);
    EXPECT_THROW(stub->Receive(request, serverEnd_), std::runtime_error);
    // The request must have been given back even though Receive ended by throwing, or each failed
    // call would leave a stream behind.
    EXPECT_TRUE(serverEnd_->WasFreed(request));
    EXPECT_TRUE(serverEnd_->Allocations().empty()) << "no reply was allocated";
  }
}

// Each test ends with the stubs it made let go.
using AServiceCallOverALostConnection = zeb_test::StubCountsTest;

// A lost setSetting is reported like the others (it used to pass for a
// success, which lost writes silently); the fixed texts of the others stay.
TEST_F(AServiceCallOverALostConnection, ReportsEveryOperationAndGivesTheMissingReplyBack) {
  auto connection = std::make_shared<RecordingConnection>();  // Send answers nothing
  auto brokers = zeb::MakeInterfaceBrokers();
  auto server = std::dynamic_pointer_cast<zeb::IZebServer>(
      brokers->broker->makeZebServerProxy(1, connection, brokers));
  auto settings = std::dynamic_pointer_cast<zeb::ISettings>(
      brokers->broker->makeSettingsProxy(2, connection, brokers));
  struct Case {
    const char* operation;
    std::function<void()> call;
    const char* function;  // empty: no report
    const char* message;
  };
  const Case kCases[] = {
      {"getSettingsServer", [&] { EXPECT_EQ(server->getSettingsServer("d"), nullptr); },
       "brel::iface::zeb::ZebServerProxy::getSettingsServer",
       "The connection was lost unexpectedly during method call but "
       "'ZebServer.getSettingsServer' has a return value or out params!"},
      {"getSetting", [&] { EXPECT_TRUE(settings->getSetting({"k"}).empty()); },
       "brel::iface::zeb::SettingsProxy::getSetting",
       "The connection was lost unexpectedly during method call but "
       "'Settings.getSetting' has a return value or out params!"},
      {"getPossibleValues", [&] { EXPECT_EQ(settings->getPossibleValues("k"), PossibleValues()); },
       "brel::iface::zeb::SettingsProxy::getPossibleValues",
       "The connection was lost unexpectedly during method call but "
       "'Settings.getPossibleValues' has a return value or out params!"},
      {"setSetting", [&] { settings->setSetting(kItems); },
       "brel::iface::zeb::SettingsProxy::setSetting",
       "The connection was lost unexpectedly during method call 'Settings.setSetting'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    rix::ScopedRecorderForTesting recorder;
    connection->ClearRecords();
    c.call();
    ExpectOneFatal(recorder, "zebproxy", c.function, c.message);
    EXPECT_EQ(vorn::LastCallOutcome().status, vorn::CallStatus::kConnectionLost);
    const std::string last = connection->Events().back();
    if (std::string(c.operation) == "setSetting") {
      EXPECT_EQ(last, "Free (empty)") << "the missing reply is given back";
    } else {
      EXPECT_EQ(last, "Send") << "nothing is decoded from a missing reply";
    }
  }
}

// --- Through the runtime, on each transport -----------------------------------

// Client and server live in this process; the runtime carries the calls either
// straight to the server end or over its Unix socket, in a runtime dir of the
// test's own.
class TheService : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  void SetUp() override { vorn::SetTransportForTesting(GetParam()); }
  void TearDown() override {
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    rix::SetTraceLevelForTesting(-1);
    stub_counts_.ExpectBack();
  }

  zeb_test::StubCounts stub_counts_;

  ScopedTempDir runtimeDir_{"zeb-service"};
  // Has to stay below runtimeDir_, whose path it reads when constructed. Destruction runs the
  // other way round, so this object goes before the directory it names.
  ScopedEnv runtimeDirEnv_{"VORN_RUNTIME_DIR", runtimeDir_.path()};
};

INSTANTIATE_TEST_SUITE_P(OnEachTransport, TheService,
                         ::testing::Values(vorn::TransportKind::kInProcess,
                                           vorn::TransportKind::kSocket),
                         [](const ::testing::TestParamInfo<vorn::TransportKind>& info) {
                           // gtest appends this to the test name, as in
                           // OnEachTransport/TheService.KeepsServingAfterAnImplementationThrows/Socket.
                           // The names have to be unique and made of letters, digits and
                           // underscores.
                           return info.param == vorn::TransportKind::kInProcess ? "InProcess"
                                                                                : "Socket";
                         });

TEST_P(TheService, ServesTheWholePathAndLeavesNoStubBehind) {
  rix::ScopedRecorderForTesting recorder;
  auto settings = std::make_shared<FakeSettings>();
  settings->itemsToAnswer = kItems;
  settings->possibleToAnswer = kPossible;
  auto server = std::make_shared<FakeZebServer>(settings);
  ScopedPublication publication(server);
  {
    std::shared_ptr<zeb::IZebServer> client = zeb::IZebServer::Connect();
    ASSERT_TRUE(std::dynamic_pointer_cast<zeb::ZebServerProxy>(client));
    std::shared_ptr<zeb::ISettings> remote = client->getSettingsServer("domain");
    ASSERT_TRUE(std::dynamic_pointer_cast<zeb::SettingsProxy>(remote));
    EXPECT_EQ(client->getSettingsServer("domain"), remote) << "one proxy per remote object";

    EXPECT_EQ(remote->getSetting({"a", "b"}), kItems);
    remote->setSetting(kItems);
    EXPECT_EQ(remote->getPossibleValues("a"), kPossible);

    EXPECT_EQ(server->NamesAsked(), (std::vector<std::string>{"domain", "domain"}));
    EXPECT_EQ(settings->KeysAsked(), (std::vector<SettingKeys>{SettingKeys{"a", "b"}}));
    EXPECT_EQ(settings->ItemsWritten(), std::vector<std::vector<SettingItem>>{kItems});
    EXPECT_EQ(settings->PossibleKeysAsked(), std::vector<std::string>{"a"});
    EXPECT_GT(vorn::HeldStubCountForTesting(), stub_counts_.before());
  }
  EXPECT_EQ(stub_counts_.Settled(), stub_counts_.before())
      << "with every proxy gone, the connection and its server end are gone too";
  EXPECT_EQ(settings.use_count(), 2) << "held by the test and the server only";
  ExpectNoFatal(recorder);
}

TEST_P(TheService, KeepsServingAfterAnImplementationThrows) {
  auto settings = std::make_shared<FakeSettings>();
  settings->itemsToAnswer = kItems;
  auto server = std::make_shared<FakeZebServer>(settings);
  ScopedPublication publication(server);
  std::shared_ptr<zeb::IZebServer> client = zeb::IZebServer::Connect();
  std::shared_ptr<zeb::ISettings> remote = client->getSettingsServer("domain");
  ASSERT_TRUE(remote);

  {
    rix::ScopedRecorderForTesting recorder;
    settings->throwInCalls = true;
    // The exception stays on the server side. The client gets an empty list and a report, not a
    // throw.
    EXPECT_TRUE(remote->getSetting({"a"}).empty());
    // The server's reason reaches the caller; this is no lost connection.
    ExpectOneFatal(recorder, "zebproxy", "brel::iface::zeb::SettingsProxy::getSetting",
                   "Call 'Settings.getSetting' failed at the server: "
                   "FakeSettings: getSetting failed");
    EXPECT_EQ(vorn::LastCallOutcome().status, vorn::CallStatus::kFailedAtServer);
    // The outcome carries the exception's bare text, while the report above puts the proxy's own
    // sentence in front of it.
    EXPECT_EQ(vorn::LastCallOutcome().reason, "FakeSettings: getSetting failed");
    EXPECT_TRUE(vorn::IsConnectionAlive(remote));
  }
  {
    rix::ScopedRecorderForTesting recorder;
    server->throwInCalls = true;
    EXPECT_EQ(client->getSettingsServer("other"), nullptr);
    ExpectOneFatal(recorder, "zebproxy", "brel::iface::zeb::ZebServerProxy::getSettingsServer",
                   "Call 'ZebServer.getSettingsServer' failed at the server: "
                   "FakeZebServer: getSettingsServer failed");
  }
  // The same two proxies are used again without reconnecting, which shows that neither failure
  // damaged the connection or the stubs behind them.
  settings->throwInCalls = false;
  server->throwInCalls = false;
  rix::ScopedRecorderForTesting recorder;
  EXPECT_EQ(remote->getSetting({"a"}), kItems);
  EXPECT_TRUE(vorn::LastCallOutcome().ok()) << "a success clears the failure before it";
  EXPECT_TRUE(client->getSettingsServer("domain"));
  ExpectNoFatal(recorder);
}

TEST_P(TheService, AnswersMalformedRequestsWithNoReplyAndKeepsServing) {
  auto settings = std::make_shared<FakeSettings>();
  settings->itemsToAnswer = kItems;
  ScopedPublication publication(std::make_shared<FakeZebServer>(settings));
  std::shared_ptr<zeb::IZebServer> client = zeb::IZebServer::Connect();
  std::shared_ptr<zeb::ISettings> remote = client->getSettingsServer("domain");
  auto proxy = std::dynamic_pointer_cast<zeb::SettingsProxy>(remote);
  ASSERT_TRUE(proxy);
  std::shared_ptr<ConnectionHandler> connection = proxy->GetConnectionHandler();
  // The module id is asked of the connection instead of being written as a constant. These 5 bytes
  // are the valid part of each request below, and the method id comes from the case.
  const Bytes header = Concat({Le32(proxy->GetObjectId()), {connection->GetModuleId("zeb")}});

  struct Case {
    const char* what;
    Bytes afterHeader;
    const char* report;  // the module's own report, if any
  };
  // The first case has 2 of the 4 method id bytes. The second announces 1000 keys and sends none.
  // The third claims a key of 2147483647 bytes and sends one, a length that would overflow if
  // added to an offset in 32-bit signed arithmetic. Method 2 exists, but on ZebServer, so the
  // settings stub must reject it just like 99.
  const Case kCases[] = {
      {"a header cut short", {4, 0}, ""},
      {"keys counted but missing", Concat({Le32(4), Le32(1000)}), ""},
      {"a key longer than the message", Concat({Le32(4), Le32(1), Le32(0x7fffffff), {'k'}}), ""},
      {"an item without its value", Concat({Le32(5), Le32(1), StringBytes("k")}), ""},
      {"a release count cut short", Concat({Le32(3), {1, 0}}), ""},
      {"a method of the other interface", Le32(2), "Unsupported method"},
      {"a method nobody has", Le32(99), "Unsupported method"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    rix::ScopedRecorderForTesting recorder;
    const Bytes bytes = Concat({header, c.afterHeader});
    auto request = connection->Allocate(static_cast<int>(bytes.size()));
    request->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    EXPECT_EQ(connection->Send(request, true), nullptr);
    // Cases with an empty report text leave the recorder unchecked, so they make no claim about
    // what was or was not reported.
    if (*c.report != '\0') {
      ExpectOneFatal(recorder, "zebstub", "brel::iface::zeb::SettingsStub::Receive", c.report);
    }
    // Nothing of the stub was harmed: the next ordinary call works.
    EXPECT_EQ(remote->getSetting({"a"}), kItems);
  }
  // One case is aimed at setSetting: a single item with a key but no value. A count of 0 shows
  // that the list has to be decoded in full before the implementation is entered.
  EXPECT_EQ(settings->ItemsWritten().size(), 0u) << "no half-read list reached the implementation";
}

// Hands out a settings object of its own for every name (kept for the test),
// so every name asked for costs the connection a stub.
class DomainPerNameServer final : public zeb::IZebServer {
 public:
  // The lookup inserts a null entry for a new name, and the reference to that entry lets the new
  // object be stored in place. Each domain answers with its own name, so a test can tell which
  // object served a call. The lock covers both lookup and creation, so simultaneous requests for
  // one name get the same object.
  std::shared_ptr<zeb::ISettings> getSettingsServer(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<FakeSettings>& domain = domains_[name];
    if (!domain) {
      domain = std::make_shared<FakeSettings>();
      domain->itemsToAnswer = {SettingItem("domain", name)};
    }
    return domain;
  }

 private:
  std::mutex mutex_;
  // Entries are not erased, so a domain outlives the client's proxy for it, and asking for the
  // name again yields the same object.
  std::map<std::string, std::shared_ptr<FakeSettings>> domains_;
};

TEST_P(TheService, RefusesAnObjectPastTheConnectionsLimitWithTheReasonAndKeepsServing) {
  // The root object and two domains.
  ScopedEnv limit("VORN_MAX_STUBS_PER_CONNECTION", std::string("3"));
  // Published after the limit is set, and connected later still, so the limit is in place however
  // early the runtime reads it.
  ScopedPublication publication(std::make_shared<DomainPerNameServer>());
  std::shared_ptr<zeb::IZebServer> client = zeb::IZebServer::Connect();
  ASSERT_TRUE(client);
  std::shared_ptr<zeb::ISettings> a = client->getSettingsServer("a");
  std::shared_ptr<zeb::ISettings> b = client->getSettingsServer("b");
  // The connection is now full: the root, "a" and "b" make 3.
  ASSERT_TRUE(a && b);
  {
    rix::ScopedRecorderForTesting recorder;
    EXPECT_EQ(client->getSettingsServer("c"), nullptr);
    // Copied at once, because the next call replaces the last outcome and the reason is needed
    // again for the expected report.
    const vorn::CallOutcome outcome = vorn::LastCallOutcome();
    EXPECT_EQ(outcome.status, vorn::CallStatus::kFailedAtServer);
    // The reason must give the number held and the variable that sets the limit. The rest of its
    // wording is left open.
    EXPECT_NE(outcome.reason.find("holds 3 objects"), std::string::npos) << outcome.reason;
    EXPECT_NE(outcome.reason.find("VORN_MAX_STUBS_PER_CONNECTION"), std::string::npos)
        << outcome.reason;
    ExpectOneFatal(recorder, "zebproxy", "brel::iface::zeb::ZebServerProxy::getSettingsServer",
                   "Call 'ZebServer.getSettingsServer' failed at the server: " + outcome.reason);
  }
  rix::ScopedRecorderForTesting recorder;
  // The connection goes on serving what it holds; a held domain crosses again.
  EXPECT_EQ(b->getSetting({}), (std::vector<SettingItem>{SettingItem("domain", "b")}));
  // "a" already has its stub, so sending it again takes no further place and works even at the
  // limit. The client also gets back the proxy it holds.
  EXPECT_EQ(client->getSettingsServer("a"), a);
  // A release makes room.
  b.reset();
  // Dropping b brings the connection down to 2 objects, so "c", refused before, becomes the third.
  // There is no wait in between, so the test relies on the release being handled ahead of this
  // request.
  std::shared_ptr<zeb::ISettings> c = client->getSettingsServer("c");
  ASSERT_TRUE(c);
  // The answer names "c", so the new proxy reaches that domain and not the one whose place it
  // took.
  EXPECT_EQ(c->getSetting({}), (std::vector<SettingItem>{SettingItem("domain", "c")}));
  ExpectNoFatal(recorder);
}

}  // namespace
