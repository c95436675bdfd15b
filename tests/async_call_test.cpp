// Asynchronous calls over the socket (vorn/call_loop.h): several in flight on
// one connection, answered out of order, a parked one holding up none of the
// others; deadlines and cancels of calls in flight; a loop of the
// application's own (no runtime thread) and one with its own thread.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_fixture.h"
#include "vorn/call_loop.h"
#include "vorn/call_outcome.h"

using namespace zeb_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// What a completion saw.
struct Seen {
  std::atomic<bool> ran{false};
  std::string text;  // the reply's bytes
  vorn::CallOutcome outcome;
  std::thread::id thread;
};

std::shared_ptr<vorn::ByteStream> Request(const std::shared_ptr<vorn::ConnectionHandler>& c,
                                          uint8_t op, const std::string& args = "") {
  auto request = c->Allocate(static_cast<int>(5 + args.size()));
  vorn::IntMarshaller::Encode(request, 0, c);
  vorn::ByteMarshaller::Encode(request, op, c);
  request->Write(args.data(), static_cast<unsigned>(args.size()));
  return request;
}

vorn::PendingCall Async(const std::shared_ptr<vorn::ConnectionHandler>& c, uint8_t op,
                        const std::string& args, const std::shared_ptr<Seen>& seen,
                        milliseconds timeout = milliseconds(0)) {
  return vorn::SendAsync(c, Request(c, op, args), vorn::CallOptions{timeout},
                         [seen](std::shared_ptr<vorn::ByteStream> reply,
                                const vorn::CallOutcome& outcome) {
                           seen->text = Text(reply);
                           seen->outcome = outcome;
                           seen->thread = std::this_thread::get_id();
                           seen->ran.store(true);
                         });
}

// The application's loop: polls the loop's descriptor and dispatches until
// `done` or `limit`.
template <typename Done>
bool RunLoop(vorn::CallLoop& loop, Done done, milliseconds limit = milliseconds(5000)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    pollfd p{loop.descriptor(), POLLIN, 0};
    ::poll(&p, 1, 20);
    loop.Dispatch();
  }
  return true;
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

class AsyncCalls : public SocketFixture {
 protected:
  void SetUp() override {
    SocketFixture::SetUp();
    server_ = &StartRawServer();  // offers its region to whoever asks
    SetEnv("VORN_SHM", "0");       // we do not ask: see CallsNeedTheSocketPath
  }
  ChildProcess* server_ = nullptr;
};

TEST_F(AsyncCalls, AParkedCallHoldsUpNoOtherAndAnswersComeOutOfOrderOnTheApplicationsLoop) {
  auto c = Connect();
  const size_t threads_before = ThreadsOfThisProcess();
  auto loop = vorn::CallLoop::Create(vorn::CallLoop::Threads::kNone);
  loop->Attach(c);
  auto parked = std::make_shared<Seen>();
  Async(c, kPark, U32Bytes(41), parked);
  std::vector<std::shared_ptr<Seen>> echoes;
  for (int i = 0; i < 8; ++i) {
    echoes.push_back(std::make_shared<Seen>());
    Async(c, kEcho, "echo " + std::to_string(i), echoes.back());
  }
  ASSERT_TRUE(RunLoop(*loop, [&] {
    for (auto& e : echoes) {
      if (!e->ran) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < echoes.size(); ++i) {
    EXPECT_EQ(echoes[i]->text, "echo " + std::to_string(i));
    EXPECT_TRUE(echoes[i]->outcome.ok()) << echoes[i]->outcome.reason;
    EXPECT_EQ(echoes[i]->thread, std::this_thread::get_id());
  }
  EXPECT_FALSE(parked->ran);
  // A blocking call on the same connection, answered while the parked one
  // still waits; it answers the parked call, whose answer the loop then reads.
  EXPECT_EQ(Text(ControlCall(c, kAnswerParked, U32Bytes(41) + "at last")), std::string(1, '\1'));
  ASSERT_TRUE(RunLoop(*loop, [&] { return parked->ran.load(); }));
  EXPECT_EQ(parked->text, "at last");
  EXPECT_EQ(parked->thread, std::this_thread::get_id());
  EXPECT_EQ(ThreadsOfThisProcess(), threads_before) << "the loop started a thread";
}

TEST_F(AsyncCalls, ACallFailsAtItsDeadlineAndTheConnectionServesLaterCalls) {
  auto c = Connect();
  auto loop = vorn::CallLoop::Create(vorn::CallLoop::Threads::kOne);
  loop->Attach(c);
  struct Case {
    const char* name;
    uint8_t op;
    std::string args;
  };
  const Case kCases[] = {
      {"parked and never answered", kPark, U32Bytes(42)},
      {"the server asleep in it", kSleep, U32Bytes(600)},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto seen = std::make_shared<Seen>();
    const auto start = Clock::now();
    vorn::PendingCall call = Async(c, k.op, k.args, seen, milliseconds(150));
    ASSERT_TRUE(call.Wait(milliseconds(5000)));
    EXPECT_GE(Since(start), milliseconds(145));
    EXPECT_EQ(seen->outcome.status, vorn::CallStatus::kTimedOut) << seen->outcome.reason;
    EXPECT_NE(seen->outcome.reason.find("150 ms (the call's timeout)"), std::string::npos)
        << seen->outcome.reason;
    // A late answer (of the sleeping server) is not taken for a later call's.
    auto later = std::make_shared<Seen>();
    ASSERT_TRUE(Async(c, kEcho, "later", later).Wait(milliseconds(5000)));
    EXPECT_EQ(later->text, "later");
    EXPECT_EQ(Text(ControlCall(c, kEcho, "blocking")), "blocking");
  }
}

TEST_F(AsyncCalls, ACancelledCallNeverRunsItsCompletion) {
  auto c = Connect();
  auto loop = vorn::CallLoop::Create(vorn::CallLoop::Threads::kNone);
  loop->Attach(c);
  // Answered before anybody dispatches: the answer is read and dropped.
  auto answered = std::make_shared<Seen>();
  vorn::PendingCall echo = Async(c, kEcho, "never seen", answered);
  // Parked: its answer, given later, is dropped too.
  auto parked = std::make_shared<Seen>();
  vorn::PendingCall park = Async(c, kPark, U32Bytes(43), parked);
  EXPECT_TRUE(echo.Cancel());
  EXPECT_TRUE(park.Cancel());
  EXPECT_FALSE(echo.Cancel()) << "a second cancel";
  EXPECT_TRUE(echo.Done());
  EXPECT_EQ(Text(ControlCall(c, kAnswerParked, U32Bytes(43) + "dropped")), std::string(1, '\1'));
  auto after = std::make_shared<Seen>();
  Async(c, kEcho, "after", after);
  ASSERT_TRUE(RunLoop(*loop, [&] { return after->ran.load(); }));
  EXPECT_EQ(after->text, "after");
  EXPECT_FALSE(answered->ran);
  EXPECT_FALSE(parked->ran);
}

// Cancels racing the loop's own thread: whenever Cancel says it won, the
// completion never runs.
TEST_F(AsyncCalls, ACancelThatWinsARaceWithTheLoopsThreadKeepsTheCompletionFromRunning) {
  auto c = Connect();
  auto loop = vorn::CallLoop::Create(vorn::CallLoop::Threads::kOne);
  loop->Attach(c);
  std::vector<std::shared_ptr<Seen>> seen;
  std::vector<bool> won;
  for (int i = 0; i < 200; ++i) {
    seen.push_back(std::make_shared<Seen>());
    vorn::PendingCall call = Async(c, kEcho, "x", seen.back());
    if (i % 3 != 0) std::this_thread::yield();
    won.push_back(call.Cancel());
  }
  // Everything sent is answered by now once a later call is.
  auto last = std::make_shared<Seen>();
  ASSERT_TRUE(Async(c, kEcho, "last", last).Wait(milliseconds(5000)));
  for (size_t i = 0; i < seen.size(); ++i) {
    if (won[i]) {
      EXPECT_FALSE(seen[i]->ran) << "call " << i;
    }
  }
}

TEST_F(AsyncCalls, CallsInFlightFailWhenTheServerGoes) {
  auto c = Connect();
  auto loop = vorn::CallLoop::Create(vorn::CallLoop::Threads::kOne);
  loop->Attach(c);
  std::vector<std::shared_ptr<Seen>> parked;
  std::vector<vorn::PendingCall> calls;
  for (uint32_t i = 0; i < 3; ++i) {
    parked.push_back(std::make_shared<Seen>());
    calls.push_back(Async(c, kPark, U32Bytes(50 + i), parked.back()));
  }
  EXPECT_EQ(Text(ControlCall(c, kEcho, "all parked")), "all parked");
  ::kill(server_->pid(), SIGKILL);
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i].Wait(milliseconds(5000))) << i;
    EXPECT_EQ(parked[i]->outcome.status, vorn::CallStatus::kConnectionLost);
  }
}

// The server may answer any call through its shared region, where nobody
// looks for an asynchronous call's answer: such a connection refuses them.
TEST_F(AsyncCalls, CallsNeedTheSocketPath) {
  SetEnv("VORN_SHM", "1");
  auto c = Connect();
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(Async(c, kEcho, "x", seen).Wait(milliseconds(5000)));
  if (seen->outcome.ok()) GTEST_SKIP() << "the server offered no shared region";
  EXPECT_EQ(seen->outcome.status, vorn::CallStatus::kNotSent);
  EXPECT_NE(seen->outcome.reason.find("VORN_SHM=0"), std::string::npos) << seen->outcome.reason;
}

}  // namespace
