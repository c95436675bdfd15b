// The connector: the root query and the version handshake, registration and
// unregistration, and the trace points of the static entry points.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/fakes.h"
#include "support/recording_connection.h"
#include "support/reports.h"
#include "support/stub_counts.h"
#include "vorn/testing.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"
#include "zebconnector/zebconnector.h"
#include "zebproxy/zebproxy.h"
#include "zebstub/zebstub.h"

namespace {

using namespace zeb_test;
namespace zeb = brel::iface::zeb;
namespace vorn = brel::shelf::vorn;
using vorn::ConnectionHandler;

// Compared character for character with what the observer logs. The registration test expects it
// once before each RegisterServerImpl, so a changed protocol checksum has to be changed here too.
constexpr char kChecksumEvent[] = "SetProtocolChecksum 9B50156599750809A7E7457CD0F773CE";
// Failures during connecting are reported under the connector's own method, while the trace points
// further down name the static IZebServer functions. The two names are not interchangeable in the
// checks.
constexpr char kConnectFunction[] = "brel::iface::zeb::IZebServerConnector::Connect";

// Every test starts and ends with nothing registered, no observer and no
// forced trace level; registrations stay inside this process.
class TheConnector : public ::testing::Test {
 protected:
  // Constructed with the fixture, so before a test body makes its first stub; TearDown consults it
  // last, once the registration is gone.
  zeb_test::StubCounts stub_counts_;
  void SetUp() override {
    vorn::SetTransportForTesting(vorn::TransportKind::kInProcess);
    // The connector is shared by the whole process, so a registration left by an earlier test
    // would show up here. A fatal failure in SetUp skips the test body, but TearDown still runs
    // and withdraws.
    ASSERT_EQ(zeb::zebServerConnector->RegisteredServerForTesting(), nullptr);
  }
  void TearDown() override {
    // The observer goes first, so the Withdraw below does not add an event to an observer that a
    // test installed.
    vorn::SetConnectorObserverForTesting(nullptr);
    rix::SetTraceLevelForTesting(-1);
    // Stays in scope until the end of TearDown, so it covers both the withdrawal and the stub
    // count check.
    rix::ScopedRecorderForTesting quiet;
    // Runs even when the test has already withdrawn; unregistering with nothing registered is
    // allowed, as a test below shows.
    FakeZebServer::Withdraw();
    stub_counts_.ExpectBack();
  }

  // ConnectImpl hands out `connection`, whose first Send answers `reply`.
  std::shared_ptr<RecordingObserver> ObserveWithScriptedRoot(
      const std::shared_ptr<RecordingConnection>& connection) {
    // Each call installs a new observer in place of the previous one, which is how the looped
    // tests give every case its own connection and scripted reply.
    auto observer = std::make_shared<RecordingObserver>();
    observer->connectionToHand = connection;
    vorn::SetConnectorObserverForTesting(observer);
    return observer;
  }

  // Builds the payload of a root reply: a four-byte little-endian object id, then the version as a
  // four-byte length and its characters. RootReply(5, "1.0.0") is 4 + 4 + 5 = 13 bytes, beginning
  // 05 00 00 00 05 00 00 00.
  static Bytes RootReply(int32_t objectId, const std::string& version) {
    return Concat({Le32(objectId), StringBytes(version)});
  }
};

TEST_F(TheConnector, SendsTheRootQueryAndReturnsAProxyForTheIdInTheReply) {
  rix::ScopedRecorderForTesting recorder;
  // "zeb" is not the first module here: the root query still carries module id 0.
  auto connection = std::make_shared<RecordingConnection>(
      ConnectionHandler::Role::kClient, std::vector<std::string>{"other", "zeb"});
  connection->ScriptReply(RootReply(5, "1.0.0"));
  auto observer = ObserveWithScriptedRoot(connection);

  std::shared_ptr<zeb::IZebServer> server = zeb::IZebServer::Connect();

  // A fatal check, because the lines below index the first entry.
  ASSERT_EQ(observer->Connections().size(), 1u);
  EXPECT_EQ(observer->Connections()[0].component, "ZEB");
  EXPECT_EQ(observer->Connections()[0].connectArgument, "");
  EXPECT_EQ(observer->Connections()[0].modules, std::vector<std::string>{"zeb"});

  // Nine bytes are a four-byte object id, one single byte and a four-byte integer, the same layout
  // that the stub test further down builds by hand for its request.
  EXPECT_EQ(connection->Allocations(), std::vector<int>{9});
  ASSERT_EQ(connection->Requests().size(), 1u);
  EXPECT_EQ(Hex(connection->Requests()[0]), "00 00 00 00 00 00 00 00 00");
  // Only the reply is given back; the request went to Send.
  EXPECT_EQ(connection->Events(), (std::vector<std::string>{"Allocate 9", "Send", "Free"}));
  EXPECT_EQ(connection->Freed(), connection->Replies());

  // Connect returns the interface type; the cast gets at the object id and the connection, which
  // must be the 5 from the reply and the very connection the observer handed out.
  auto proxy = std::dynamic_pointer_cast<zeb::ZebServerProxy>(server);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetObjectId(), 5);
  EXPECT_EQ(proxy->GetConnectionHandler(), connection);
  ExpectNoFatal(recorder);
}

TEST_F(TheConnector, ReportsAnyVersionButTheExactOneAndStillReturnsTheProxy) {
  struct Case {
    const char* serverVersion;
    const char* message;  // empty: no report
  };
  // The comparison is of whole strings, so a prefix, a trailing blank and an empty version all
  // count as different. The server's version comes first in the message, hence two blanks before
  // "!=" for "1.0.0 " and one straight after the parenthesis for "".
  const Case kCases[] = {
      {"1.0.0", ""},
      {"1.0.1", "Server version differs from client version (1.0.1 != 1.0.0)"},
      {"1.0", "Server version differs from client version (1.0 != 1.0.0)"},
      {"1.0.0 ", "Server version differs from client version (1.0.0  != 1.0.0)"},
      {"", "Server version differs from client version ( != 1.0.0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("server version '") + c.serverVersion + "'");
    // A fresh recorder for each case keeps one case's report from being counted in the next.
    rix::ScopedRecorderForTesting recorder;
    auto connection = std::make_shared<RecordingConnection>();
    connection->ScriptReply(RootReply(5, c.serverVersion));
    ObserveWithScriptedRoot(connection);

    std::shared_ptr<zeb::IZebServer> server = zeb::IZebServer::Connect();

    // Checked for mismatching versions too: the report does not end the call, and the caller still
    // gets a usable proxy type rather than null.
    ASSERT_TRUE(std::dynamic_pointer_cast<zeb::ZebServerProxy>(server));
    if (*c.message == '\0') {
      ExpectNoFatal(recorder);
    } else {
      ExpectOneFatal(recorder, "zebconnector", kConnectFunction, c.message);
    }
  }
}

TEST_F(TheConnector, StillComparesTheVersionWhenTheReferenceFailsToDecode) {
  rix::ScopedRecorderForTesting recorder;
  auto connection = std::make_shared<RecordingConnection>();
  // The id -1 is one the marshaller cannot turn into a reference, and the version differs as well,
  // so both reports are due from a single reply.
  connection->ScriptReply(RootReply(-1, "1.0.1"));
  ObserveWithScriptedRoot(connection);

  EXPECT_EQ(zeb::IZebServer::Connect(), nullptr);

  // The order matters: the id precedes the version in the reply, so the decoding report comes
  // first and the version report second. Decoding goes on past the bad reference, otherwise the
  // second would be absent.
  const auto fatals = recorder.Fatals();
  ASSERT_EQ(fatals.size(), 2u);
  EXPECT_EQ(fatals[0].message, "Failed to decode ZebServer");
  EXPECT_EQ(FileStem(fatals[0].file), "zebmarshaller");
  EXPECT_EQ(fatals[1].message, "Server version differs from client version (1.0.1 != 1.0.0)");
  EXPECT_EQ(connection->Freed(), connection->Replies()) << "the reply is given back";
}

TEST_F(TheConnector, ReportsALostRootQueryAndReturnsNull) {
  rix::ScopedRecorderForTesting recorder;
  auto connection = std::make_shared<RecordingConnection>();
  connection->ScriptNoReply();
  ObserveWithScriptedRoot(connection);

  EXPECT_EQ(zeb::IZebServer::Connect(), nullptr);

  // Exactly one report also means that no version comparison took place, since there was no reply
  // to take a version from.
  ExpectOneFatal(recorder, "zebconnector", kConnectFunction,
                 "The connection was lost unexpectedly during the root query");
  EXPECT_EQ(connection->ProxyCountForTesting(), 0u) << "nothing was decoded";
}

TEST_F(TheConnector, FailsWithAStreamErrorOnARootReplyCutShort) {
  rix::ScopedRecorderForTesting recorder;
  auto connection = std::make_shared<RecordingConnection>();
  // The object id, then a version whose announced length runs past the end.
  connection->ScriptReply(Concat({Le32(5), Le32(100), {'1', '.'}}));
  ObserveWithScriptedRoot(connection);

  // The string announces 100 bytes with only two left. The id 5 has been decoded by then, so a
  // proxy already exists when the exception unwinds Connect.
  EXPECT_THROW(zeb::IZebServer::Connect(), vorn::StreamUnderflowError);
  // The proxy decoded before the failure is dropped again and says so.
  const auto requests = connection->Requests();
  // The first request is the root query and the second comes from the proxy being destroyed; it
  // opens with object id 5 in little-endian order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Hex(requests[1]), "05 00 00 00 01 01 00 00 00 01 00 00 00");
}

TEST_F(TheConnector, AnswersTheRootQueryWithItsImplementationAndTheServerVersion) {
  // The id of the queried stub must not leak into the answer, so both the root id 0 and an
  // ordinary id are tried; the reply is later compared with the published stub's id.
  for (int32_t stubId : {0, 17}) {
    SCOPED_TRACE("stub id " + std::to_string(stubId));
    ObservingBroker* broker = nullptr;
    auto brokers = MakeObservingBrokers(&broker);
    const ScopedServerEnd server_end;
    const auto& connection = server_end.get();
    auto impl = std::make_shared<FakeZebServer>();
    std::shared_ptr<vorn::IStub> stub =
        brokers->broker->makeZebServerStub(impl.get(), stubId, connection, brokers, impl);
    // Making the stub by hand was itself recorded by the broker. Clearing that leaves only the
    // calls caused by Receive, which the count of one below depends on.
    broker->Clear();
    auto request = StreamOf(Concat({Le32(stubId), {0}, Le32(0)}));
    // Receive expects a stream already past the object id, so these four bytes are consumed first.
    // Without this it would take the id for the start of the message.
    request->Read(4);

    auto reply = stub->Receive(request, connection);

    ASSERT_TRUE(reply);
    EXPECT_EQ(zeb::serverVersion, "1.0.0");
    EXPECT_EQ(connection->Allocations(), std::vector<int>{4 + 4 + 5}) << "4 + size of \"1.0.0\"";
    EXPECT_TRUE(connection->WasFreed(request));
    // The implementation is published through the stub the runtime holds for
    // its address on this connection.
    const auto calls = broker->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].objectAddress, static_cast<void*>(impl.get()));
    // The broker's record holds the stub weakly, so a successful lock proves that something else
    // is keeping it alive after Receive has returned.
    std::shared_ptr<vorn::IStub> published = calls[0].stub.lock();
    ASSERT_TRUE(published) << "held by the connection";
    EXPECT_EQ(Hex(BytesOf(*reply)),
              Hex(Concat({Le32(published->GetObjectId()), StringBytes("1.0.0")})));
  }
}

TEST_F(TheConnector, TracesOnlyAtConnectConnectUsingBrokersAndUnregisterServer) {
  struct Case {
    const char* entryPoint;
    const char* tracedFunction;  // empty: never traces
  };
  // Both registering functions are listed with no traced name, so that a trace appearing there at
  // any of the levels fails the test.
  const Case kCases[] = {
      {"Connect", "brel::iface::zeb::IZebServer::Connect"},
      {"ConnectUsingBrokers", "brel::iface::zeb::IZebServer::ConnectUsingBrokers"},
      {"UnregisterServer", "brel::iface::zeb::IZebServer::UnregisterServer"},
      {"RegisterServer", ""},
      {"RegisterServerUsingBrokers", ""},
  };
  for (const Case& c : kCases) {
    for (int level : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(c.entryPoint) + " at trace level " + std::to_string(level));
      auto connection = std::make_shared<RecordingConnection>();
      connection->ScriptReply(RootReply(5, "1.0.0"));
      ObserveWithScriptedRoot(connection);
      auto server = std::make_shared<FakeZebServer>();
      std::shared_ptr<zeb::IZebServer> connected;

      // Started after the setup and just before the level is raised, so the traces counted below
      // belong to the one entry point called.
      rix::ScopedRecorderForTesting recorder;
      rix::SetTraceLevelForTesting(level);
      const std::string entry = c.entryPoint;
      if (entry == "Connect") connected = zeb::IZebServer::Connect();
      if (entry == "ConnectUsingBrokers")
        connected = zeb::IZebServer::ConnectUsingBrokers(zeb::MakeInterfaceBrokers());
      if (entry == "UnregisterServer") FakeZebServer::Withdraw();
      if (entry == "RegisterServer") FakeZebServer::Publish(server);
      if (entry == "RegisterServerUsingBrokers")
        FakeZebServer::PublishUsingBrokers(server, zeb::MakeInterfaceBrokers());
      // Lowered before the cleanup, because Withdraw is itself a traced entry point.
      rix::SetTraceLevelForTesting(0);

      const auto traces = recorder.Traces();
      // The threshold is level 2: Connect at level 1 expects no trace and at level 2 exactly one,
      // while RegisterServer expects none even at level 3.
      const bool expectTrace = *c.tracedFunction != '\0' && level >= 2;
      ASSERT_EQ(traces.size(), expectTrace ? 1u : 0u);
      if (expectTrace) {
        EXPECT_EQ(traces[0].function, c.tracedFunction);
        EXPECT_EQ(FileStem(traces[0].file), "zebconnector");
        EXPECT_EQ(traces[0].component, "ZEB");
        EXPECT_EQ(traces[0].message, "");
        EXPECT_GT(traces[0].line, 0);
      }
      ExpectNoFatal(recorder);
      // Declared before the recorder, the proxy would otherwise outlive it; resetting it here lets
      // it go while reports are still being recorded.
      connected.reset();
      FakeZebServer::Withdraw();
    }
  }
}

TEST_F(TheConnector, RegistersAgainForEachServerAndHoldsOnlyTheLast) {
  auto observer = std::make_shared<RecordingObserver>();
  vorn::SetConnectorObserverForTesting(observer);
  auto a = std::make_shared<FakeZebServer>();
  auto b = std::make_shared<FakeZebServer>();

  FakeZebServer::Publish(a);
  EXPECT_EQ(zeb::zebServerConnector->RegisteredServerForTesting(), a);
  FakeZebServer::Publish(b);

  // Replacing a server is simply a second registration: the checksum is announced again and no
  // UnregisterServerImpl comes in between.
  EXPECT_EQ(observer->Events(), (std::vector<std::string>{kChecksumEvent, "RegisterServerImpl",
                                                          kChecksumEvent, "RegisterServerImpl"}));
  const auto registrations = observer->Registrations();
  ASSERT_EQ(registrations.size(), 2u);
  const void* addresses[] = {a.get(), b.get()};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(registrations[i].component, "ZEB");
    EXPECT_FALSE(registrations[i].registerFlag);
    EXPECT_EQ(registrations[i].rootInterface, "ZebServer");
    EXPECT_EQ(registrations[i].objectAddress, addresses[i]);
    EXPECT_EQ(registrations[i].modules, std::vector<std::string>{"zeb"});
    EXPECT_TRUE(registrations[i].rootFactory);
  }
  EXPECT_EQ(zeb::zebServerConnector->RegisteredServerForTesting(), b);
  // One owner is left, the local variable. The observer's registration keeps only an address and
  // does not extend the server's life.
  EXPECT_EQ(a.use_count(), 1) << "the connector let go of A";

  FakeZebServer::Withdraw();
  EXPECT_EQ(observer->Events().back(), "UnregisterServerImpl");
  EXPECT_EQ(zeb::zebServerConnector->RegisteredServerForTesting(), nullptr);
  EXPECT_EQ(b.use_count(), 1);
}

TEST_F(TheConnector, UnregistersWithTheRuntimeEvenWithNothingRegistered) {
  auto observer = std::make_shared<RecordingObserver>();
  vorn::SetConnectorObserverForTesting(observer);
  // The connector passes the call on to the runtime without first checking whether it holds a
  // server.
  FakeZebServer::Withdraw();
  EXPECT_EQ(observer->Events(), std::vector<std::string>{"UnregisterServerImpl"});
  EXPECT_EQ(zeb::zebServerConnector->RegisteredServerForTesting(), nullptr);
}

TEST_F(TheConnector, MakesRootStubsThroughTheRegisteredBrokerForTheServerRegisteredAtTheTime) {
  auto observer = std::make_shared<RecordingObserver>();
  vorn::SetConnectorObserverForTesting(observer);
  ObservingBroker* broker = nullptr;
  auto brokers = MakeObservingBrokers(&broker);
  auto a = std::make_shared<FakeZebServer>();
  auto b = std::make_shared<FakeZebServer>();
  FakeZebServer::PublishUsingBrokers(a, brokers);
  vorn::StubFactory factory = observer->Registrations().at(0).rootFactory;
  auto serverEnd = std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);

  auto root = std::dynamic_pointer_cast<zeb::ZebServerStub>(factory(a.get(), 0, serverEnd));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetImplementation(), a);
  EXPECT_EQ(root->GetObjectId(), 0);
  EXPECT_EQ(root->GetObjectAddress(), a.get());
  ASSERT_EQ(broker->Calls().size(), 1u);
  EXPECT_EQ(broker->Calls()[0].operation, "makeZebServerStub");
  EXPECT_EQ(broker->Calls()[0].brokers, brokers.get());
  EXPECT_EQ(broker->Calls()[0].connection.lock(), serverEnd);

  // The factory reads the registration when it is called, not when it was made.
  FakeZebServer::Publish(b);
  // The address of the first server is passed again on purpose: the implementation comes from the
  // current registration, not from the address argument.
  auto later = std::dynamic_pointer_cast<zeb::ZebServerStub>(factory(a.get(), 0, serverEnd));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->GetImplementation(), b);

  // Only the factories keep the record: once withdrawn (and the stubs gone),
  // what is left is ours and the observer's copy of the first factory.
  FakeZebServer::Withdraw();
  root.reset();
  later.reset();
  broker->Clear();
  // This local copy keeps the brokers alive as well, so it has to go before the count is read.
  factory = nullptr;
  EXPECT_EQ(brokers.use_count(), 2);
}

TEST_F(TheConnector, LetsTheRuntimeMakeRootStubsWhileTheServerIsReplaced) {
  // The socket transport makes root stubs on its connection threads while the
  // application may register again: each stub must get one whole registration.
  auto observer = std::make_shared<RecordingObserver>();
  vorn::SetConnectorObserverForTesting(observer);
  auto a = std::make_shared<FakeZebServer>();
  auto b = std::make_shared<FakeZebServer>();
  FakeZebServer::Publish(a);
  // Taken once before the thread starts, so the thread shares only the connector's registration
  // with the publishing loop, not the observer's list.
  const vorn::StubFactory factory = observer->Registrations().at(0).rootFactory;
  auto serverEnd = std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);

  constexpr int kRounds = 2000;
  // The lambda captures the locals by reference, so the join below must come before they go out of
  // scope. A failed ASSERT_TRUE only returns from the lambda, ending the thread early.
  std::thread runtimeThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto stub = std::dynamic_pointer_cast<zeb::ZebServerStub>(factory(a.get(), 0, serverEnd));
      ASSERT_TRUE(stub);
      const auto impl = stub->GetImplementation();
      ASSERT_TRUE(impl == a || impl == b);
    }
  });
  // The first server is registered already, so even rounds switch to the second and odd rounds
  // switch back; each of the 200 calls changes the registration while up to 2000 stubs are being
  // made.
  for (int i = 0; i < kRounds / 10; ++i) FakeZebServer::Publish(i % 2 == 0 ? b : a);
  runtimeThread.join();
}

TEST_F(TheConnector, ConnectsThroughACallersDerivedBroker) {
  rix::ScopedRecorderForTesting recorder;
  auto server = std::make_shared<FakeZebServer>();
  // Supplies a real registration for Connect to reach inside this process; no scripted connection
  // is used here, and the registration lasts to the end of the test.
  ScopedPublication publication(server);
  ObservingBroker* broker = nullptr;
  auto brokers = MakeObservingBrokers(&broker);

  std::shared_ptr<zeb::IZebServer> connected = zeb::IZebServer::ConnectUsingBrokers(brokers);

  ASSERT_TRUE(connected);
  auto calls = broker->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "makeZebServerProxy");
  EXPECT_EQ(std::dynamic_pointer_cast<vorn::IProxy>(connected), calls[0].proxy.lock())
      << "Connect returns the proxy the derived broker made";
  EXPECT_EQ(calls[0].brokers, brokers.get());

  // The record goes on with the proxy: what it yields is made by the same broker.
  std::shared_ptr<zeb::ISettings> settings = connected->getSettingsServer("s");
  ASSERT_TRUE(settings);
  // The earlier list was a copy, so it has to be fetched again to include the call made by
  // getSettingsServer.
  calls = broker->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].operation, "makeSettingsProxy");
  ExpectNoFatal(recorder);
}

}  // namespace
