// Registering, finding and withdrawing components in one process, and the
// observer seam that module tests use to watch the connector.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/publishing_stub.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "support/test_connector.h"
#include "vorn/byte_stream.h"
#include "vorn/connect_error.h"
#include "vorn/connection_handler.h"
#include "vorn/connector.h"
#include "vorn/marshallers.h"
#include "vorn/remote_object.h"
#include "vorn/testing.h"

namespace vorn = brel::shelf::vorn;
using vorn::ByteStream;
using vorn::ConnectionHandler;
using zeb_test::Call;
using zeb_test::TestConnector;

namespace {

// The root of these tests publishes its object as "Thing"
// (support/publishing_stub.h) and counts its instances, so a test can tell
// that every one was let go.
class ThingStub final : public zeb_test::PublishingStub<ThingStub> {
 public:
  // Hands its arguments to the base under the fixed name "Thing". The count goes up only after the
  // base constructor has finished, so a throw there leaves it untouched.
  ThingStub(void* address, int32_t id, std::shared_ptr<ConnectionHandler> connection)
      : PublishingStub(address, id, std::move(connection), "Thing") {
    ++live;
  }
  ~ThingStub() override { --live; }

  // Shared by all tests in the process, so a stub that outlives its test is caught by the zero
  // check in TearDown. Atomic because stubs may be made and let go on different threads.
  static inline std::atomic<int> live{0};
};

// Records every root factory call.
struct RootProbe {
  std::atomic<int> calls{0};
  void* last_address = nullptr;
  // Starts at -1, which can't be mistaken for the root's id of 0, so a factory that was never
  // called is visible.
  int32_t last_id = -1;
  bool last_was_server = false;

  // The returned factory captures this probe by address, so the probe must be alive and unmoved
  // whenever the factory is called. Copies of the factory all count into the same probe.
  vorn::StubFactory Factory() {
    return [this](void* address, int32_t id, std::shared_ptr<ConnectionHandler> connection) {
      ++calls;
      last_address = address;
      last_id = id;
      // Must come before the return, which moves the connection into the stub and leaves this
      // pointer empty. A null connection is recorded as not being a server.
      last_was_server = connection && connection->IsServer();
      return std::make_shared<ThingStub>(address, id, std::move(connection));
    };
  }
};

// Root query of the test protocol: the id of the root object's ordinary stub,
// or -1 for an empty reply.
int32_t Publish(const std::shared_ptr<ConnectionHandler>& c) {
  // Object 0 is the root and the single byte 0 is the request. With the object first published on
  // a connection the result is 1; a withdrawn server gives a null reply and so -1.
  auto reply = Call(c, 0, {0});
  return reply ? vorn::IntMarshaller::Decode(reply, c) : -1;
}

// Turns a thrown runtime_error into its text. When nothing is thrown, the fixed marker is
// returned, so a search for the expected fragment fails and prints the marker as the reason.
// Exceptions of other types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

// Gives each test one connector, one probe and the in-process transport, then checks on the way
// out that no stub has been left behind.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::SetTransportForTesting(vorn::TransportKind::kInProcess);
  }
  // Runs after the test body's local clients are gone but before the fixture's members are.
  // Registrations are withdrawn first, while probe_ and object_ still exist, and the stub counts
  // are checked last, when nothing should be holding a stub.
  void TearDown() override {
    connector_->UnregisterServerImpl();
    vorn::SetConnectorObserverForTesting(nullptr);
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    stub_counts_.ExpectBack();
    EXPECT_EQ(ThingStub::live.load(), 0);
  }

  // Built with the fixture, ahead of any registration, so before() is the baseline. Tests compare
  // with it plus an offset rather than with absolute numbers.
  zeb_test::StubCounts stub_counts_;

  // Shortcut for the usual registration: flag false, root "Thing", object_ as the address and
  // probe_ as the source of the factory. Tests that need another connector, probe or flag call
  // RegisterServerImpl themselves.
  void Register(const std::string& component, std::vector<std::string> modules = {"zeb"}) {
    connector_->RegisterServerImpl(component, false, "Thing", &object_, probe_.Factory(),
                                   std::move(modules));
  }

  std::shared_ptr<TestConnector> connector_ = std::make_shared<TestConnector>();
  RootProbe probe_;
  // Only the address matters: tests compare it with what the factory or observer was given, and
  // the value is never read.
  int object_ = 0;
};

// Whatever keeps a connection from being made, the caller learns which
// component it was, and why in a kind it can act on: start a server, fix a
// setting, or look at the reason.
TEST_F(ConnectorTest, NoConnectionThrowsNamingTheComponentAndTheKindOfFailure) {
  const zeb_test::ScopedTempDir dir("vorn-connector-test");
  // Serves only "zeb", so the last case finds its component and then fails on the module "other".
  Register("COMP_ZEB_ONLY");
  // Each row gives the settings for one failed connect, the kind expected, and a fragment that
  // must appear in the message besides the component's name.
  const struct {
    const char* name;
    vorn::TransportKind transport;
    std::vector<std::pair<const char*, std::string>> env;
    const char* component;
    vorn::ConnectFailure failure;
    std::string message;
  } kCases[] = {
      {"not registered in this process",
       vorn::TransportKind::kInProcess,
       {},
       "NOSUCH_A",
       vorn::ConnectFailure::kNoServer,
       "\"NOSUCH_A\""},
      {"no socket in the runtime dir",
       vorn::TransportKind::kAuto,
       {{"VORN_RUNTIME_DIR", dir.path()}},
       "NOSUCH_B",
       vorn::ConnectFailure::kNoServer,
       dir.path() + "/NOSUCH_B.sock"},
      {"no runtime dir",
       vorn::TransportKind::kAuto,
       {{"VORN_RUNTIME_DIR", dir.path() + "/none"}},
       "NOSUCH_C",
       vorn::ConnectFailure::kNoServer,
       "does not exist"},
      {"a malformed timeout",
       vorn::TransportKind::kAuto,
       {{"VORN_RUNTIME_DIR", dir.path()}, {"VORN_CALL_TIMEOUT_MS", "abc"}},
       "NOSUCH_D",
       vorn::ConnectFailure::kBadSetting,
       "VORN_CALL_TIMEOUT_MS='abc'"},
      {"a relative runtime dir",
       vorn::TransportKind::kAuto,
       {{"VORN_RUNTIME_DIR", "relative"}},
       "NOSUCH_E",
       vorn::ConnectFailure::kBadSetting,
       "VORN_RUNTIME_DIR must be an absolute path"},
      {"a module not served",
       vorn::TransportKind::kInProcess,
       {},
       "COMP_ZEB_ONLY",
       vorn::ConnectFailure::kOther,
       "does not serve module \"other\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Keeps the variables set until the end of this iteration, so one case's settings don't reach
    // the next. Holding the guards by pointer lets the vector grow without copying or moving them.
    std::vector<std::unique_ptr<zeb_test::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<zeb_test::ScopedEnv>(name, value));
    vorn::SetTransportForTesting(c.transport);
    try {
      // All cases ask for the same two modules; the request matters only in the last one, since
      // the others fail before a server is found.
      connector_->ConnectImpl(c.component, "", {"zeb", "other"});
      // Reached only if no exception came. Anything other than a ConnectError escapes the handler
      // and fails the test too.
      ADD_FAILURE() << "connected";
    } catch (const vorn::ConnectError& e) {
      // Compares the names rather than the enum values, so a mismatch prints readable words.
      EXPECT_STREQ(vorn::ConnectFailureName(e.failure()), vorn::ConnectFailureName(c.failure));
      EXPECT_NE(std::string(e.what()).find(c.component), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The loop may have left another transport selected; this puts back the one SetUp chose before
  // the registration is withdrawn.
  vorn::SetTransportForTesting(vorn::TransportKind::kInProcess);
}

TEST_F(ConnectorTest, RootQueryReachesAStubMadeByTheRootFactory) {
  Register("COMP_ROOT");
  auto client = connector_->ConnectImpl("COMP_ROOT", "", {"zeb"});
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsServer());
  EXPECT_EQ(probe_.calls, 0);  // made on first use, not at connect

  EXPECT_EQ(Publish(client), 1);  // the root object's own stub is an ordinary one
  EXPECT_EQ(probe_.calls, 1);
  EXPECT_EQ(probe_.last_address, &object_);
  EXPECT_EQ(probe_.last_id, 0);
  EXPECT_TRUE(probe_.last_was_server);

  auto echoed = Call(client, 1, {42});
  // Stops the test here, because a null reply must not reach Decode.
  ASSERT_TRUE(echoed);
  EXPECT_EQ(vorn::ByteMarshaller::Decode(echoed, client), 42);

  EXPECT_EQ(Publish(client), 1);
  EXPECT_EQ(probe_.calls, 1);  // one root per connection
  // A second connection gets its own root stub, hence the second factory call, and its numbering
  // starts again at 1.
  auto second = connector_->ConnectImpl("COMP_ROOT", "", {"zeb"});
  EXPECT_EQ(Publish(second), 1);  // ids are per connection
  EXPECT_EQ(probe_.calls, 2);
}

TEST_F(ConnectorTest, RequestedModulesMustAllBeServed) {
  Register("COMP_MODULES", {"base", "zeb"});
  struct Case {
    std::vector<std::string> requested;
    const char* missing;  // null: connects
  };
  // An empty request is satisfied by any server, order plays no part, and names are
  // case-sensitive: "Base" is missing although "base" is served.
  const Case kCases[] = {
      {{}, nullptr},
      {{"zeb"}, nullptr},
      {{"zeb", "base"}, nullptr},
      {{"other"}, "\"other\""},
      {{"zeb", "Base"}, "\"Base\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.missing ? c.missing : "connects");
    if (c.missing == nullptr) {
      auto client = connector_->ConnectImpl("COMP_MODULES", "", c.requested);
      // Numbered by the server's list, whatever the client asked for.
      EXPECT_EQ(client->GetModuleId("base"), 1);
      // Even a client that asked for "zeb" alone, or listed it first, sees it as 2, because the
      // server registered "base" before it.
      EXPECT_EQ(client->GetModuleId("zeb"), 2);
    } else {
      const std::string message =
          ErrorOf([&] { connector_->ConnectImpl("COMP_MODULES", "", c.requested); });
      EXPECT_NE(message.find(c.missing), std::string::npos) << message;
    }
  }
}

// A typo in the limit stops the server from starting, rather than letting it
// serve with another bound than the one its operator meant.
TEST_F(ConnectorTest, AMalformedStubLimitRefusesTheRegistrationNamingTheVariable) {
  // Zero, a negative, a unit suffix, a leading space, and two values that are too large.
  // 2147483647 is refused while 2147483646 is accepted below, which pins the upper bound exactly.
  for (const char* value : {"0", "-1", "64k", " 10", "2147483647", "99999999999999"}) {
    SCOPED_TRACE(value);
    // Set before Register, since the limit is checked during registration, not at the first
    // connect.
    zeb_test::ScopedEnv limit("VORN_MAX_STUBS_PER_CONNECTION", std::string(value));
    const std::string message = ErrorOf([&] { Register("COMP_LIMIT"); });
    EXPECT_NE(message.find("\"COMP_LIMIT\""), std::string::npos) << message;
    // The value is quoted in the message, so stray blanks show: ' 10' rather than 10.
    EXPECT_NE(message.find(std::string("VORN_MAX_STUBS_PER_CONNECTION='") + value + "'"),
              std::string::npos)
        << message;
    EXPECT_THROW(connector_->ConnectImpl("COMP_LIMIT", "", {"zeb"}), std::runtime_error)
        << "nothing was registered";
  }
  zeb_test::ScopedEnv limit("VORN_MAX_STUBS_PER_CONNECTION", std::string("2147483646"));
  Register("COMP_LIMIT");
  EXPECT_EQ(Publish(connector_->ConnectImpl("COMP_LIMIT", "", {"zeb"})), 1);
}

TEST_F(ConnectorTest, UnregisteredServerIsNeverReachedAgain) {
  Register("COMP_GONE");
  auto early = connector_->ConnectImpl("COMP_GONE", "", {"zeb"});
  // Left without a root query until after the withdrawal, so both states are covered: a connection
  // with a root stub and one without.
  auto unused = connector_->ConnectImpl("COMP_GONE", "", {"zeb"});
  const int32_t published = Publish(early);
  ASSERT_EQ(published, 1);
  ASSERT_EQ(probe_.calls, 1);

  connector_->UnregisterServerImpl();

  EXPECT_EQ(Publish(unused), -1);  // root query answers empty ...
  EXPECT_EQ(Publish(early), -1);   // ... even where a root stub already exists
  EXPECT_EQ(probe_.calls, 1);      // and the factory is not called again
  // Addresses the published stub, id 1, directly and not through the root, which is why it still
  // answers.
  auto echoed = Call(early, published, {9});  // objects already handed out keep working
  ASSERT_TRUE(echoed);
  EXPECT_EQ(vorn::ByteMarshaller::Decode(echoed, early), 9);
  EXPECT_THROW(connector_->ConnectImpl("COMP_GONE", "", {"zeb"}), std::runtime_error);

  // Registering again does not reopen connections made for the old registration.
  Register("COMP_GONE");
  EXPECT_EQ(Publish(unused), -1);
  EXPECT_EQ(Publish(connector_->ConnectImpl("COMP_GONE", "", {"zeb"})), 1);
  // One call for the early connection and one for the newest; the unused one added none.
  EXPECT_EQ(probe_.calls, 2);
}

TEST_F(ConnectorTest, RegisteringAgainFromTheSameConnectorReplaces) {
  Register("COMP_REPLACE");
  // Connected but not yet queried, so no root stub exists when the registration is replaced. Its
  // first query then uses whichever factory is current.
  auto before = connector_->ConnectImpl("COMP_REPLACE", "", {"zeb"});
  RootProbe second;
  int other_object = 0;
  connector_->RegisterServerImpl("COMP_REPLACE", false, "Thing", &other_object, second.Factory(),
                                 {"zeb"});
  EXPECT_EQ(Publish(connector_->ConnectImpl("COMP_REPLACE", "", {"zeb"})), 1);
  EXPECT_EQ(Publish(before), 1);  // a connection made before reaches the new factory
  EXPECT_EQ(probe_.calls, 0);
  // One root for each of the two connections, both made by the replacement.
  EXPECT_EQ(second.calls, 2);
  EXPECT_EQ(second.last_address, &other_object);
}

TEST_F(ConnectorTest, AnotherConnectorCannotTakeALiveComponent) {
  Register("COMP_TAKEN");
  auto rival = std::make_shared<TestConnector>();
  RootProbe rival_probe;
  // The refusal comes as an exception at registration, and it must leave the first owner's entry
  // as it was.
  const std::string message = ErrorOf([&] {
    rival->RegisterServerImpl("COMP_TAKEN", false, "Thing", &object_, rival_probe.Factory(), {"zeb"});
  });
  EXPECT_NE(message.find("COMP_TAKEN"), std::string::npos) << message;
  EXPECT_EQ(Publish(connector_->ConnectImpl("COMP_TAKEN", "", {"zeb"})), 1);
  EXPECT_EQ(probe_.calls, 1);  // the original registration still serves

  connector_->UnregisterServerImpl();
  // Once the owner has withdrawn, the name is free and the same call succeeds.
  rival->RegisterServerImpl("COMP_TAKEN", false, "Thing", &object_, rival_probe.Factory(), {"zeb"});
  EXPECT_EQ(Publish(connector_->ConnectImpl("COMP_TAKEN", "", {"zeb"})), 1);
  EXPECT_EQ(rival_probe.calls, 1);
  // TearDown withdraws only what connector_ registered. This also has to happen while rival_probe
  // exists, as the factory points into it.
  rival->UnregisterServerImpl();
}

TEST_F(ConnectorTest, UnregisterWithdrawsEveryRegistrationOfThisConnectorOnly) {
  connector_->UnregisterServerImpl();  // nothing registered: nothing happens
  Register("COMP_ONE");
  Register("COMP_TWO");
  auto neighbour = std::make_shared<TestConnector>();
  RootProbe neighbour_probe;
  neighbour->RegisterServerImpl("COMP_THREE", false, "Thing", &object_, neighbour_probe.Factory(),
                                {"zeb"});
  connector_->UnregisterServerImpl();
  EXPECT_THROW(connector_->ConnectImpl("COMP_ONE", "", {"zeb"}), std::runtime_error);
  EXPECT_THROW(connector_->ConnectImpl("COMP_TWO", "", {"zeb"}), std::runtime_error);
  // Connecting alone is enough to show that the component is registered; no root stub is made.
  EXPECT_NO_THROW(connector_->ConnectImpl("COMP_THREE", "", {"zeb"}));
  neighbour->UnregisterServerImpl();
}

TEST_F(ConnectorTest, DestroyedConnectorWithdrawsItsRegistrations) {
  auto doomed = std::make_shared<TestConnector>();
  doomed->RegisterServerImpl("COMP_DOOMED", false, "Thing", &object_, probe_.Factory(), {"zeb"});
  // The client comes from a different connector than the one that registered: lookup spans the
  // process, and this connection doesn't keep the doomed connector alive.
  auto client = connector_->ConnectImpl("COMP_DOOMED", "", {"zeb"});
  // Drops the sole reference, so the destructor runs here and not at the end of the test.
  doomed.reset();
  // Its factory may point into the dead connector: it must not be reachable.
  EXPECT_EQ(Publish(client), -1);
  EXPECT_EQ(probe_.calls, 0);
  EXPECT_THROW(connector_->ConnectImpl("COMP_DOOMED", "", {"zeb"}), std::runtime_error);
}

TEST_F(ConnectorTest, DroppedClientEndReleasesItsStubs) {
  Register("COMP_DROP");
  auto client = connector_->ConnectImpl("COMP_DROP", "", {"zeb"});
  ASSERT_EQ(Publish(client), 1);
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 2);  // root + published
  // The only reference to the client end, so the release takes place within this call and can be
  // checked on the next line without waiting.
  client.reset();
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before());
  EXPECT_EQ(ThingStub::live.load(), 0);
}

TEST_F(ConnectorTest, ReleaseCallsBringTheCountBackToTheRoot) {
  Register("COMP_RELEASE");
  auto client = connector_->ConnectImpl("COMP_RELEASE", "", {"zeb"});
  ASSERT_EQ(Publish(client), 1);
  ASSERT_EQ(Publish(client), 1);  // crossed twice
  // Sent to stub 1. The last four bytes are the number 2, lowest byte first, matching the two
  // times Publish handed the object out. Only the root is then held, hence before() + 1.
  ASSERT_TRUE(Call(client, 1, {1, 2, 0, 0, 0}));  // release 2
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 1);
  client.reset();
}

TEST_F(ConnectorTest, DefaultListenerOperationsAreHarmless) {
  auto client = std::make_shared<ConnectionHandler>();
  connector_->LogCall("anything");
  // Calls the listener operations directly, without a server: an incoming stream is answered with
  // an empty result, and the rest need only return.
  EXPECT_FALSE(connector_->Receive(client->Allocate(0), client));
  connector_->Disconnected(client);
  connector_->ClientConnected();
  connector_->Disconnected();
}

// Records what the connector base was asked to do.
class RecordingObserver final : public vorn::ConnectorObserverForTesting {
 public:
  // Logs the request, then returns the substitute. While that is null, the connector goes on to
  // make a real connection.
  std::shared_ptr<ConnectionHandler> OnConnectImpl(const std::string& component,
                                                   const std::string& argument,
                                                   const std::vector<std::string>& modules) override {
    calls.push_back("connect " + component + " [" + argument + "] " + Join(modules));
    return substitute;
  }
  void OnSetProtocolChecksum(const std::string& checksum) override {
    calls.push_back("checksum " + checksum);
  }
  // Name, flag, root and modules go into the log line, as in "register COMP_SEEN 1 Thing zeb,x".
  // The address and the factory are kept apart so that tests can compare one and call the other.
  void OnRegisterServerImpl(const std::string& component, bool flag, const std::string& root,
                            void* address, const vorn::StubFactory& factory,
                            const std::vector<std::string>& modules) override {
    calls.push_back("register " + component + " " + (flag ? "1" : "0") + " " + root + " " +
                    Join(modules));
    last_address = address;
    last_factory = factory;
  }
  void OnUnregisterServerImpl() override { calls.push_back("unregister"); }

  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
    return s;
  }

  // One line per call in the order they came, so comparing the whole vector catches missing,
  // repeated and reordered calls alike.
  std::vector<std::string> calls;
  std::shared_ptr<ConnectionHandler> substitute;
  void* last_address = nullptr;
  vorn::StubFactory last_factory;
};

TEST_F(ConnectorTest, ObserverSeesEveryCallOnceWithItsArguments) {
  auto observer = std::make_shared<RecordingObserver>();
  vorn::SetConnectorObserverForTesting(observer);
  connector_->SetProtocolChecksum("ABC123");
  connector_->RegisterServerImpl("COMP_SEEN", true, "Thing", &object_, probe_.Factory(),
                                 {"zeb", "x"});
  auto client = connector_->ConnectImpl("COMP_SEEN", "arg", {"zeb"});
  EXPECT_EQ(Publish(client), 1);  // the calls still take effect
  client.reset();
  connector_->UnregisterServerImpl();
  // Compared before TearDown, whose own unregister call would otherwise add a line.
  EXPECT_EQ(observer->calls, (std::vector<std::string>{
                                 "checksum ABC123",
                                 "register COMP_SEEN 1 Thing zeb,x",
                                 "connect COMP_SEEN [arg] zeb",
                                 "unregister",
                             }));
  EXPECT_EQ(observer->last_address, &object_);
  ASSERT_TRUE(observer->last_factory);  // the very factory, callable by the test
  // Stands in for the server end of a connection, so the recorded factory can be called without
  // any client. The stub it makes is let go at the end of the next statement, before the live
  // count is checked.
  auto server = std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kServer);
  EXPECT_EQ(observer->last_factory(&object_, 0, server)->GetObjectId(), 0);
}

TEST_F(ConnectorTest, ObserverMaySubstituteTheConnection) {
  auto observer = std::make_shared<RecordingObserver>();
  observer->substitute = std::make_shared<ConnectionHandler>();
  vorn::SetConnectorObserverForTesting(observer);
  // No registration needed: the substitute is returned as it is.
  EXPECT_EQ(connector_->ConnectImpl("COMP_FAKE", "", {"zeb"}), observer->substitute);
  // With the observer gone, the same connect reaches the real lookup and fails, as COMP_FAKE was
  // never registered.
  vorn::SetConnectorObserverForTesting(nullptr);
  EXPECT_THROW(connector_->ConnectImpl("COMP_FAKE", "", {"zeb"}), std::runtime_error);
  // Only the first connect was seen; the one made after removal left no trace.
  EXPECT_EQ(observer->calls.size(), 1u);
}

}  // namespace
