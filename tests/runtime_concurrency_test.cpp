// Many threads on the runtime at once. Run under ThreadSanitizer as well: the
// assertions catch overlap and lost counts, TSan catches the data races.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/publishing_stub.h"
#include "support/stub_counts.h"
#include "support/test_connector.h"
#include "vorn/byte_stream.h"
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

// The thread index feeds the byte values, ring positions and barrier size below, so changing this
// count changes the totals the tests expect.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 300;

// Fails the test if two of its operations ever run at the same time: the
// runtime promises to serialise every call on one stub.
class ExclusiveStub final : public zeb_test::PublishingStub<ExclusiveStub> {
 public:
  ExclusiveStub(void* address, int32_t id, std::shared_ptr<ConnectionHandler> connection)
      : PublishingStub(address, id, std::move(connection), "Exclusive") {}

  // What support/publishing_stub.h answers, under the guard.
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override {
    // The guard is destroyed only after the return value has been built, so the whole base Receive
    // runs inside it.
    Guard guard(this);
    return PublishingStub::Receive(std::move(request), std::move(connection));
  }
  void IncreaseReferenceCount() override {
    Guard guard(this);
    CountedStub::IncreaseReferenceCount();
  }
  int32_t DecreaseReferenceCount(int32_t amount) override {
    Guard guard(this);
    return CountedStub::DecreaseReferenceCount(amount);
  }

  // Shared by every instance and kept across tests, so SetUp has to set it back to zero.
  static inline std::atomic<int> overlaps{0};

 private:
  // Marks the stub as busy for the guard's lifetime by storing the running thread's id in owner_.
  // A thread that finds another id there counts one overlap and carries on, so the failure appears
  // in the test's final check and not as a hang.
  struct Guard {
    explicit Guard(ExclusiveStub* s) : stub(s) {
      // Re-entry on the same thread (a release inside a call) is not overlap.
      if (stub->owner_.load() == std::this_thread::get_id()) {
        // The outer guard still owns the mark. If the inner destructor cleared it, another thread
        // could enter during the rest of the outer operation without being counted.
        nested = true;
        return;
      }
      std::thread::id none;
      // The exchange succeeds only if owner_ still holds the default id, which no running thread
      // has. Test and store are one atomic step, so two threads arriving together cannot both find
      // the stub free. On failure the id found is written into none, which is why it is a local
      // variable.
      if (!stub->owner_.compare_exchange_strong(none, std::this_thread::get_id())) ++overlaps;
    }
    ~Guard() {
      if (!nested) stub->owner_.store(std::thread::id());
    }
    ExclusiveStub* stub;
    bool nested = false;
  };

  // Widens the window an overlap would need.
  void BeforeAnswering() override { std::this_thread::yield(); }

  // A default-constructed id means that no operation is running.
  std::atomic<std::thread::id> owner_{};
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::SetTransportForTesting(vorn::TransportKind::kInProcess);
    ExclusiveStub::overlaps = 0;
  }
  // Runs after the test body's local clients are gone. The component is withdrawn first and the
  // stub counts are compared last, so a stub still held at that point fails the test.
  void TearDown() override {
    connector_->UnregisterServerImpl();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    stub_counts_.ExpectBack();
  }

  zeb_test::StubCounts stub_counts_;
  std::shared_ptr<TestConnector> connector_ = std::make_shared<TestConnector>();
  int object_ = 0;
};

TEST_F(ConcurrencyTest, CallsOnOneConnectionNeverOverlapOnAStub) {
  connector_->RegisterServerImpl("CONC_ONE", false, "Exclusive", &object_,
                                 ExclusiveStub::Factory(), {"zeb"});
  auto client = connector_->ConnectImpl("CONC_ONE", "", {"zeb"});
  auto first = Call(client, 0, {0});
  ASSERT_TRUE(first);
  // The calls below address the stub by the literal id 1, so the test stops here if the first
  // crossing yields another id.
  ASSERT_EQ(vorn::IntMarshaller::Decode(first, client), 1);
  std::atomic<int> wrong_replies{0};
  // Starts at 1 for the crossing just made. Each thread adds 30 (i = 0, 10, ... 290), so 8 threads
  // bring it to 1 + 240 = 241.
  std::atomic<int> crossings{1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Gives the threads the distinct bytes 2 to 9, so a reply delivered to the wrong caller
      // shows as a wrong value. Byte 1 is left out because it asks the stub for a release, as in
      // the lambda below.
      const uint8_t mine = static_cast<uint8_t>(2 + t);
      for (int i = 0; i < kCallsPerThread; ++i) {
        if (i % 10 == 0) {
          // Crossing again raises the count while other threads call the stub.
          auto reply = Call(client, 0, {0});
          if (!reply || vorn::IntMarshaller::Decode(reply, client) != 1) ++wrong_replies;
          ++crossings;
          continue;
        }
        auto reply = Call(client, 1, {mine});
        if (!reply || vorn::ByteMarshaller::Decode(reply, client) != mine) ++wrong_replies;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_replies.load(), 0);
  EXPECT_EQ(ExclusiveStub::overlaps.load(), 0);

  // Every crossing was counted: releasing one less keeps the stub, the last
  // one drops it.
  auto release = [&](int32_t amount) {
    // Exactly 4 bytes of object id, 1 byte choosing the release and 4 bytes of amount.
    auto request = client->Allocate(9);
    vorn::IntMarshaller::Encode(request, 1, client);
    vorn::ByteMarshaller::Encode(request, 1, client);
    vorn::IntMarshaller::Encode(request, amount, client);
    return client->Send(request, true);
  };
  // Releases 240 of the expected 241. Had a crossing been lost, the stub would already be gone and
  // the next call would get no reply. Had one been counted twice, the stub would outlive the final
  // release and the last check would fail.
  ASSERT_TRUE(release(crossings.load() - 1));
  EXPECT_TRUE(Call(client, 1, {5}));
  ASSERT_TRUE(release(1));
  EXPECT_FALSE(Call(client, 1, {5}));
}

// Holds threads until all have arrived, round after round.
class Barrier {
 public:
  // The number of parties must match the threads that call ArriveAndWait; with fewer callers they
  // would wait forever.
  explicit Barrier(int parties) : parties_(parties) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Read under the lock, so it names the round this thread arrived in.
    const int round = round_;
    if (++waiting_ == parties_) {
      // The last arrival resets the count and advances the round under the same lock, so the
      // barrier is ready for its next use before a waiter can run.
      waiting_ = 0;
      ++round_;
      cv_.notify_all();
      return;
    }
    // Waits for the round to change, not for the count. A thread waking late may find waiting_
    // already raised by arrivals for the next round. The predicate also covers spurious wakeups.
    cv_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const int parties_;
  int waiting_ = 0;
  int round_ = 0;
};

// A proxy that gives back its whole count when it goes, like a release call.
class CountingProxy final : public vorn::IProxy {
 public:
  CountingProxy(int32_t id, std::atomic<int>* given_back) : id_(id), given_back_(given_back) {}
  // Adds everything the proxy collected: one made by the first of 8 lookups and raised by the
  // other 7 gives back 8. The counter pointed to must outlive the proxy.
  ~CountingProxy() override { *given_back_ += count_; }
  int32_t GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }

 private:
  int32_t id_;
  std::atomic<int>* given_back_;
  std::mutex mutex_;
  // The lookup that creates the proxy is a crossing too, so the count starts at one.
  int count_ = 1;
};

// Each test ends with the stubs it made let go.
using ConcurrentProxies = zeb_test::StubCountsTest;
using ConcurrentStreams = zeb_test::StubCountsTest;

TEST_F(ConcurrentProxies, RacingLookupsOfOneIdLoseNoCount) {
  // Each lookup stands for one crossing of the reference; whatever the
  // interleaving, the proxies together must give back exactly that many.
  constexpr int kRounds = 200;
  auto client = std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kClient);
  std::atomic<int> given_back{0};
  std::atomic<int> distinct_results{0};
  Barrier barrier(kThreads);
  std::vector<std::shared_ptr<vorn::IProxy>> results(kThreads);
  // If racing lookups ever made a spare proxy, its destructor would still give back its own 1, so
  // the total does not depend on how many proxies were made.
  vorn::ProxyFactory factory = [&](int32_t id, std::shared_ptr<ConnectionHandler>) {
    return std::make_shared<CountingProxy>(id, &given_back);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Lines the threads up so that their lookups of the same new id really race. The round
        // number is the id, so no round meets an entry of an earlier one.
        barrier.ArriveAndWait();
        // Each thread writes only its own slot, so the vector needs no lock.
        results[t] = client->GetOrCreateProxy(round, factory);
        // All slots are filled before thread 0 compares them.
        barrier.ArriveAndWait();
        if (t == 0) {
          for (const auto& r : results) distinct_results += (r != results[0]) ? 1 : 0;
        }
        // Keeps the other threads from resetting their slots while thread 0 is still reading them.
        barrier.ArriveAndWait();
        results[t].reset();
        // All eight threads remove the same id, so most of these calls come after the entry is
        // gone, or while another thread still holds the proxy.
        client->RemoveProxy(round);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 200 rounds of 8 lookups make 1600 counts.
  EXPECT_EQ(given_back.load(), kRounds * kThreads);
  EXPECT_EQ(distinct_results.load(), 0);  // everyone holding the id shares one proxy
  EXPECT_EQ(client->ProxyCountForTesting(), 0u);
}

TEST_F(ConcurrencyTest, NoRootFactoryCallOnceUnregisterReturns) {
  std::atomic<int> factory_calls{0};
  vorn::StubFactory counting = [&](void* address, int32_t id,
                                   std::shared_ptr<ConnectionHandler> connection) {
    // Counted on entry, so a call shows up even before its stub has been built.
    ++factory_calls;
    return std::make_shared<ExclusiveStub>(address, id, std::move(connection));
  };
  connector_->RegisterServerImpl("CONC_GONE", false, "Exclusive", &object_, counting, {"zeb"});
  std::atomic<int> calls_at_unregister{-1};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      // Connections made both before and after the withdrawal.
      for (int i = 0; i < 100; ++i) {
        std::shared_ptr<ConnectionHandler> client;
        try {
          client = connector_->ConnectImpl("CONC_GONE", "", {"zeb"});
        } catch (const std::runtime_error&) {
          continue;  // withdrawn already
        }
        // The reply is ignored: the withdrawal may fall between connecting and calling, and then
        // an empty answer is fine.
        Call(client, 0, {0});
      }
    });
  }
  // Gives some clients time to connect first. The final check holds for any timing; the pause only
  // makes a mix of early and late connections likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  connector_->UnregisterServerImpl();
  // Read straight after the withdrawal returns, with the clients still running. A factory call
  // that came later would make the final count larger than this one.
  calls_at_unregister = factory_calls.load();
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(factory_calls.load(), calls_at_unregister.load());
}

TEST_F(ConcurrencyTest, ClosingWhileOtherThreadsCallIsSafe) {
  connector_->RegisterServerImpl("CONC_CLOSE", false, "Exclusive", &object_,
                                 ExclusiveStub::Factory(), {"zeb"});
  for (int round = 0; round < 20; ++round) {
    auto client = connector_->ConnectImpl("CONC_CLOSE", "", {"zeb"});
    // Publishes the stub that the threads address as id 1. A failed ASSERT returns from the test,
    // which is harmless here because no joinable thread exists yet.
    ASSERT_TRUE(Call(client, 0, {0}));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads / 2; ++t) {
      // The client is captured by value, so each thread keeps the connection object alive through
      // its own calls.
      threads.emplace_back([client, t] {
        const uint8_t mine = static_cast<uint8_t>(2 + t);
        for (int i = 0; i < 50; ++i) {
          auto reply = Call(client, 1, {mine});
          // Before the close: the echo. After it: nothing, never garbage.
          if (reply) {
            EXPECT_EQ(vorn::ByteMarshaller::Decode(reply, client), mine);
          }
        }
      });
    }
    // Called without waiting for the threads, so the close can land before, between or inside
    // their calls; repeating the round varies where.
    client->Close();
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(Call(client, 1, {2}));
  }
  EXPECT_EQ(ExclusiveStub::overlaps.load(), 0);
}

TEST_F(ConcurrencyTest, ManyClientsConnectingAndVanishingLeaveNoStubs) {
  connector_->RegisterServerImpl("CONC_MANY", false, "Exclusive", &object_,
                                 ExclusiveStub::Factory(), {"zeb"});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The client goes out of scope at the end of each pass without a release call. That its
        // stubs go with it is checked by the count comparison in TearDown.
        auto client = connector_->ConnectImpl("CONC_MANY", "", {"zeb"});
        auto reply = Call(client, 0, {0});
        // Ids are numbered per connection, so each of the 400 clients gets 1 for its first
        // published object.
        if (!reply || vorn::IntMarshaller::Decode(reply, client) != 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Every thread allocates from and gives back to one connection, and hands
// every other stream to the next thread, which checks and frees it there: no
// stream is ever seen by two users at once, whatever pool it ends up in.
TEST_F(ConcurrentStreams, ThreadsSharingOneConnectionNeverShareAStream) {
  constexpr int kRounds = 400;
  constexpr size_t kSizes[] = {16, 300, 5000, 70000};
  ConnectionHandler connection;
  struct Mailbox {
    std::mutex mutex;
    // The seed travels with the stream, so the receiving thread can check contents it did not
    // write.
    std::vector<std::pair<std::shared_ptr<ByteStream>, uint8_t>> streams;
  };
  // Built at its full size because a mutex cannot be moved, so the vector could not grow.
  std::vector<Mailbox> boxes(kThreads);
  std::atomic<int> corrupted{0};
  auto fill = [](ByteStream& s, uint8_t seed) {
    // Fills the stream to its capacity with a run that wraps at 256, so stale or foreign bytes
    // break the sequence.
    for (size_t i = 0; i < s.capacity(); ++i) *s.Append(1) = static_cast<uint8_t>(seed + i);
  };
  auto intact = [](const ByteStream& s, uint8_t seed) {
    // A stream that was emptied for reuse while still held here would fail on its size alone.
    if (s.size() != s.capacity()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s.data()[i] != static_cast<uint8_t>(seed + i)) return false;
    }
    return true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto seed = static_cast<uint8_t>(t * 31 + round);
        // Shifts the size by thread, so neighbours ask for different sizes in the same round: in
        // round 2, thread 0 takes 5000 bytes and thread 1 takes 70000.
        auto stream = connection.Allocate(static_cast<int>(kSizes[(round + t) % 4]));
        fill(*stream, seed);
        if (round % 2 == 0) {
          Mailbox& next = boxes[(t + 1) % kThreads];
          // Released at the end of this branch, before the thread locks its own box. No thread
          // holds two box locks, so the ring of neighbours cannot deadlock.
          std::lock_guard<std::mutex> lock(next.mutex);
          next.streams.emplace_back(std::move(stream), seed);
        } else {
          if (!intact(*stream, seed)) ++corrupted;
          connection.Free(std::move(stream));
        }
        std::vector<std::pair<std::shared_ptr<ByteStream>, uint8_t>> received;
        {
          std::lock_guard<std::mutex> lock(boxes[t].mutex);
          // Takes the whole batch under the lock and checks it outside, so the sender is not held
          // up while large streams are compared.
          received.swap(boxes[t].streams);
        }
        for (auto& [s, s_seed] : received) {
          if (!intact(*s, s_seed)) ++corrupted;
          connection.Free(std::move(s));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(corrupted.load(), 0);
}

TEST_F(ConcurrentStreams, AStreamMayBeGivenBackOnAnotherThread) {
  ConnectionHandler c;
  // Holding the streams until the test ends keeps them from going back into the pool.
  std::vector<std::shared_ptr<ByteStream>> drained;  // this thread's pool, emptied
  while (vorn::ThisThreadStreamReuseForTesting().pooled_streams > 0) {
    drained.push_back(c.Allocate(0));
  }
  auto a = c.Allocate(64);
  // Kept only to compare addresses; it is not dereferenced.
  const ByteStream* given = a.get();
  size_t pooledThere = 0;
  const ByteStream* reusedThere = nullptr;
  std::thread([&] {
    // Moved so that no other holder is left, since a stream somebody still holds is not pooled.
    c.Free(std::move(a));
    pooledThere = vorn::ThisThreadStreamReuseForTesting().pooled_streams;
    // Asks for 8 bytes where 64 were given back, so reuse does not hinge on equal sizes. The
    // temporary is dropped at once and only its address is kept.
    reusedThere = c.Allocate(8).get();
  }).join();
  // The join above orders the other thread's writes before these reads, so plain variables are
  // enough.
  EXPECT_EQ(pooledThere, 1u) << "it joins the pool of the thread that gave it back";
  EXPECT_EQ(reusedThere, given);
  EXPECT_EQ(vorn::ThisThreadStreamReuseForTesting().pooled_streams, 0u)
      << "this thread's pool is untouched";
}

}  // namespace
