// The tables and count rules of a connection, request routing at the server
// end, and what Close and a dropped client end take with them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/plain_stub.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "vorn/byte_stream.h"
#include "vorn/call_outcome.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"
#include "vorn/remote_object.h"
#include "vorn/src/channel.h"
#include "vorn/testing.h"

namespace vorn = brel::shelf::vorn;
using vorn::ByteStream;
using vorn::ConnectionHandler;

namespace {

using Role = ConnectionHandler::Role;
using Bytes = std::vector<uint8_t>;

// Counts its own instances so tests can tell that a stub was really let go.
class FakeStub final : public zeb_test::CountedStub,
                       public std::enable_shared_from_this<FakeStub> {
 public:
  using Handler = std::function<std::shared_ptr<ByteStream>(
      FakeStub&, std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>)>;

  FakeStub(void* address, int32_t id, std::shared_ptr<ConnectionHandler> held = nullptr)
      : CountedStub(id, address), held_(std::move(held)) {
    ++live;
  }
  ~FakeStub() override {
    --live;
    if (on_destroy) on_destroy();
  }

  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    ++receives;
    received_connection = connection;
    return handler ? handler(*this, std::move(request), std::move(connection)) : nullptr;
  }
  int receives = 0;
  std::weak_ptr<ConnectionHandler> received_connection;
  Handler handler;
  std::function<void()> on_destroy;
  static inline std::atomic<int> live{0};

 private:
  std::shared_ptr<ConnectionHandler> held_;  // as real stubs hold their connection
};

class FakeProxy final : public vorn::IProxy {
 public:
  explicit FakeProxy(int32_t id) : id_(id) {}
  int32_t GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override { ++count; }
  int32_t count = 1;

 private:
  int32_t id_;
};

// A stub factory that records its calls.
struct StubFactoryProbe {
  int calls = 0;
  std::vector<int32_t> ids;
  std::weak_ptr<ConnectionHandler> last_connection;
  bool yield_nothing = false;

  vorn::StubFactory Factory() {
    return [this](void* address, int32_t id, std::shared_ptr<ConnectionHandler> connection) {
      ++calls;
      ids.push_back(id);
      last_connection = connection;
      return yield_nothing ? nullptr : std::make_shared<FakeStub>(address, id);
    };
  }
};

struct ProxyFactoryProbe {
  int calls = 0;
  vorn::ProxyFactory Factory() {
    return [this](int32_t id, std::shared_ptr<ConnectionHandler>) {
      ++calls;
      return std::make_shared<FakeProxy>(id);
    };
  }
};

std::shared_ptr<ByteStream> Request(const Bytes& bytes) {
  auto s = std::make_shared<ByteStream>(bytes.size());
  s->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return s;
}

std::shared_ptr<ByteStream> RequestFor(int32_t object_id, const Bytes& rest = {}) {
  auto s = std::make_shared<ByteStream>(4 + rest.size());
  vorn::IntMarshaller::Encode(s, object_id, nullptr);
  s->Write(rest.data(), static_cast<unsigned>(rest.size()));
  return s;
}

Bytes ReplyBytes(const std::shared_ptr<ByteStream>& reply) {
  return Bytes(reply->data() + reply->position(), reply->data() + reply->size());
}

// Answers with what remains of the request, so routing and positioning show.
std::shared_ptr<ByteStream> Echo(FakeStub&, std::shared_ptr<ByteStream> request,
                                 std::shared_ptr<ConnectionHandler> connection) {
  const unsigned n = static_cast<unsigned>(request->remaining());
  const uint8_t* bytes = request->Read(n);
  auto reply = connection->Allocate(static_cast<int>(n));
  reply->Write(bytes, n);
  connection->Free(request);
  return reply;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Counts come back to zero: nothing a test made is still held anywhere.
    server_.reset();
    stub_counts_.ExpectBack();
    EXPECT_EQ(FakeStub::live.load(), 0);
  }

  zeb_test::StubCounts stub_counts_;
  std::shared_ptr<ConnectionHandler> server_ =
      std::make_shared<ConnectionHandler>(Role::kServer, std::vector<std::string>{"zeb"});
  int object_a_ = 0;
  int object_b_ = 0;
};

// Each test ends with the stubs it made let go.
using ClientEnd = zeb_test::StubCountsTest;
using ConnectionBasics = zeb_test::StubCountsTest;
using ProxyTable = zeb_test::StubCountsTest;
using StreamReuse = zeb_test::StubCountsTest;

TEST_F(ConnectionBasics, AllocateGivesAnEmptyStreamOfTheExactSize) {
  ConnectionHandler c;
  for (int size : {0, 1, 9, 4096}) {
    auto s = c.Allocate(size);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->capacity(), static_cast<size_t>(size));
    EXPECT_EQ(s->size(), 0u);
  }
  EXPECT_THROW(c.Allocate(-1), std::invalid_argument);
  c.Free(nullptr);
  c.Free(c.Allocate(3));
}

// --- Streams given back and reused -----------------------------------------------

vorn::StreamReuseForTesting Reuse() { return vorn::ThisThreadStreamReuseForTesting(); }

// Empties this thread's stream pool, so that a test sees only its own streams.
void DrainStreamPool(ConnectionHandler& c) {
  std::vector<std::shared_ptr<ByteStream>> taken;
  while (Reuse().pooled_streams > 0) taken.push_back(c.Allocate(0));
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 13));
  return bytes;
}

TEST_F(StreamReuse, AFreedStreamComesBackEmptyWithExactlyTheNewSize) {
  ConnectionHandler c;
  ConnectionHandler other;
  DrainStreamPool(c);
  for (size_t first : {size_t{100}, size_t{5000}}) {
    for (int second : {0, 10, 4000}) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      auto a = c.Allocate(static_cast<int>(first));
      a->Write(Pattern(first, 1).data(), static_cast<unsigned>(first));
      const ByteStream* given = a.get();
      c.Free(std::move(a));
      auto b = other.Allocate(second);  // any connection of this thread
      EXPECT_EQ(b.get(), given) << "the freed stream is reused";
      EXPECT_EQ(b->capacity(), static_cast<size_t>(second));
      EXPECT_EQ(b->size(), 0u);
      EXPECT_THROW(b->Read(1), vorn::StreamUnderflowError) << "nothing of the old message";
      const Bytes bytes = Pattern(static_cast<size_t>(second), 2);
      b->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
      EXPECT_THROW(b->Write("x", 1), vorn::StreamOverflowError);
      EXPECT_EQ(Bytes(b->data(), b->data() + b->size()), bytes);
    }
  }
}

TEST_F(StreamReuse, AStreamSomebodyElseStillHoldsIsNeverReused) {
  ConnectionHandler c;
  DrainStreamPool(c);
  auto a = c.Allocate(5);
  a->Write("hello", 5);
  std::shared_ptr<ByteStream> kept = a;  // e.g. a caller that copied instead of moving
  c.Free(std::move(a));
  c.Free(kept);  // given back by copy: the caller still holds it
  EXPECT_EQ(Reuse().pooled_streams, 0u);
  auto b = c.Allocate(5);
  EXPECT_NE(b, kept);
  EXPECT_EQ(Bytes(kept->data(), kept->data() + kept->size()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(StreamReuse, WhatAThreadKeepsIsBounded) {
  ConnectionHandler c;
  DrainStreamPool(c);
  constexpr size_t kStreams = 20;
  constexpr size_t kBytes = 200 * 1024;  // heap tier, most of its size cap
  std::vector<std::shared_ptr<ByteStream>> streams;
  for (size_t i = 0; i < kStreams; ++i) streams.push_back(c.Allocate(static_cast<int>(kBytes)));
  for (auto& s : streams) c.Free(std::move(s));
  const vorn::StreamReuseForTesting kept = Reuse();
  EXPECT_GT(kept.pooled_streams, 0u);
  EXPECT_LT(kept.pooled_streams, kStreams);
  EXPECT_GT(kept.cached_buffers, 0u);
  EXPECT_LT(kept.cached_buffers, kStreams);
  EXPECT_LT(kept.cached_bytes, 3 * kBytes);
}

TEST_F(StreamReuse, ASmallMessageNeverTiesUpALargeBuffer) {
  ConnectionHandler c;
  DrainStreamPool(c);
  c.Free(c.Allocate(200 * 1024));
  const size_t cached = Reuse().cached_buffers;
  ASSERT_GT(cached, 0u);
  auto small = c.Allocate(1000);
  EXPECT_EQ(Reuse().cached_buffers, cached) << "the large buffer is still there";
  auto large = c.Allocate(190 * 1024);
  EXPECT_EQ(Reuse().cached_buffers, cached - 1) << "and serves the next large message";
}

// Large (mapped) buffers are kept a few at a time, so that a buffer grown step
// by step through several sizes finds every step again on the next message.
TEST_F(StreamReuse, LargeBuffersAreKeptAFewAtATimeUpToTheirCap) {
  ConnectionHandler c;
  constexpr int kLarge = 1 << 20;
  const size_t before = Reuse().large_buffers;
  auto a = c.Allocate(kLarge);
  a->Write(Pattern(kLarge, 3).data(), kLarge);
  c.Free(std::move(a));
  ASSERT_EQ(Reuse().large_buffers, before + 1);
  auto b = c.Allocate(kLarge);
  EXPECT_EQ(Reuse().large_buffers, before) << "taken by the next large message";
  EXPECT_EQ(b->size(), 0u);
  const Bytes bytes = Pattern(kLarge, 4);
  b->Write(bytes.data(), kLarge);
  EXPECT_EQ(Bytes(b->data(), b->data() + kLarge), bytes);
  b.reset();  // dropped without Free: its buffer still returns to the cache
  EXPECT_EQ(Reuse().large_buffers, before + 1);

  // A growing buffer's steps (the pages are never touched): each one is kept,
  // within the bound.
  for (int size = 512 << 10; size <= 16 << 20; size *= 2) c.Free(c.Allocate(size));
  const size_t kept = Reuse().large_buffers;
  EXPECT_GT(kept, before + 1);
  EXPECT_LT(kept, 20u);
  // Far beyond the cap: unmapped when let go.
  c.Free(c.Allocate(80 << 20));
  EXPECT_LE(Reuse().large_buffers, kept);
}

TEST_F(ConnectionBasics, ModuleIdsFollowTheAgreedListFromOne) {
  ConnectionHandler c(Role::kClient, {"alpha", "zeb", "omega"});
  EXPECT_EQ(c.GetModuleId("alpha"), 1);
  EXPECT_EQ(c.GetModuleId("zeb"), 2);
  EXPECT_EQ(c.GetModuleId("omega"), 3);
  // 0 would route to the root; an unknown module must not answer it.
  EXPECT_THROW(c.GetModuleId("ZEB"), std::out_of_range);
  EXPECT_THROW(c.GetModuleId(""), std::out_of_range);
  EXPECT_EQ(ConnectionHandler().GetModuleId("zeb"), 1);
  // Module ids are one byte and 0 is taken.
  EXPECT_NO_THROW(ConnectionHandler(Role::kClient, std::vector<std::string>(255, "m")));
  EXPECT_THROW(ConnectionHandler(Role::kClient, std::vector<std::string>(256, "m")),
               std::invalid_argument);
}

TEST_F(ConnectionBasics, RoleDecidesIsServer) {
  EXPECT_TRUE(ConnectionHandler(Role::kServer).IsServer());
  EXPECT_FALSE(ConnectionHandler(Role::kClient).IsServer());
}

TEST_F(ConnectionTest, StubIdsStartAtOneAndAnObjectCrossingAgainReusesItsStub) {
  StubFactoryProbe probe;
  auto a = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetObjectId(), 1);
  EXPECT_EQ(probe.last_connection.lock(), server_);

  auto again = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  EXPECT_EQ(again, a);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(static_cast<FakeStub&>(*a).count(), 2);  // the second crossing counts

  // Same address under another interface, and another address: new stubs.
  auto other_interface = server_->GetOrCreateStub(&object_a_, "ZebServer", probe.Factory());
  auto other_object = server_->GetOrCreateStub(&object_b_, "Settings", probe.Factory());
  EXPECT_EQ(other_interface->GetObjectId(), 2);
  EXPECT_EQ(other_object->GetObjectId(), 3);
  EXPECT_EQ(server_->GetStub(1), a);
  EXPECT_EQ(server_->GetStub(3), other_object);
  EXPECT_EQ(server_->StubCountForTesting(), 3u);
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 3);
}

TEST_F(ConnectionTest, NegativeAndUnknownIdsNameNoStub) {
  StubFactoryProbe probe;
  server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  for (int id : {-1, -2147483647 - 1, 0, 2, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(server_->GetStub(id));
  }
}

TEST_F(ConnectionTest, FactoryYieldingNothingStoresNothing) {
  StubFactoryProbe probe;
  probe.yield_nothing = true;
  EXPECT_FALSE(server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory()));
  EXPECT_FALSE(server_->GetOrCreateStub(&object_a_, "Settings", nullptr));
  EXPECT_EQ(server_->StubCountForTesting(), 0u);
  probe.yield_nothing = false;
  EXPECT_TRUE(server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory()));
  EXPECT_EQ(probe.calls, 2);  // asked again: the empty answer was not remembered
}

struct ReleaseCase {
  const char* name;
  int crossings;     // how often the object crossed (1 = created only)
  Bytes amounts;     // successive release amounts
  bool still_held;   // after all of them
  int32_t count;     // the stub's count after all of them
};

TEST_F(ConnectionTest, ReleaseDropsTheStubAtZeroOrBelow) {
  const ReleaseCase kCases[] = {
      {"release of nothing keeps it", 1, {0}, true, 1},
      {"part of the count keeps it", 3, {2}, true, 1},
      {"whole count drops it", 3, {3}, false, 0},
      {"in steps to zero drops it", 2, {1, 1}, false, 0},
      {"below zero drops it", 1, {3}, false, -2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<ConnectionHandler>(Role::kServer);
    StubFactoryProbe probe;
    std::shared_ptr<vorn::IStub> stub;
    for (int i = 0; i < c.crossings; ++i) {
      stub = server->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
    }
    for (uint8_t amount : c.amounts) server->DecreaseStubReferenceCount(stub, amount, "Settings");
    EXPECT_EQ(static_cast<FakeStub&>(*stub).count(), c.count);
    EXPECT_EQ(server->GetStub(stub->GetObjectId()) != nullptr, c.still_held);
    // Gone from the address index too: the object crossing again gets a new stub.
    auto next = server->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
    EXPECT_EQ(next == stub, c.still_held);
    if (!c.still_held) {
      EXPECT_NE(next->GetObjectId(), stub->GetObjectId());
    }
  }
}

TEST_F(ConnectionTest, ReleaseOfAStubTheTableDoesNotHoldChangesNothing) {
  StubFactoryProbe probe;
  auto held = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  // A stranger claiming the same id must not evict the held stub.
  auto stranger = std::make_shared<FakeStub>(&object_b_, held->GetObjectId());
  server_->DecreaseStubReferenceCount(stranger, 5, "Settings");
  EXPECT_EQ(server_->GetStub(held->GetObjectId()), held);
  server_->DecreaseStubReferenceCount(nullptr, 1, "Settings");
  EXPECT_EQ(server_->StubCountForTesting(), 1u);
}

std::string StubLimitError(ConnectionHandler& server, void* address,
                           const vorn::StubFactory& factory) {
  try {
    server.GetOrCreateStub(address, "Settings", factory);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST_F(ConnectionTest, AStubBeyondTheLimitIsRefusedAndTheHeldOnesStay) {
  EXPECT_EQ(server_->MaxStubs(), ConnectionHandler::kDefaultMaxStubs);
  server_->SetMaxStubs(2);
  int objects[4] = {};
  StubFactoryProbe probe;
  auto first = server_->GetOrCreateStub(&objects[0], "Settings", probe.Factory());
  auto second = server_->GetOrCreateStub(&objects[1], "Settings", probe.Factory());
  ASSERT_TRUE(first && second);

  const std::string refused = StubLimitError(*server_, &objects[2], probe.Factory());
  EXPECT_NE(refused.find("holds 2 objects"), std::string::npos) << refused;
  EXPECT_NE(refused.find("VORN_MAX_STUBS_PER_CONNECTION"), std::string::npos) << refused;
  EXPECT_EQ(probe.calls, 2) << "the factory of a refused stub is not called";
  EXPECT_EQ(server_->StubCountForTesting(), 2u);

  // At the limit, a held object still crosses again.
  EXPECT_EQ(server_->GetOrCreateStub(&objects[0], "Settings", probe.Factory()), first);
  EXPECT_EQ(static_cast<FakeStub&>(*first).count(), 2);
  EXPECT_EQ(server_->GetStub(second->GetObjectId()), second);

  // A release makes room, and the refusal used up no id.
  server_->DecreaseStubReferenceCount(second, 1, "Settings");
  auto third = server_->GetOrCreateStub(&objects[2], "Settings", probe.Factory());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->GetObjectId(), 3);

  // Lowered below what is held: nothing held goes, nothing new comes.
  server_->SetMaxStubs(1);
  EXPECT_EQ(server_->StubCountForTesting(), 2u);
  EXPECT_NE(StubLimitError(*server_, &objects[3], probe.Factory()).find("holds 1 objects"),
            std::string::npos);
}

// A stub that was being made and never came (the factory threw or yielded
// nothing) must not keep its place: the limit would shrink with every failure.
TEST_F(ConnectionTest, AFailedFactoryGivesItsPlaceUnderTheLimitBack) {
  server_->SetMaxStubs(1);
  int objects[2] = {};
  const vorn::StubFactory throwing =
      [](void*, int32_t, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<vorn::IStub> {
    throw std::runtime_error("factory failed");
  };
  EXPECT_EQ(StubLimitError(*server_, &objects[0], throwing), "factory failed");
  StubFactoryProbe nothing;
  nothing.yield_nothing = true;
  EXPECT_FALSE(server_->GetOrCreateStub(&objects[0], "Settings", nothing.Factory()));
  StubFactoryProbe probe;
  EXPECT_TRUE(server_->GetOrCreateStub(&objects[0], "Settings", probe.Factory()));
  EXPECT_NE(StubLimitError(*server_, &objects[1], probe.Factory()).find("holds 1 objects"),
            std::string::npos);
}

// What many stubs cost goes back to the system once they are gone, whether the
// client releases them or leaves.
TEST_F(ConnectionTest, LettingGoOfManyStubsGivesTheMemoryBack) {
  constexpr int kMany = 2048;
  std::vector<int> objects(kMany);
  struct Case {
    const char* name;
    bool close;  // else released one by one
  };
  for (const Case& c : {Case{"closed", true}, Case{"released", false}}) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<ConnectionHandler>(Role::kServer);
    StubFactoryProbe probe;
    std::vector<std::shared_ptr<vorn::IStub>> stubs;
    for (int& object : objects)
      stubs.push_back(server->GetOrCreateStub(&object, "S", probe.Factory()));
    const size_t trims = vorn::MemoryTrimCountForTesting();
    if (c.close) {
      server->Close();
    } else {
      for (auto& stub : stubs) server->DecreaseStubReferenceCount(stub, 1, "S");
    }
    stubs.clear();
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return vorn::MemoryTrimCountForTesting() > trims; },
                                    std::chrono::seconds(10)));
  }
}

TEST_F(ProxyTable, LiveProxyIsReusedAndItsCountRaised) {
  auto client = std::make_shared<ConnectionHandler>(Role::kClient);
  ProxyFactoryProbe probe;
  auto first = client->GetOrCreateProxy(7, probe.Factory());
  ASSERT_TRUE(first);
  auto second = client->GetOrCreateProxy(7, probe.Factory());
  EXPECT_EQ(second, first);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(static_cast<FakeProxy&>(*first).count, 2);
  EXPECT_NE(client->GetOrCreateProxy(8, probe.Factory()), first);
  EXPECT_EQ(probe.calls, 2);
}

TEST_F(ProxyTable, NegativeIdsAnswerEmptyWithoutTheFactory) {
  auto client = std::make_shared<ConnectionHandler>(Role::kClient);
  ProxyFactoryProbe probe;
  EXPECT_FALSE(client->GetOrCreateProxy(-1, probe.Factory()));
  EXPECT_FALSE(client->GetOrCreateProxy(-2147483647 - 1, probe.Factory()));
  EXPECT_EQ(probe.calls, 0);
  EXPECT_TRUE(client->GetOrCreateProxy(0, probe.Factory()));  // 0 is an id like any other
}

TEST_F(ProxyTable, GoneProxyIsMadeAfreshWithCountOne) {
  auto client = std::make_shared<ConnectionHandler>(Role::kClient);
  ProxyFactoryProbe probe;
  client->GetOrCreateProxy(7, probe.Factory()).reset();
  auto fresh = client->GetOrCreateProxy(7, probe.Factory());
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(static_cast<FakeProxy&>(*fresh).count, 1);
  EXPECT_EQ(client->ProxyCountForTesting(), 1u);
}

TEST_F(ProxyTable, LateRemovalOfAnOldProxyLeavesTheNewOneInPlace) {
  auto client = std::make_shared<ConnectionHandler>(Role::kClient);
  ProxyFactoryProbe probe;
  client->GetOrCreateProxy(7, probe.Factory()).reset();  // old proxy gone, not yet removed
  auto newer = client->GetOrCreateProxy(7, probe.Factory());
  client->RemoveProxy(7);  // the old proxy's release finishing late
  EXPECT_EQ(client->GetOrCreateProxy(7, probe.Factory()), newer);
  EXPECT_EQ(probe.calls, 2);
  client->RemoveProxy(-3);  // names nothing; harmless
  client->RemoveProxy(99);
}

TEST_F(ConnectionTest, RequestIsRoutedByObjectIdWithTheStreamOnTheNextByte) {
  StubFactoryProbe probe;
  auto stub = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  static_cast<FakeStub&>(*stub).handler = Echo;
  auto reply = server_->Dispatch(RequestFor(stub->GetObjectId(), {0xAA, 0xBB}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->position(), 0u);
  EXPECT_EQ(ReplyBytes(reply), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(static_cast<FakeStub&>(*stub).received_connection.lock(), server_);
}

TEST_F(ConnectionTest, UnroutableRequestsAnswerEmptyAndQuietly) {
  rix::ScopedRecorderForTesting recorder;
  StubFactoryProbe probe;
  auto stub = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  static_cast<FakeStub&>(*stub).handler = Echo;
  struct Case {
    const char* name;
    std::shared_ptr<ByteStream> request;
    const char* reason;  // what a transport tells the client
  };
  const Case kCases[] = {
      {"no request", nullptr, "the request is shorter than an object id"},
      {"empty", Request({}), "the request is shorter than an object id"},
      {"three bytes", Request({1, 0, 0}), "the request is shorter than an object id"},
      {"unknown id", RequestFor(42, {1}), "no object with id 42 on this connection"},
      {"negative id", RequestFor(-1, {1}), "no object with id -1 on this connection"},
      {"root without a maker", RequestFor(0, {1}),
       "no root object is served here (its component was withdrawn)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(server_->Dispatch(c.request, &reason));
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_EQ(static_cast<FakeStub&>(*stub).receives, 0);
  // Garbage from a peer is answered, not logged line by line.
  EXPECT_TRUE(recorder.Records().empty());
}

TEST_F(ConnectionTest, RootStubIsMadeOnceThroughTheMakerWithThisConnection) {
  int maker_calls = 0;
  std::weak_ptr<ConnectionHandler> maker_connection;
  server_->SetRootStubMaker([&](std::shared_ptr<ConnectionHandler> connection) {
    ++maker_calls;
    maker_connection = connection;
    auto root = std::make_shared<FakeStub>(&object_a_, 0, connection);
    root->handler = Echo;
    return root;
  });
  auto reply = server_->Dispatch(RequestFor(0, {5}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyBytes(reply), Bytes{5});
  ASSERT_TRUE(server_->Dispatch(RequestFor(0, {6})));
  EXPECT_EQ(maker_calls, 1);
  EXPECT_EQ(maker_connection.lock(), server_);
  ASSERT_TRUE(server_->GetStub(0));
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 1);  // root stubs count

  // The root has no address entry: publishing its object makes an ordinary
  // stub, whose count can then be followed back to zero on its own.
  StubFactoryProbe probe;
  auto ordinary = server_->GetOrCreateStub(&object_a_, "ZebServer", probe.Factory());
  EXPECT_EQ(ordinary->GetObjectId(), 1);
  EXPECT_EQ(probe.calls, 1);
  server_->Close();  // the root holds the connection; Close breaks the cycle
}

TEST_F(ConnectionTest, RootMakerIsAskedAgainUntilItYieldsAStub) {
  int maker_calls = 0;
  server_->SetRootStubMaker([&](std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<vorn::IStub> {
    if (++maker_calls < 3) return nullptr;
    auto root = std::make_shared<FakeStub>(nullptr, 0);
    root->handler = Echo;
    return root;
  });
  EXPECT_FALSE(server_->Dispatch(RequestFor(0)));
  EXPECT_FALSE(server_->Dispatch(RequestFor(0)));
  EXPECT_TRUE(server_->Dispatch(RequestFor(0)));
  EXPECT_TRUE(server_->Dispatch(RequestFor(0)));
  EXPECT_EQ(maker_calls, 3);
}

TEST_F(ConnectionTest, FailingReceiveAnswersEmptyWithItsReasonReportsAndKeepsServing) {
  rix::ScopedRecorderForTesting recorder;
  StubFactoryProbe probe;
  auto stub = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  auto& fake = static_cast<FakeStub&>(*stub);
  auto throwing = [](std::string what) {
    return [what](FakeStub&, std::shared_ptr<ByteStream>,
                  std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<ByteStream> {
      throw std::runtime_error(what);
    };
  };
  // The text may carry a peer's bytes: it leaves printable and bounded.
  const std::string long_text(2000, 'w');
  struct Case {
    const char* name;
    FakeStub::Handler handler;
    Bytes argument;
    std::string reason;  // the whole reason, or (for a library's text) a part of it
    bool reported;       // with the runtime's report (a stub that throws)
  };
  const Case kCases[] = {
      {"an exception", throwing("disk on fire"), {}, "disk on fire", true},
      {"an exception naming a key a client sent", throwing("no key 'a\nb\x1b\xff'"), {},
       "no key 'a\\x0ab\\x1b\\xff'", true},
      {"a very long exception", throwing(long_text), {},
       std::string(vorn::CallOutcome::kMaxReasonBytes - 3, 'w') + "...", true},
      {"an exception just as long as a reason may be",
       throwing(std::string(vorn::CallOutcome::kMaxReasonBytes, 'j')), {},
       std::string(vorn::CallOutcome::kMaxReasonBytes, 'j'), true},
      {"a long exception whose cut falls inside an escape",
       throwing(std::string(vorn::CallOutcome::kMaxReasonBytes - 5, 'e') + "\x01\x02"), {},
       std::string(vorn::CallOutcome::kMaxReasonBytes - 5, 'e') + "...", true},
      {"an exception without a message", throwing(""), {},
       "the implementation threw an exception without a message", true},
      // A short argument read is the usual way a hostile request fails.
      {"a short argument",
       [](FakeStub&, std::shared_ptr<ByteStream> request,
          std::shared_ptr<ConnectionHandler> connection) {
         vorn::StringMarshaller::Decode(request, connection);
         return connection->Allocate(0);
       },
       {0xff, 0xff, 0xff, 0x7f}, "underflow", true},
      {"something that is not a std::exception",
       [](FakeStub&, std::shared_ptr<ByteStream>,
          std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<ByteStream> { throw 42; },
       {}, "the implementation threw something that is not a std::exception", true},
      {"no answer at all",
       [](FakeStub&, std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
         return std::shared_ptr<ByteStream>();
       },
       {}, "object 1 gave no answer", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    fake.handler = c.handler;
    std::string reason;
    EXPECT_FALSE(server_->Dispatch(RequestFor(1, c.argument), &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_LE(reason.size(), vorn::CallOutcome::kMaxReasonBytes);
    const auto fatals = recorder.Fatals();
    if (!c.reported) {
      EXPECT_TRUE(fatals.empty()) << "a stub that answers nothing reports that itself";
      continue;
    }
    ASSERT_EQ(fatals.size(), 1u);
    EXPECT_EQ(fatals[0].component, "VORN");
    EXPECT_EQ(fatals[0].message, "Receive of object 1 failed: " + reason);
  }

  fake.handler = Echo;
  auto reply = server_->Dispatch(RequestFor(1, {7}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReplyBytes(reply), Bytes{7});
  EXPECT_TRUE(recorder.Traces().empty());
}

TEST_F(ConnectionTest, ReleaseBranchMayDropTheStubWhileItsReceiveRuns) {
  StubFactoryProbe probe;
  auto stub = server_->GetOrCreateStub(&object_a_, "Settings", probe.Factory());
  static_cast<FakeStub&>(*stub).handler = [](FakeStub& self, std::shared_ptr<ByteStream>,
                                             std::shared_ptr<ConnectionHandler> connection) {
    connection->DecreaseStubReferenceCount(self.shared_from_this(), 1, "Settings");
    // Still alive here: Dispatch holds it for the whole call.
    return connection->Allocate(static_cast<int>(self.GetObjectId()));
  };
  stub.reset();
  auto reply = server_->Dispatch(RequestFor(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->capacity(), 1u);
  EXPECT_FALSE(server_->GetStub(1));
}

TEST_F(ConnectionTest, CloseDropsStubsAndProxiesAndSilencesTheConnection) {
  // Stubs that hold their connection: only Close can break that cycle.
  std::weak_ptr<ConnectionHandler> watch = server_;
  server_->GetOrCreateStub(&object_a_, "Settings",
                           [](void* address, int32_t id, std::shared_ptr<ConnectionHandler> c) {
                             return std::make_shared<FakeStub>(address, id, c);
                           });
  ProxyFactoryProbe proxies;
  auto proxy = server_->GetOrCreateProxy(3, proxies.Factory());
  // A stub destructor may call back into the connection being closed.
  auto other = server_->GetOrCreateStub(&object_b_, "Settings", [](void* address, int32_t id,
                                                                   std::shared_ptr<ConnectionHandler> c) {
    auto stub = std::make_shared<FakeStub>(address, id, c);
    std::weak_ptr<ConnectionHandler> weak = c;
    stub->on_destroy = [weak] {
      if (auto c = weak.lock()) c->GetStub(1);
    };
    return stub;
  });
  other.reset();

  server_->Close();
  EXPECT_TRUE(server_->IsClosed());
  EXPECT_EQ(server_->StubCountForTesting(), 0u);
  EXPECT_EQ(server_->ProxyCountForTesting(), 0u);
  EXPECT_FALSE(server_->Dispatch(RequestFor(1)));
  EXPECT_FALSE(server_->Send(RequestFor(1), true));
  server_->Close();  // idempotent

  // A stub made after Close serves its one reply but is not held.
  auto late = server_->GetOrCreateStub(&object_a_, "Settings",
                                       [](void* address, int32_t id, std::shared_ptr<ConnectionHandler> c) {
                                         return std::make_shared<FakeStub>(address, id, c);
                                       });
  EXPECT_TRUE(late);
  EXPECT_EQ(server_->StubCountForTesting(), 0u);
  late.reset();
  proxy.reset();
  server_.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ClientEnd, SendWithoutTransportAnswersEmpty) {
  auto client = std::make_shared<ConnectionHandler>(Role::kClient);
  EXPECT_FALSE(client->Send(RequestFor(0), true));
  EXPECT_FALSE(client->Send(nullptr, true));
}

// A transport that echoes the request and runs `during_call` inside its Call,
// noting whether it had been destroyed by then (it must not be: the call is
// still using it). What it notes outlives it.
class EchoChannel final : public vorn::Channel {
 public:
  EchoChannel(std::atomic<int>* destroyed, bool* destroyed_inside_call = nullptr)
      : destroyed_(destroyed), destroyed_inside_call_(destroyed_inside_call) {}
  ~EchoChannel() override { ++*destroyed_; }
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, const vorn::CallDeadline&,
                                   vorn::CallOutcome*) override {
    if (during_call) during_call();
    if (destroyed_inside_call_ != nullptr) *destroyed_inside_call_ = destroyed_->load() != 0;
    return request;
  }
  bool IsAlive() override { return !closed; }
  void Close() override { closed = true; }

  std::function<void()> during_call;
  std::atomic<bool> closed{false};

 private:
  std::atomic<int>* destroyed_;
  bool* destroyed_inside_call_;
};

// A channel detached while a call runs on it (the connection closed from
// another thread or from inside the call, or the channel replaced) stays
// until that call is over and goes as it returns; detached while no call
// runs, it goes at once. Later calls never reach it.
TEST_F(ClientEnd, ADetachedChannelOutlivesTheCallsOnItAndNoLonger) {
  struct Case {
    const char* name;
    bool during_call;
    bool from_another_thread;
    bool replace;  // attach another channel instead of closing
  };
  const Case cases[] = {
      {"closed while idle", false, false, false},
      {"closed from inside the call", true, false, false},
      {"closed from another thread during the call", true, true, false},
      {"replaced while idle", false, false, true},
      {"replaced from another thread during the call", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ConnectionHandler>(Role::kClient);
    std::atomic<int> destroyed{0};
    std::atomic<int> successor_destroyed{0};
    bool destroyed_inside_call = false;
    auto channel = std::make_shared<EchoChannel>(&destroyed, &destroyed_inside_call);
    EchoChannel* const first = channel.get();
    client->AttachChannel(std::move(channel));
    const auto detach = [&] {
      if (c.replace) {
        client->AttachChannel(std::make_shared<EchoChannel>(&successor_destroyed));
      } else {
        client->Close();
      }
    };
    if (c.during_call) {
      first->during_call = [&] {
        if (c.from_another_thread) {
          std::thread(detach).join();
        } else {
          detach();
        }
        EXPECT_TRUE(first->closed.load());
      };
      EXPECT_TRUE(client->Send(RequestFor(1, {7}), true));
      EXPECT_FALSE(destroyed_inside_call);
    } else {
      detach();
    }
    EXPECT_EQ(destroyed.load(), 1);
    // The next call goes to the successor, or nowhere once closed.
    auto reply = client->Send(RequestFor(1, {8}), true);
    EXPECT_EQ(reply != nullptr, c.replace);
    EXPECT_EQ(vorn::LastCallOutcome().ok(), c.replace);
    EXPECT_EQ(successor_destroyed.load(), 0);
    client.reset();
    EXPECT_EQ(successor_destroyed.load(), c.replace ? 1 : 0);
  }
}

// Calls keep going while the channel under them is replaced over and over:
// every one finds a channel (the old or the new, never none), and each
// replaced channel goes once the calls on it are over.
TEST_F(ClientEnd, ReplacingTheChannelUnderCallsLosesNoCallAndKeepsNoOldChannel) {
  constexpr int kCallers = 4;
  constexpr int kCallsEach = 5000;
  auto client = std::make_shared<ConnectionHandler>(Role::kClient);
  std::atomic<int> destroyed{0};
  client->AttachChannel(std::make_shared<EchoChannel>(&destroyed));
  std::atomic<int> lost{0};
  std::atomic<int> running{kCallers};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        if (!client->Send(RequestFor(1, {9}), true)) ++lost;
      }
      --running;
    });
  }
  int replacements = 0;
  while (running.load() > 0) {
    client->AttachChannel(std::make_shared<EchoChannel>(&destroyed));
    ++replacements;
  }
  for (auto& caller : callers) caller.join();
  EXPECT_GT(replacements, 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(destroyed.load(), replacements);
  client.reset();
  EXPECT_EQ(destroyed.load(), replacements + 1);
}

class InProcessPairTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    server_->SetRootStubMaker([this](std::shared_ptr<ConnectionHandler> connection) {
      auto root = std::make_shared<FakeStub>(&object_a_, 0, connection);
      // Root protocol of this test: publish object b and answer its id.
      root->handler = [this](FakeStub&, std::shared_ptr<ByteStream> request,
                             std::shared_ptr<ConnectionHandler> c) {
        c->Free(request);
        auto stub = c->GetOrCreateStub(&object_b_, "Settings",
                                       [](void* address, int32_t id, std::shared_ptr<ConnectionHandler> sc) {
                                         auto s = std::make_shared<FakeStub>(address, id, sc);
                                         s->handler = ReleaseOrEcho;
                                         return s;
                                       });
        auto reply = c->Allocate(4);
        vorn::IntMarshaller::Encode(reply, stub->GetObjectId(), c);
        return reply;
      };
      return root;
    });
    server_watch_ = server_;
    client_ = vorn::ConnectInProcessForTesting(std::move(server_));
  }

  // First byte 1: release by the int that follows; anything else: echo.
  static std::shared_ptr<ByteStream> ReleaseOrEcho(FakeStub& self, std::shared_ptr<ByteStream> request,
                                                   std::shared_ptr<ConnectionHandler> connection) {
    if (request->remaining() > 0 && request->data()[request->position()] == 1) {
      request->Read(1);
      const int32_t amount = vorn::IntMarshaller::Decode(request, connection);
      connection->DecreaseStubReferenceCount(self.shared_from_this(), amount, "Settings");
      return connection->Allocate(0);
    }
    return Echo(self, std::move(request), std::move(connection));
  }

  int32_t PublishThroughRoot() {
    auto reply = client_->Send(RequestFor(0), true);
    EXPECT_TRUE(reply);
    return reply ? vorn::IntMarshaller::Decode(reply, client_) : -1;
  }

  std::shared_ptr<ConnectionHandler> client_;
  std::weak_ptr<ConnectionHandler> server_watch_;
};

TEST_F(InProcessPairTest, SendReachesTheServerEndAndBringsTheReplyBack) {
  EXPECT_FALSE(client_->IsServer());
  EXPECT_EQ(client_->GetModuleId("zeb"), 1);
  const int32_t id = PublishThroughRoot();
  EXPECT_EQ(id, 1);
  auto reply = client_->Send(RequestFor(id, {9, 8, 7}), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->position(), 0u);
  EXPECT_EQ(ReplyBytes(reply), (Bytes{9, 8, 7}));
  EXPECT_FALSE(client_->Send(RequestFor(77), true));  // unknown id: empty, no throw
  client_.reset();
}

TEST_F(InProcessPairTest, CountsComeBackToZeroThroughReleaseCalls) {
  EXPECT_EQ(PublishThroughRoot(), 1);
  EXPECT_EQ(PublishThroughRoot(), 1);  // crossed twice: count 2
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 2);
  auto release = RequestFor(1, {1, 2, 0, 0, 0});
  auto reply = client_->Send(release, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 0u);
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 1);  // only the root left
  client_.reset();
}

TEST_F(InProcessPairTest, DroppedClientEndTakesItsStubsWithIt) {
  PublishThroughRoot();
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before() + 2);
  client_.reset();  // no release calls: the client simply vanished
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before());
  EXPECT_EQ(FakeStub::live.load(), 0);
  EXPECT_TRUE(server_watch_.expired());
}

TEST_F(InProcessPairTest, ClosedClientEndAnswersEmptyAndClosesTheServerEnd) {
  PublishThroughRoot();
  client_->Close();
  EXPECT_TRUE(client_->IsClosed());
  EXPECT_FALSE(client_->Send(RequestFor(1, {5}), true));
  EXPECT_EQ(vorn::HeldStubCountForTesting(), stub_counts_.before());
  EXPECT_TRUE(server_watch_.expired());
  client_.reset();
}

}  // namespace
