// The broker: what it makes, how, and what the factory objects forward.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/factories.h"
#include "support/counting_allocator.h"
#include "support/fakes.h"
#include "support/recording_connection.h"
#include "support/stub_counts.h"
#include "zeb/broker.h"
#include "zebproxy/zebproxy.h"
#include "zebstub/zebstub.h"

// Counts heap allocations made by the current thread while counting is on, to
// show that a proxy or stub comes in one allocation with its control block.
namespace {

using namespace zeb_test;
using brel::iface::zeb::InterfaceBrokers;
using brel::iface::zeb::MakeInterfaceBrokers;
using brel::iface::zeb::SettingsProxy;
using brel::iface::zeb::SettingsStub;
using brel::iface::zeb::ZebServerProxy;
using brel::iface::zeb::ZebServerStub;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::IProxy;
using brel::shelf::vorn::IStub;

// Whatever the callable allocates itself is counted too, so callers build connections, records and
// fakes beforehand and leave only the make call inside.
template <typename F>
int AllocationsDuring(F&& f) {
  return static_cast<int>(zeb_testing::CountAllocations(std::forward<F>(f)).count);
}

// Each test ends with the stubs it made let go.
using TheBroker = zeb_test::StubCountsTest;
using TheFactoryObjects = zeb_test::StubCountsTest;

TEST_F(TheBroker, MakesProxiesWithTheirIdConnectionBrokersAndACountOfOne) {
  for (const char* kind : {"ZebServer", "Settings"}) {
    SCOPED_TRACE(kind);
    // Made anew for each kind, so the owner counts and recorded requests below start from nothing.
    auto connection = std::make_shared<RecordingConnection>();
    auto brokers = MakeInterfaceBrokers();
    std::shared_ptr<IProxy> proxy;
    const bool zebServer = std::string(kind) == "ZebServer";
    const int allocations = AllocationsDuring([&] {
      proxy = zebServer ? brokers->broker->makeZebServerProxy(7, connection, brokers)
                        : brokers->broker->makeSettingsProxy(7, connection, brokers);
    });
    EXPECT_EQ(allocations, 1) << "object and control block in one allocation";
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->GetObjectId(), 7);
    // The handler is read through the concrete proxy type, so the cast also checks the kind: a
    // proxy of the other class would give null here.
    std::shared_ptr<ConnectionHandler> held =
        zebServer ? std::dynamic_pointer_cast<ZebServerProxy>(proxy)->GetConnectionHandler()
                  : std::dynamic_pointer_cast<SettingsProxy>(proxy)->GetConnectionHandler();
    EXPECT_EQ(held, connection);
    // Must go before the counts are taken: with it the connection would have three owners, not the
    // test's and the proxy's.
    held.reset();
    EXPECT_EQ(brokers.use_count(), 2) << "the proxy shares the record";
    EXPECT_EQ(connection.use_count(), 2) << "the proxy shares the connection";
    // Dropping the last owner makes the proxy send its release, which the connection records as
    // its single request.
    proxy.reset();
    ASSERT_EQ(connection->Requests().size(), 1u);
    const Bytes release = connection->Requests()[0];
    // Skips 4 bytes of object id, 1 byte and 4 bytes of method number, 4 + 1 + 4 = 9, the layout
    // the stub test below builds by hand. What remains must be exactly the 4-byte count.
    EXPECT_EQ(Bytes(release.begin() + 9, release.end()), Le32(1))
        << "a count never raised is 1";
    EXPECT_EQ(brokers.use_count(), 1);
  }
}

TEST_F(TheBroker, MakesStubsThatHoldTheirImplementationAndCanReleaseAtOnce) {
  for (const char* kind : {"ZebServer", "Settings"}) {
    SCOPED_TRACE(kind);
    const bool zebServer = std::string(kind) == "ZebServer";
    auto connection = std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);
    auto brokers = MakeInterfaceBrokers();
    auto server = std::make_shared<FakeZebServer>();
    auto settings = std::make_shared<FakeSettings>();
    // Only the fake of the kind under test goes into the stub; the other keeps a single owner
    // throughout.
    void* address = zebServer ? static_cast<void*>(server.get()) : static_cast<void*>(settings.get());
    std::shared_ptr<IStub> stub;
    const int allocations = AllocationsDuring([&] {
      stub = zebServer ? brokers->broker->makeZebServerStub(address, 11, connection, brokers, server)
                       : brokers->broker->makeSettingsStub(address, 11, connection, brokers, settings);
    });
    EXPECT_EQ(allocations, 1) << "object and control block in one allocation";
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->GetObjectId(), 11);
    EXPECT_EQ(stub->GetObjectAddress(), address);
    EXPECT_TRUE(stub->IsValid());
    EXPECT_EQ(zebServer ? server.use_count() : settings.use_count(), 2) << "the stub holds it";
    EXPECT_EQ(brokers.use_count(), 2);

    // Its weak self-reference is set: the release branch works without set-up.
    auto request = StreamOf(Concat({Le32(11), {1}, Le32(zebServer ? 1 : 3), Le32(1)}));
    // Takes the object id 11 off the front, since Receive expects the stream just past it. Left to
    // read are the byte 1, the number that picks the release branch (1 for ZebServer, 3 for
    // Settings) and the count 1.
    request->Read(4);
    EXPECT_NO_THROW(stub->Receive(request, connection));
    // The stub hands the decrease to its connection, naming itself, and stays alive here because
    // the test still owns it.
    ASSERT_EQ(connection->Decreases().size(), 1u);
    EXPECT_EQ(connection->Decreases()[0].stub, stub.get());

    // Empties the records first, so that a request found at the end could only come from the
    // stub's destruction.
    connection->ClearRecords();
    stub.reset();
    EXPECT_EQ(server.use_count(), 1);
    EXPECT_EQ(settings.use_count(), 1);
    EXPECT_EQ(brokers.use_count(), 1);
    EXPECT_TRUE(connection->Requests().empty()) << "a stub sends nothing when it goes";
  }
}

TEST_F(TheBroker, TurnsOnlyItsOwnKindOfStubBackIntoTheImplementation) {
  auto connection = std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);
  auto brokers = MakeInterfaceBrokers();
  auto& broker = *brokers->broker;
  auto server = std::make_shared<FakeZebServer>();
  auto settings = std::make_shared<FakeSettings>();
  // Both stubs are held as IStub, so the static type says nothing of their kind and the broker has
  // to find it out at run time.
  std::shared_ptr<IStub> serverStub =
      broker.makeZebServerStub(server.get(), 1, connection, brokers, server);
  std::shared_ptr<IStub> settingsStub =
      broker.makeSettingsStub(settings.get(), 2, connection, brokers, settings);

  EXPECT_EQ(broker.getZebServerInstance(serverStub), server) << "the object itself, not a copy";
  EXPECT_EQ(broker.getSettingsInstance(settingsStub), settings);
  // A stub of the other kind, like a null one, is answered with null rather than an exception.
  EXPECT_EQ(broker.getZebServerInstance(settingsStub), nullptr);
  EXPECT_EQ(broker.getSettingsInstance(serverStub), nullptr);
  EXPECT_EQ(broker.getZebServerInstance(nullptr), nullptr);
  EXPECT_EQ(broker.getSettingsInstance(nullptr), nullptr);
}

TEST(MakeInterfaceBrokers, GivesEachCallARecordWithABrokerOfItsOwn) {
  auto first = MakeInterfaceBrokers();
  auto second = MakeInterfaceBrokers();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->broker && second->broker);
  EXPECT_NE(first, second);
  EXPECT_NE(first->broker.get(), second->broker.get());
  // A single owner also means that the record's own broker keeps no shared reference back to it;
  // such a cycle would keep both alive for good.
  EXPECT_EQ(first.use_count(), 1);
}

TEST_F(TheFactoryObjects, ForwardToTheCapturedBrokerAndStayUsable) {
  using namespace brel::iface::zeb::detail;
  ObservingBroker* observed = nullptr;
  auto brokers = MakeObservingBrokers(&observed);
  auto server = std::make_shared<FakeZebServer>();
  auto settings = std::make_shared<FakeSettings>();
  auto client = std::make_shared<RecordingConnection>();
  auto serverEnd = std::make_shared<RecordingConnection>(ConnectionHandler::Role::kServer);
  // Deliberately not the address of either fake: a factory that passed on its implementation's
  // address instead of its argument would fail the check.
  int dummy = 0;
  // The recorded calls refer to their stubs only weakly, so without these owners the lock further
  // down would find nothing.
  std::vector<std::shared_ptr<IStub>> kept;  // what the runtime would hold

  struct Case {
    const char* operation;
    // Two calls on one factory object: if the first moved the captured pointers out, the second
    // would hand on empty ones.
    std::function<void()> callTwice;
  };
  const Case kCases[] = {
      {"makeZebServerProxy",
       [&] {
         ZebServerProxyFactory f{brokers};
         // The returned proxy is dropped at once; the checks need only the recorded call.
         f(7, client);
         f(7, client);
       }},
      {"makeSettingsProxy",
       [&] {
         SettingsProxyFactory f{brokers};
         f(7, client);
         f(7, client);
       }},
      {"makeZebServerStub",
       [&] {
         ZebServerStubFactory f{server, brokers};
         kept.push_back(f(&dummy, 7, serverEnd));
         kept.push_back(f(&dummy, 7, serverEnd));
       }},
      {"makeSettingsStub",
       [&] {
         SettingsStubFactory f{settings, brokers};
         kept.push_back(f(&dummy, 7, serverEnd));
         kept.push_back(f(&dummy, 7, serverEnd));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    // Forgets the previous case's calls, so that exactly two are expected each time.
    observed->Clear();
    c.callTwice();
    const auto calls = observed->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
      EXPECT_EQ(call.operation, c.operation);
      EXPECT_EQ(call.objectId, 7);
      EXPECT_EQ(call.brokers, brokers.get()) << "the captured record is handed on";
      // Stubs belong to the server end and proxies to the client, so a mixed-up connection shows.
      // Only stubs have an object address to compare.
      if (call.madeStub) {
        EXPECT_EQ(call.connection.lock(), serverEnd);
        EXPECT_EQ(call.objectAddress, &dummy);
      } else {
        EXPECT_EQ(call.connection.lock(), client);
      }
    }
    if (calls[0].madeStub) {
      std::shared_ptr<IStub> made = calls[0].stub.lock();
      ASSERT_TRUE(made);
      // The stub made through the factory serves the captured implementation.
      auto* asServer = dynamic_cast<ZebServerStub*>(made.get());
      auto* asSettings = dynamic_cast<SettingsStub*>(made.get());
      if (asServer) {
        EXPECT_EQ(asServer->GetImplementation(), server);
      }
      if (asSettings) {
        EXPECT_EQ(asSettings->GetImplementation(), settings);
      }
      // Without this, a stub of neither class would skip both checks above and pass unnoticed.
      EXPECT_TRUE(asServer || asSettings);
    }
  }
}

}  // namespace
