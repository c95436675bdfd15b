// Work a Receive defers until its call is answered: over the socket transport
// it runs only once the client holds the answer; in-process, as the call
// returns, each nested call running its own; beyond what a thread keeps, and
// outside any served call, it runs at once.
#include "support/stub_counts.h"
#include "vorn/after_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/plain_stub.h"
#include "support/process.h"
#include "support/socket_fixture.h"
#include "vorn/connection_handler.h"
#include "vorn/testing.h"

namespace {

using namespace zeb_test;
using std::chrono::milliseconds;

// A root stub that runs `serve` for every call and answers one byte.
class ServingStub final : public PlainStub {
 public:
  ServingStub(int32_t id, std::function<void()> serve) : PlainStub(id), serve_(std::move(serve)) {}
  std::shared_ptr<vorn::ByteStream> Receive(std::shared_ptr<vorn::ByteStream>,
                                            std::shared_ptr<vorn::ConnectionHandler> c) override {
    serve_();
    auto reply = c->Allocate(1);
    const uint8_t done = 1;
    reply->Write(&done, 1);
    return reply;
  }

 private:
  std::function<void()> serve_;
};

std::shared_ptr<vorn::ConnectionHandler> InProcessServing(std::function<void()> serve) {
  auto server = std::make_shared<vorn::ConnectionHandler>(vorn::ConnectionHandler::Role::kServer,
                                                          std::vector<std::string>{"test"});
  server->SetRootStubMaker([serve](std::shared_ptr<vorn::ConnectionHandler>) {
    return std::make_shared<ServingStub>(0, serve);
  });
  return vorn::ConnectInProcessForTesting(std::move(server));
}

// Deferred work that appends its name to a log.
struct Logged {
  std::vector<std::string>* log;
  std::string name;
  static void Run(void* self) noexcept {
    auto* me = static_cast<Logged*>(self);
    me->log->push_back(me->name);
  }
};

// Each test ends with the stubs it made let go.
using AfterAnswer = zeb_test::StubCountsTest;

TEST_F(AfterAnswer, OutsideAServedCallTheWorkRunsAtOnce) {
  std::vector<std::string> log;
  Logged work{&log, "now"};
  vorn::DeferUntilAnswered(&Logged::Run, &work);
  EXPECT_EQ(log, std::vector<std::string>{"now"});
}

// In-process: deferred work runs after the Receive, before the caller has the
// answer back; a nested call's work runs on the nested call's return, not the
// outer one's; past the eight pieces a thread keeps, a piece runs at once.
TEST_F(AfterAnswer, InProcessTheWorkRunsAsTheCallReturnsNestedCallsTheirOwn) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Logged>> works;
  const auto defer = [&](const std::string& name) {
    works.push_back(std::make_unique<Logged>(Logged{&log, name}));
    vorn::DeferUntilAnswered(&Logged::Run, works.back().get());
  };
  std::vector<std::string> seenInside;
  auto inner = InProcessServing([&] { defer("inner"); });
  auto outer = InProcessServing([&] {
    defer("outer");
    ASSERT_TRUE(ControlCall(inner, 0));
    for (int i = 1; i < 8; ++i) defer("outer " + std::to_string(i));
    defer("outer 8, beyond what is kept");
    seenInside = log;
  });
  ASSERT_TRUE(ControlCall(outer, 0));
  EXPECT_EQ(seenInside, (std::vector<std::string>{"inner", "outer 8, beyond what is kept"}));
  std::vector<std::string> expected = seenInside;
  expected.push_back("outer");
  for (int i = 1; i < 8; ++i) expected.push_back("outer " + std::to_string(i));
  EXPECT_EQ(log, expected);
}

class AfterAnswerOverSocket : public SocketFixture {};

// The deferred work waits for the client to say that it holds the answer: had
// it run before the answer was written, it would wait in vain (and the client
// with it) until its time is up.
TEST_F(AfterAnswerOverSocket, TheWorkRunsOnceTheClientHoldsTheAnswer) {
  struct Handshake {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    bool ranAfterAnswer = false;
    bool ran = false;
    static void Run(void* self) noexcept {
      auto* h = static_cast<Handshake*>(self);
      std::unique_lock<std::mutex> lock(h->mutex);
      h->ranAfterAnswer = h->changed.wait_for(lock, std::chrono::seconds(5),
                                              [h] { return h->answered; });
      h->ran = true;
      h->changed.notify_all();
    }
  } handshake;
  auto server = TestConnector::Make();
  server->RegisterServerImpl(
      "T", false, "Root", nullptr,
      [&handshake](void*, int32_t id, std::shared_ptr<vorn::ConnectionHandler>) {
        return std::make_shared<ServingStub>(
            id, [&handshake] { vorn::DeferUntilAnswered(&Handshake::Run, &handshake); });
      },
      {"test"});
  auto c = Connect();
  ASSERT_TRUE(ControlCall(c, 0));
  {
    std::unique_lock<std::mutex> lock(handshake.mutex);
    handshake.answered = true;
    handshake.changed.notify_all();
    ASSERT_TRUE(handshake.changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return handshake.ran; }));
    EXPECT_TRUE(handshake.ranAfterAnswer);
  }
  c.reset();
  server->UnregisterServerImpl();
}

}  // namespace
