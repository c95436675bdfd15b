// Deferred replies over the in-process transport: a stub parks the call it
// serves and the answer comes from another thread, while the calling thread
// waits and other calls of the connection go on; the parked call learns when
// its client end closes; a dropped handle fails its call instead of leaving
// the caller waiting. (The socket transport's side is in socket_server_test.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/plain_stub.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "support/test_connector.h"
#include "vorn/call_outcome.h"
#include "vorn/caller.h"
#include "vorn/connection_handler.h"
#include "vorn/deferred_reply.h"
#include "vorn/marshallers.h"
#include "vorn/testing.h"

namespace vorn = brel::shelf::vorn;
using std::chrono::milliseconds;

namespace {

// A null stream becomes the text "<empty>", so a failed call shows up as a plain mismatch in the
// comparison instead of a null dereference.
std::string Text(const std::shared_ptr<vorn::ByteStream>& s) {
  return s ? std::string(reinterpret_cast<const char*>(s->data()), s->size()) : "<empty>";
}

std::string CallerText(const std::shared_ptr<const vorn::Caller>& caller) {
  if (!caller) return "none";
  return std::to_string(caller->uid()) + "/" + std::to_string(caller->pid()) +
         (caller->in_process() ? " in process" : " over a socket");
}

// Op 'p' parks the call and hands the handle to the test; op 'e' echoes the
// rest; op 't' tries to park twice and answers whether the second one worked;
// op 'c' answers its caller's uid and pid and whether it is in process; op 'k'
// counts the calls of its caller in the object the caller keeps for it.
class ParkingStub final : public zeb_test::PlainStub {
 public:
  explicit ParkingStub(int32_t id) : PlainStub(id) {}
  std::shared_ptr<vorn::ByteStream> Receive(std::shared_ptr<vorn::ByteStream> request,
                                            std::shared_ptr<vorn::ConnectionHandler> c) override {
    const uint8_t op = *request->Read(1);
    const size_t n = request->remaining();
    const std::string rest(reinterpret_cast<const char*>(request->Read(static_cast<unsigned>(n))),
                           n);
    if (op == 'p') {
      auto handle = vorn::ParkCurrentCall();
      std::lock_guard<std::mutex> lock(mutex);
      parked = handle;
      parked_cv.notify_all();
      return Answer(c, "ignored: the call is parked");
    }
    if (op == 'c') return Answer(c, CallerText(vorn::CurrentCaller()));
    if (op == 'k') {
      auto count = std::static_pointer_cast<int>(
          vorn::CurrentCaller()->Keep([] { return std::make_shared<int>(0); }));
      return Answer(c, std::to_string(++*count));
    }
    if (op == 't') {
      auto first = vorn::ParkCurrentCall();
      auto second = vorn::ParkCurrentCall();
      first->Reply(Answer(c, second ? "twice" : "once"));
      return nullptr;
    }
    return Answer(c, rest);
  }

  // Static, so that a test can build a reply on any thread from handle->connection() without going
  // through the stub. The stream is sized to exactly the text it carries.
  static std::shared_ptr<vorn::ByteStream> Answer(const std::shared_ptr<vorn::ConnectionHandler>& c,
                                                  const std::string& text) {
    auto reply = c->Allocate(static_cast<int>(text.size()));
    reply->Write(text.data(), static_cast<unsigned>(text.size()));
    return reply;
  }

  // Gives null if nothing was parked within ten seconds, so callers must check the result. The
  // exchange empties the slot: a copy left here would keep a dropped handle alive, and a second
  // wait would return the old call.
  std::shared_ptr<vorn::DeferredReply> WaitForParked() {
    std::unique_lock<std::mutex> lock(mutex);
    parked_cv.wait_for(lock, std::chrono::seconds(10), [this] { return parked != nullptr; });
    return std::exchange(parked, nullptr);
  }

  std::mutex mutex;
  std::condition_variable parked_cv;
  std::shared_ptr<vorn::DeferredReply> parked;
};

// A client end of a new in-process connection to a ParkingStub.
std::shared_ptr<vorn::ConnectionHandler> ConnectToParkingStub() {
  auto server = std::make_shared<vorn::ConnectionHandler>(vorn::ConnectionHandler::Role::kServer,
                                                          std::vector<std::string>{"test"});
  server->SetRootStubMaker(
      [](std::shared_ptr<vorn::ConnectionHandler>) { return std::make_shared<ParkingStub>(0); });
  return vorn::ConnectInProcessForTesting(std::move(server));
}

class DeferredReplyInProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    client_.reset();  // owns the server end, which holds the stub
    stub_.reset();
    stub_counts_.ExpectBack();
  }
  void SetUp() override {
    auto server = std::make_shared<vorn::ConnectionHandler>(vorn::ConnectionHandler::Role::kServer,
                                                            std::vector<std::string>{"test"});
    server->SetRootStubMaker([this](std::shared_ptr<vorn::ConnectionHandler>) {
      stub_ = std::make_shared<ParkingStub>(0);
      return stub_;
    });
    client_ = vorn::ConnectInProcessForTesting(std::move(server));
    ASSERT_EQ(Text(Call('e', "up")), "up");  // makes the root stub
  }

  // Sends the op byte followed by the text to object 0, the id the root stub was made with, and
  // blocks until the call ends.
  std::shared_ptr<vorn::ByteStream> Call(char op, const std::string& rest = "") {
    return zeb_test::Call(client_, 0, [&] {
      std::vector<uint8_t> bytes{static_cast<uint8_t>(op)};
      bytes.insert(bytes.end(), rest.begin(), rest.end());
      return bytes;
    }());
  }

  zeb_test::StubCounts stub_counts_;
  std::shared_ptr<vorn::ConnectionHandler> client_;
  std::shared_ptr<ParkingStub> stub_;
};

TEST_F(DeferredReplyInProcess, TheCallerWaitsForTheAnswerFromAnotherThreadAndOthersGoOn) {
  auto waiting = std::async(std::launch::async, [&] { return Text(Call('p')); });
  std::shared_ptr<vorn::DeferredReply> handle = stub_->WaitForParked();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->IsClientConnected());
  // The connection is not held by the parked call.
  EXPECT_EQ(Text(Call('e', "meanwhile")), "meanwhile");
  // The echo has already come back by now, so a timeout here shows the parked call still waiting
  // on its own.
  EXPECT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout);
  std::thread answerer([&] {
    EXPECT_TRUE(handle->Reply(ParkingStub::Answer(handle->connection(), "answered")));
  });
  answerer.join();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "answered");
  // Once only.
  EXPECT_FALSE(handle->Reply(ParkingStub::Answer(handle->connection(), "again")));
  EXPECT_FALSE(handle->Fail("too late"));
}

TEST_F(DeferredReplyInProcess, FailingOrDroppingTheHandleFailsTheCall) {
  // Both ways of giving up must look the same to the caller, namely a null reply.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "failed");
    auto waiting = std::async(std::launch::async, [&] { return Call('p'); });
    std::shared_ptr<vorn::DeferredReply> handle = stub_->WaitForParked();
    ASSERT_TRUE(handle);
    if (drop) {
      // WaitForParked left no copy in the stub, so this releases the test's reference and the call
      // fails without any explicit Fail.
      handle.reset();
    } else {
      EXPECT_TRUE(handle->Fail("no"));
    }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
  }
}

TEST_F(DeferredReplyInProcess, AClosedClientEndEndsTheWaitAndTellsTheOwner) {
  auto waiting = std::async(std::launch::async, [&] { return Call('p'); });
  std::shared_ptr<vorn::DeferredReply> handle = stub_->WaitForParked();
  ASSERT_TRUE(handle);
  // Atomic because the callback may run on a thread other than the one that reads the count.
  std::atomic<int> told{0};
  handle->OnClientGone([&] { told.fetch_add(1); });
  client_->Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(handle->IsClientConnected());
  // The handle still gives a connection to allocate from after the close; only the delivery is
  // refused.
  EXPECT_FALSE(handle->Reply(ParkingStub::Answer(handle->connection(), "nobody")));
  // A callback set after the fact runs at once.
  handle->OnClientGone([&] { told.fetch_add(1); });
  // One call from the close and one from the late registration make 2; the first callback is not
  // run again.
  EXPECT_EQ(told.load(), 2);
}

// A parked call in process is waited for up to its deadline, not for ever,
// and the server hears that its client gave up, as it does of a closed one.
TEST_F(DeferredReplyInProcess, AParkedCallEndsAtItsDeadlineAndItsOwnerIsTold) {
  client_->SetCallTimeout(milliseconds(150));
  auto waiting = std::async(std::launch::async, [&] {
    auto reply = Call('p');
    return std::make_pair(reply, vorn::LastCallOutcome());
  });
  std::shared_ptr<vorn::DeferredReply> handle = stub_->WaitForParked();
  ASSERT_TRUE(handle);
  std::atomic<int> told{0};
  handle->OnClientGone([&] { told.fetch_add(1); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [reply, outcome] = waiting.get();
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(outcome.status, vorn::CallStatus::kTimedOut);
  EXPECT_NE(outcome.reason.find("150 ms (the connection's call timeout)"), std::string::npos)
      << outcome.reason;
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(handle->Reply(ParkingStub::Answer(handle->connection(), "too late")));
  // The connection goes on.
  EXPECT_EQ(Text(Call('e', "after")), "after");
}

// In process the caller is this process, also for a parked call, and no
// thread that serves no call has one.
TEST_F(DeferredReplyInProcess, TheCallerOfACallInProcessIsThisProcess) {
  const std::string us = std::to_string(::geteuid()) + "/" + std::to_string(::getpid());
  EXPECT_EQ(Text(Call('c')), us + " in process");
  EXPECT_EQ(vorn::CurrentCaller(), nullptr);
  // What the server keeps for a caller lives with its connection.
  EXPECT_EQ(Text(Call('k')), "1");
  EXPECT_EQ(Text(Call('k')), "2");
  EXPECT_EQ(Text(zeb_test::Call(ConnectToParkingStub(), 0, {'k'})), "1");
  auto waiting = std::async(std::launch::async, [&] { return Call('p'); });
  std::shared_ptr<vorn::DeferredReply> handle = stub_->WaitForParked();
  ASSERT_TRUE(handle);
  EXPECT_EQ(CallerText(handle->caller()), us + " in process");
  EXPECT_TRUE(handle->Fail("seen"));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Each test ends with the stubs it made let go.
using ParkCurrentCall = zeb_test::StubCountsTest;

TEST_F(ParkCurrentCall, AnswersNothingOutsideACallAndParksACallOnce) {
  EXPECT_EQ(vorn::ParkCurrentCall(), nullptr);
  EXPECT_EQ(Text(zeb_test::Call(ConnectToParkingStub(), 0, {'t'})), "once");
}

}  // namespace
