// The socket transport under concurrency: many threads on one connection, many
// connections, several client processes at once (no reply may reach the wrong
// caller), a connection closed under a call in flight, and a server in this
// process whose registration changes while clients come and go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/plain_stub.h"
#include "support/process.h"
#include "support/socket_fixture.h"

using namespace zeb_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// A payload that names its caller and call, of a size that varies across the
// read buffer's boundary.
std::string PayloadFor(int thread, int call) {
  std::string p = "t" + std::to_string(thread) + "c" + std::to_string(call) + ":";
  p.append(static_cast<size_t>((call * 977 + thread * 131) % 20000),
           static_cast<char>('a' + thread % 26));
  return p;
}

class SocketConcurrency : public SocketFixture {
 protected:
  // Runs `threads` threads of `calls` echo calls each; `connection_for` gives
  // the connection a thread uses. Returns how many replies were not the
  // caller's own.
  int Hammer(int threads, int calls,
             const std::function<std::shared_ptr<vorn::ConnectionHandler>(int)>& connection_for) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        auto c = connection_for(t);
        for (int i = 0; i < calls; ++i) {
          const std::string payload = PayloadFor(t, i);
          if (Text(ControlCall(c, kEcho, payload)) != payload) wrong.fetch_add(1);
        }
      });
    }
    for (auto& t : pool) t.join();
    return wrong.load();
  }
};

TEST_F(SocketConcurrency, ManyThreadsOnOneConnectionEachGetTheirOwnReplies) {
  StartRawServer();
  auto shared = Connect();
  EXPECT_EQ(Hammer(8, 300, [&](int) { return shared; }), 0);
}

TEST_F(SocketConcurrency, ManyConnectionsAtOnceEachGetTheirOwnReplies) {
  StartRawServer();
  EXPECT_EQ(Hammer(8, 300, [&](int) { return Connect(); }), 0);
}

TEST_F(SocketConcurrency, SeveralClientProcessesAtOnceEachGetTheirOwnReplies) {
  StartRawServer();
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < 4; ++i) {
    ChildOptions options;
    options.argv = {ServerBinary(), "hammer", "T", "4", "300"};
    clients.push_back(std::make_unique<ChildProcess>(options));
  }
  // This process hammers the same server meanwhile.
  auto shared = Connect();
  EXPECT_EQ(Hammer(4, 300, [&](int) { return shared; }), 0);
  for (auto& client : clients) {
    const int status = client->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << ChildProcess::DescribeStatus(status);
  }
  // A finished client's stubs go once the server has read its end of the
  // connection, which may come a moment after the client has exited.
  EXPECT_TRUE(WaitUntil([&] { return HeldStubsOfServer(shared) == 1u; }, milliseconds(5000)))
      << "stubs of the finished clients were kept: " << HeldStubsOfServer(shared);
}

// Close() (what dropping the last proxy of a connection does, or a client
// shutting down) wakes a call that is waiting for its reply on another thread.
TEST_F(SocketConcurrency, ClosingAConnectionEndsTheCallInFlight) {
  StartRawServer();
  auto watcher = Connect();
  auto c = Connect();
  ASSERT_NE(ControlCall(c, kMakeChild), nullptr);
  auto call =
      std::async(std::launch::async, [&] { return ControlCall(c, kSleep, U32Bytes(3000)); });
  std::this_thread::sleep_for(milliseconds(200));
  const auto closed = Clock::now();
  c->Close();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), nullptr);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - closed), milliseconds(1000));
  EXPECT_EQ(ControlCall(c, kEcho, "x"), nullptr);
  // The server lets go of that connection's stubs once its sleeping call ends;
  // the watcher's own root stub stays.
  EXPECT_TRUE(WaitUntil([&] { return HeldStubsOfServer(watcher) == 1u; }, milliseconds(10000)));
}

// A root stub that echoes, for a server registered in this process.
class EchoRoot final : public zeb_test::PlainStub {
 public:
  explicit EchoRoot(int32_t id) : PlainStub(id) {}
  std::shared_ptr<vorn::ByteStream> Receive(std::shared_ptr<vorn::ByteStream> request,
                                            std::shared_ptr<vorn::ConnectionHandler> c) override {
    request->Read(1);  // the op
    const size_t n = request->remaining();
    auto reply = c->Allocate(static_cast<int>(n));
    reply->Write(request->Read(static_cast<unsigned>(n)), static_cast<unsigned>(n));
    return reply;
  }
};

// Clients connect, call and leave while the registration is swapped, and then
// withdrawn under them. Nothing may hang or crash, no root factory may run once
// UnregisterServerImpl has returned, and every stub is let go.
TEST_F(SocketConcurrency, ClientsComeAndGoWhileTheRegistrationChanges) {
  auto server = TestConnector::Make();
  std::atomic<int> factory_calls{0};
  auto factory = [&](void*, int32_t id, std::shared_ptr<vorn::ConnectionHandler>) {
    factory_calls.fetch_add(1);
    return std::make_shared<EchoRoot>(id);
  };
  server->RegisterServerImpl("T", false, "Root", nullptr, factory, {"test"});

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        try {
          auto c = Connect();
          for (int k = 0; k < 3; ++k) {
            const std::string payload = PayloadFor(t, i * 3 + k);
            auto reply = ControlCall(c, kEcho, payload);
            if (!reply) break;  // withdrawn under us
            EXPECT_EQ(Text(reply), payload);
            served.fetch_add(1);
          }
        } catch (const std::runtime_error&) {
          // Not registered at this moment.
        }
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(milliseconds(10));
    server->RegisterServerImpl("T", false, "Root", nullptr, factory, {"test"});
  }
  EXPECT_TRUE(WaitUntil([&] { return served.load() > 100; }, milliseconds(20000)));
  server->UnregisterServerImpl();
  const int calls_at_unregister = factory_calls.load();
  std::this_thread::sleep_for(milliseconds(100));
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(factory_calls.load(), calls_at_unregister);
  EXPECT_TRUE(WaitUntil([] { return vorn::HeldStubCountForTesting() == 0; }, milliseconds(5000)))
      << vorn::HeldStubCountForTesting();
}

}  // namespace
