// The remote-object frame: call header, release call, the stubs' dispatch and
// their reference counts, observed over a RecordingConnection.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/fakes.h"
#include "support/recording_connection.h"
#include "support/reports.h"
#include "support/stub_counts.h"
#include "wire/protocol.h"
#include "zeb/broker.h"
#include "zebproxy/zebproxy.h"
#include "zebstub/zebstub.h"

namespace {

using namespace zeb_test;
using brel::iface::zeb::InterfaceBrokers;
using brel::iface::zeb::MakeInterfaceBrokers;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IProxy;
using brel::shelf::vorn::IStub;

// Drives proxies and stubs of two interfaces over a recording connection and compares the exact
// bytes, events and reference counts with fixed expectations. MakeProxy builds the calling end;
// its requests are read back as hex once it has called or been dropped. MakeHeldStub builds the
// serving end inside the connection's stub table, and RequestAfterObjectId hands it hand-made
// frames positioned where Receive starts reading. Both directions share one layout: a four-byte
// little-endian object id, one module byte and a four-byte method id, followed in a release call
// by a four-byte count. Kind selects the interface, so most rules are checked for both with the
// same code.
enum class Kind { kZebServer, kSettings };

// The spelling matters beyond trace output: tests append "Stub::Receive" to it to match the
// reported function name, and compare it with the interface name recorded when a count is lowered.
const char* Name(Kind kind) { return kind == Kind::kZebServer ? "ZebServer" : "Settings"; }

// The broker set serves as the factory and is also passed to the proxy, which shares ownership of
// it; SwallowsWhatItsReleaseCallThrows relies on that when it checks the use count.
std::shared_ptr<IProxy> MakeProxy(Kind kind, int32_t id, std::shared_ptr<ConnectionHandler> c,
                                  std::shared_ptr<InterfaceBrokers> brokers) {
  return kind == Kind::kZebServer ? brokers->broker->makeZebServerProxy(id, c, brokers)
                                  : brokers->broker->makeSettingsProxy(id, c, brokers);
}

// A stub held in `connection`'s table, as the runtime would hold it.
std::shared_ptr<IStub> MakeHeldStub(Kind kind, const std::shared_ptr<ConnectionHandler>& connection) {
  // Both factory lambdas capture the brokers and the fake by value, because these locals end with
  // the function while the stub lives on in the table.
  auto brokers = MakeInterfaceBrokers();
  if (kind == Kind::kZebServer) {
    auto impl = std::make_shared<FakeZebServer>();
    return connection->GetOrCreateStub(
        impl.get(), "ZebServer", [brokers, impl](void* a, int32_t id, std::shared_ptr<ConnectionHandler> c) {
          // The raw address and the owning pointer name the same fake; passing both gives the stub
          // an owner as well as the address it was registered under.
          return brokers->broker->makeZebServerStub(a, id, c, brokers, impl);
        });
  }
  auto impl = std::make_shared<FakeSettings>();
  return connection->GetOrCreateStub(
      impl.get(), "Settings", [brokers, impl](void* a, int32_t id, std::shared_ptr<ConnectionHandler> c) {
        return brokers->broker->makeSettingsStub(a, id, c, brokers, impl);
      });
}

// A request as the runtime hands it to Receive: past its object id.
std::shared_ptr<brel::shelf::vorn::ByteStream> RequestAfterObjectId(const Bytes& bytes) {
  auto request = StreamOf(bytes);
  // Leaves the position at 4, so a later position of 13 means the module byte, method id and
  // release count were read as well (4 + 1 + 4 + 4).
  request->Read(4);
  return request;
}

// --- Proxies -----------------------------------------------------------------

struct ReleaseCase {
  Kind kind;
  // Signed, and negative ids are legal here: -2 travels as fe ff ff ff.
  int32_t objectId;
  // Extra references on top of the one a new proxy starts with, so 2 raises put 03 00 00 00 at the
  // end of the frame.
  int raises;
  const char* expectedHex;  // module id is 02: "zeb" is the second module
};

// Each test ends with the stubs it made let go.
using AProxy = zeb_test::StubCountsTest;
using ARequest = zeb_test::StubCountsTest;
using AStub = zeb_test::StubCountsTest;

// A proxy gathers its references locally and returns them in a single message when destroyed,
// rather than sending one release per reference. The release method id is 1 for ZebServer and 3
// for Settings.
TEST_F(AProxy, SendsItsWholeCountInAThirteenByteReleaseCallWhenDropped) {
  const ReleaseCase kCases[] = {
      {Kind::kZebServer, 5, 0, "05 00 00 00 02 01 00 00 00 01 00 00 00"},
      {Kind::kZebServer, 258, 2, "02 01 00 00 02 01 00 00 00 03 00 00 00"},
      {Kind::kSettings, 5, 0, "05 00 00 00 02 03 00 00 00 01 00 00 00"},
      {Kind::kSettings, -2, 2, "fe ff ff ff 02 03 00 00 00 03 00 00 00"},
  };
  for (const ReleaseCase& c : kCases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + " id " + std::to_string(c.objectId) + " raised " +
                 std::to_string(c.raises));
    auto connection =
        std::make_shared<RecordingConnection>(ConnectionHandler::Role::kClient,
                                              std::vector<std::string>{"other", "zeb"});
    {
      // The inner block holds the last reference, so its closing brace destroys the proxy and
      // sends the release before the checks below look at the connection.
      std::shared_ptr<IProxy> proxy = MakeProxy(c.kind, c.objectId, connection, MakeInterfaceBrokers());
      for (int i = 0; i < c.raises; ++i) proxy->IncreaseReferenceCount();
      EXPECT_TRUE(connection->Requests().empty()) << "nothing is sent before the proxy goes";
    }
    // 13 is the 9-byte header plus the 4-byte count; a single entry also shows that the buffer was
    // not allocated twice.
    EXPECT_EQ(connection->Allocations(), std::vector<int>{13});
    ASSERT_EQ(connection->Requests().size(), 1u);
    EXPECT_EQ(Hex(connection->Requests()[0]), c.expectedHex);
    // Lost connection: the empty reply is still given back, then the proxy
    // leaves the table. The request itself is never freed by the proxy.
    EXPECT_EQ(connection->Events(),
              (std::vector<std::string>{"Allocate 13", "Send", "Free (empty)",
                                        "RemoveProxy " + std::to_string(c.objectId)}));
  }
}

TEST_F(AProxy, GivesBackTheReplyToItsReleaseCall) {
  auto connection = std::make_shared<RecordingConnection>();
  // With a reply scripted, Send returns a real stream; without one, as in the test above, the
  // proxy gets an empty reply and frees that.
  connection->ScriptReply({});
  MakeProxy(Kind::kSettings, 9, connection, MakeInterfaceBrokers()).reset();
  ASSERT_EQ(connection->Replies().size(), 1u);
  ASSERT_TRUE(connection->Replies()[0]);
  // Comparing the whole lists checks two things at once: the reply was given back exactly once,
  // and the request was not freed along with it.
  EXPECT_EQ(connection->Freed(), connection->Replies());
  EXPECT_EQ(connection->RemovedProxies(), std::vector<int>{9});
}

// The release runs while the proxy is being destroyed, where an escaping exception would normally
// end the process, so failures on either step have to stay inside.
TEST_F(AProxy, SwallowsWhatItsReleaseCallThrows) {
  struct Case {
    const char* what;
    bool throwOnAllocate;
    bool throwOnSend;
  };
  const Case kCases[] = {{"Allocate throws", true, false}, {"Send throws", false, true}};
  for (const Case& c : kCases) {
    for (Kind kind : {Kind::kZebServer, Kind::kSettings}) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(kind));
      auto connection = std::make_shared<RecordingConnection>();
      auto brokers = MakeInterfaceBrokers();
      std::shared_ptr<IProxy> proxy = MakeProxy(kind, 4, connection, brokers);
      // The throws are switched on after the proxy exists, so that they can hit nothing but the
      // release call.
      connection->SetThrowOnAllocate(c.throwOnAllocate);
      connection->SetThrowOnSend(c.throwOnSend);
      EXPECT_NO_THROW(proxy.reset());
      // The release never completed, so the entry is not removed; the proxy
      // still let go of its connection and brokers.
      EXPECT_TRUE(connection->RemovedProxies().empty());
      // A count of 1 is the local variable alone: the proxy's share is gone even though its
      // release failed.
      EXPECT_EQ(brokers.use_count(), 1);
    }
  }
}

// A lost update between threads would show as a smaller number in the release frame. The expected
// total is 1 + 4 * 2500 = 10001, sent as 11 27 00 00.
TEST_F(AProxy, CountsConcurrentRaisesExactly) {
  auto connection = std::make_shared<RecordingConnection>();
  std::shared_ptr<IProxy> proxy = MakeProxy(Kind::kSettings, 1, connection, MakeInterfaceBrokers());
  constexpr int kThreads = 4;
  constexpr int kRaisesPerThread = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&proxy] {
      for (int i = 0; i < kRaisesPerThread; ++i) proxy->IncreaseReferenceCount();
    });
  }
  // The threads use the proxy through a reference to the local variable, so they must have
  // finished before it is reset.
  for (auto& t : threads) t.join();
  proxy.reset();
  ASSERT_EQ(connection->Requests().size(), 1u);
  const Bytes release = connection->Requests()[0];
  // Skips the 9 header bytes; what is left is the count.
  EXPECT_EQ(Bytes(release.begin() + 9, release.end()), Le32(1 + kThreads * kRaisesPerThread));
}

// The id 0x01020304 has four different bytes, so a wrong byte order cannot go unnoticed: it must
// appear as 04 03 02 01. The method ids of the two interfaces share one numbering, with 2 for
// ZebServer here and 4 to 6 for Settings.
TEST_F(AProxy, OpensEveryCallWithObjectIdModuleIdAndMethodId) {
  using brel::iface::zeb::ISettings;
  using brel::iface::zeb::IZebServer;
  struct Case {
    const char* operation;
    Kind kind;
    // Takes the base IProxy so that one table can hold calls on both interfaces; each entry casts
    // to the interface it needs, which must match its kind.
    std::function<void(const std::shared_ptr<IProxy>&)> call;
    const char* expectedHeader;
  };
  const Case kCases[] = {
      {"getSettingsServer", Kind::kZebServer,
       [](const std::shared_ptr<IProxy>& p) {
         std::dynamic_pointer_cast<IZebServer>(p)->getSettingsServer("x");
       },
       "04 03 02 01 02 02 00 00 00"},
      {"getSetting", Kind::kSettings,
       [](const std::shared_ptr<IProxy>& p) { std::dynamic_pointer_cast<ISettings>(p)->getSetting({"k"}); },
       "04 03 02 01 02 04 00 00 00"},
      {"setSetting", Kind::kSettings,
       [](const std::shared_ptr<IProxy>& p) { std::dynamic_pointer_cast<ISettings>(p)->setSetting({}); },
       "04 03 02 01 02 05 00 00 00"},
      {"getPossibleValues", Kind::kSettings,
       [](const std::shared_ptr<IProxy>& p) {
         std::dynamic_pointer_cast<ISettings>(p)->getPossibleValues("k");
       },
       "04 03 02 01 02 06 00 00 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    rix::ScopedRecorderForTesting recorder;  // the lost reply is reported
    auto connection =
        std::make_shared<RecordingConnection>(ConnectionHandler::Role::kClient,
                                              std::vector<std::string>{"other", "zeb"});
    std::shared_ptr<IProxy> proxy = MakeProxy(c.kind, 0x01020304, connection, MakeInterfaceBrokers());
    c.call(proxy);
    ASSERT_EQ(connection->Requests().size(), 1u);
    // The proxy is still alive here, so its release call has not been sent and the first request
    // is the one under test.
    const Bytes request = connection->Requests()[0];
    ASSERT_GE(request.size(), 9u);
    EXPECT_EQ(Hex(request.data(), 9), c.expectedHeader);
    EXPECT_EQ(static_cast<int>(request.size()), connection->Allocations()[0])
        << "the request is allocated with its exact size";
  }
}

// --- Stubs -------------------------------------------------------------------

TEST_F(AStub, ReportsAndGivesBackARequestWithAMethodIdOfAnotherInterface) {
  // Ids 3 to 6 belong to Settings and 1 and 2 to ZebServer, so each stub must refuse the other's.
  // The values 7, 0, -1 and INT_MIN lie outside that shared range and are refused the same way.
  struct Case {
    Kind kind;
    int32_t methodId;
  };
  const Case kCases[] = {
      {Kind::kZebServer, 3}, {Kind::kZebServer, 4}, {Kind::kZebServer, 5}, {Kind::kZebServer, 6},
      {Kind::kZebServer, 7}, {Kind::kZebServer, -1}, {Kind::kSettings, 0},  {Kind::kSettings, 1},
      {Kind::kSettings, 2},  {Kind::kSettings, INT_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + "Stub, method id " + std::to_string(c.methodId));
    rix::ScopedRecorderForTesting recorder;
    const ScopedServerEnd server_end;
    const auto& connection = server_end.get();
    std::shared_ptr<IStub> stub = MakeHeldStub(c.kind, connection);
    ASSERT_TRUE(stub);
    auto request = RequestAfterObjectId(Concat({Le32(stub->GetObjectId()), {1}, Le32(c.methodId)}));

    auto reply = stub->Receive(request, connection);

    // An empty reply with no allocation means the stub built no answer at all, yet it still has to
    // give the request back.
    EXPECT_FALSE(reply);
    EXPECT_TRUE(connection->Allocations().empty());
    EXPECT_TRUE(connection->WasFreed(request));
    ExpectOneFatal(recorder, "zebstub",
                   std::string("brel::iface::zeb::") + Name(c.kind) + "Stub::Receive",
                   "Unsupported method");
  }
}

// The stub dispatches on the method id alone; the module byte is read past but not compared, so 0,
// 1, 0x7f and 0xff behave alike.
TEST_F(AStub, LowersItsCountThroughTheRuntimeOnAReleaseCallWhateverTheModuleIdByte) {
  for (Kind kind : {Kind::kZebServer, Kind::kSettings}) {
    for (uint8_t moduleByte : {uint8_t{0}, uint8_t{1}, uint8_t{0x7f}, uint8_t{0xff}}) {
      SCOPED_TRACE(std::string(Name(kind)) + " module byte " + std::to_string(moduleByte));
      rix::ScopedRecorderForTesting recorder;
      const ScopedServerEnd server_end;
      const auto& connection = server_end.get();
      std::shared_ptr<IStub> stub = MakeHeldStub(kind, connection);
      ASSERT_EQ(connection->StubCountForTesting(), 1u);
      const int32_t releaseId = kind == Kind::kZebServer ? 1 : 3;
      // The last field is the amount: a new stub has a count of 1, so lowering it by 1 reaches 0
      // and empties the table.
      auto request = RequestAfterObjectId(
          Concat({Le32(stub->GetObjectId()), {moduleByte}, Le32(releaseId), Le32(1)}));

      // The local pointer keeps the stub alive through the call, though the table drops it midway;
      // the pointer comparison below depends on that.
      auto reply = stub->Receive(request, connection);

      // A release is answered with a reply that exists but has no bytes, unlike the refused method
      // above, which gets none.
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->capacity(), 0u);
      ASSERT_EQ(connection->Decreases().size(), 1u);
      EXPECT_EQ(connection->Decreases()[0].stub, stub.get()) << "the stub passes itself";
      EXPECT_EQ(connection->Decreases()[0].amount, 1);
      EXPECT_EQ(connection->Decreases()[0].interfaceName, Name(kind));
      // The request goes back only after the count was lowered.
      EXPECT_EQ(connection->Events(),
                (std::vector<std::string>{
                    std::string("DecreaseStubReferenceCount 1 ") + Name(kind), "Allocate 0", "Free"}));
      EXPECT_TRUE(connection->WasFreed(request));
      EXPECT_EQ(connection->StubCountForTesting(), 0u) << "count 0: the runtime dropped the stub";
      ExpectNoFatal(recorder);
    }
  }
}

// Counts start at 1, so two raises make 3 and lowering by 3 gives exactly 0 without a report.
// Lowering by 1 three times after one raise gives 1, 0, -1 and reports once, at the last step.
TEST_F(AStub, KeepsItsCountAndReportsOnlyWhenItFallsBelowZero) {
  struct Case {
    const char* what;
    int raises;
    std::vector<int32_t> amounts;
    // The value returned by each call in turn, that is, the count after that step; it has as many
    // entries as amounts.
    std::vector<int32_t> expected;
    size_t reports;
  };
  // In the extreme rows, 1 - INT_MIN is 2147483649 and is held at INT_MAX. Lowering by INT_MAX
  // gives -2147483646, and doing so again would give -4294967293, which is held at INT_MIN; both
  // results are negative, hence two reports.
  const Case kCases[] = {
      {"lowered by 0", 0, {0}, {1}, 0},
      {"lowered to exactly 0", 0, {1}, {0}, 0},
      {"lowered below 0", 0, {2}, {-1}, 1},
      {"raised twice, lowered by 3", 2, {3}, {0}, 0},
      {"raised, lowered step by step", 1, {1, 1, 1}, {1, 0, -1}, 1},
      {"a negative amount raises it", 0, {-4}, {5}, 0},
      // Amounts come from the peer: the count saturates instead of overflowing.
      {"hostile INT_MIN", 0, {INT_MIN}, {INT_MAX}, 0},
      {"hostile INT_MAX twice", 0, {INT_MAX, INT_MAX}, {1 - INT_MAX, INT_MIN}, 2},
  };
  for (const Case& c : kCases) {
    for (Kind kind : {Kind::kZebServer, Kind::kSettings}) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(kind));
      rix::ScopedRecorderForTesting recorder;
      const ScopedServerEnd server_end;
      const auto& connection = server_end.get();
      std::shared_ptr<IStub> stub = MakeHeldStub(kind, connection);
      for (int i = 0; i < c.raises; ++i) stub->IncreaseReferenceCount();
      std::vector<int32_t> results;
      // Calls the stub directly instead of through the runtime, so a count of 0 or less does not
      // remove it from the table and later steps can go on.
      for (int32_t amount : c.amounts) results.push_back(stub->DecreaseReferenceCount(amount));
      EXPECT_EQ(results, c.expected);
      const auto fatals = recorder.Fatals();
      // Must stop the case on a mismatch in number; the loop below would otherwise pass without
      // checking anything when no report was made.
      ASSERT_EQ(fatals.size(), c.reports);
      for (const rix::Record& r : fatals) {
        EXPECT_EQ(FileStem(r.file), "zebstub");
        EXPECT_EQ(r.function,
                  std::string("brel::iface::zeb::") + Name(kind) + "Stub::DecreaseReferenceCount");
        EXPECT_EQ(r.message, "Negative reference count");
        EXPECT_EQ(r.component, "ZEB");
        EXPECT_EQ(r.severity, 1);
        EXPECT_EQ(r.code, 11504);
      }
    }
  }
}

TEST_F(AStub, RaisedAfterAHostileReleaseStaysAtTheTopOfItsRange) {
  // One release call of INT_MIN brings the count to INT_MAX; the reference
  // crossing again afterwards must not overflow it.
  for (Kind kind : {Kind::kZebServer, Kind::kSettings}) {
    SCOPED_TRACE(Name(kind));
    rix::ScopedRecorderForTesting recorder;
    const ScopedServerEnd server_end;
    const auto& connection = server_end.get();
    std::shared_ptr<IStub> stub = MakeHeldStub(kind, connection);
    const int32_t releaseId = kind == Kind::kZebServer ? 1 : 3;
    auto request = RequestAfterObjectId(
        Concat({Le32(stub->GetObjectId()), {1}, Le32(releaseId), Le32(INT_MIN)}));
    ASSERT_TRUE(stub->Receive(request, connection));
    EXPECT_EQ(connection->StubCountForTesting(), 1u) << "a raised count keeps the stub";

    stub->IncreaseReferenceCount();
    stub->IncreaseReferenceCount();

    // Lowering by 0 changes nothing and returns the current count, which serves as a read.
    EXPECT_EQ(stub->DecreaseReferenceCount(0), INT_MAX);
    // Reaching exactly 0 confirms that the two raises at the limit added nothing, and 0 is not
    // negative, so no report follows.
    EXPECT_EQ(stub->DecreaseReferenceCount(INT_MAX), 0);
    ExpectNoFatal(recorder);
  }
}

// On a release the stub needs a shared pointer to itself to pass to the runtime, which an object
// with no shared owner cannot supply.
TEST_F(AStub, NotHeldInSharedOwnershipThrowsBadWeakPtrOnARelease) {
  const ScopedServerEnd server_end;
  const auto& connection = server_end.get();
  auto settings = std::make_shared<FakeSettings>();
  auto server = std::make_shared<FakeZebServer>();
  // Built as plain locals, outside any shared_ptr and outside the connection's table.
  brel::iface::zeb::SettingsStub settingsStub(settings.get(), 3, connection, MakeInterfaceBrokers(),
                                              settings);
  brel::iface::zeb::ZebServerStub serverStub(server.get(), 3, connection, MakeInterfaceBrokers(),
                                             server);
  struct Case {
    const char* what;
    IStub* stub;
    int32_t releaseId;
  };
  const Case kCases[] = {{"SettingsStub", &settingsStub, 3}, {"ZebServerStub", &serverStub, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto request = RequestAfterObjectId(Concat({Le32(3), {1}, Le32(c.releaseId), Le32(1)}));
    EXPECT_THROW(c.stub->Receive(request, connection), std::bad_weak_ptr);
    // The amount is read before the stub looks for itself.
    EXPECT_EQ(request->position(), 13u);
    EXPECT_EQ(request->remaining(), 0u);
    EXPECT_TRUE(connection->Decreases().empty());
    EXPECT_TRUE(connection->Allocations().empty());
    // The exception leaves Receive before the step that gives the request back.
    EXPECT_FALSE(connection->WasFreed(request));
  }
}

TEST_F(AStub, FailsCleanlyOnATruncatedRequest) {
  // The peer's bytes end inside the header or the release count: the runtime's
  // stream refuses the read, nothing is lowered and nothing is read past the end.
  const Bytes kRequests[] = {
      Concat({Le32(1)}),
      Concat({Le32(1), {1}}),
      Concat({Le32(1), {1}, {1, 0}}),
      Concat({Le32(1), {1}, Le32(1), {1, 0, 0}}),
  };
  // The frames are 4, 5, 7 and 12 bytes long, ending before the module byte, before the method id,
  // inside it, and one byte short of the full count. Each has a whole object id, so skipping it
  // succeeds and the underflow comes from Receive.
  for (const Bytes& bytes : kRequests) {
    SCOPED_TRACE(Hex(bytes));
    const ScopedServerEnd server_end;
    const auto& connection = server_end.get();
    std::shared_ptr<IStub> stub = MakeHeldStub(Kind::kZebServer, connection);
    EXPECT_THROW(stub->Receive(RequestAfterObjectId(bytes), connection),
                 brel::shelf::vorn::StreamUnderflowError);
    EXPECT_TRUE(connection->Decreases().empty());
    // The stub is still held with its reference, so a cut-off release cannot drop it.
    EXPECT_EQ(connection->StubCountForTesting(), 1u);
  }
}

// RequestSize adds the 9 header bytes to the size of the arguments. INT32_MAX - 9 is the largest
// size that still fits; one more would pass the int32 limit and must throw rather than wrap to a
// negative size.
TEST_F(ARequest, IsSizedWithItsHeaderAndRefusedWhenThatWouldWrap) {
  EXPECT_EQ(brel::iface::zeb::detail::RequestSize(0), 9);
  EXPECT_EQ(brel::iface::zeb::detail::RequestSize(INT32_MAX - 9), INT32_MAX);
  // A marshaller answers INT32_MAX for a value with no wire form.
  EXPECT_THROW(brel::iface::zeb::detail::RequestSize(INT32_MAX), std::length_error);
  EXPECT_THROW(brel::iface::zeb::detail::RequestSize(INT32_MAX - 8), std::length_error);
}

}  // namespace
