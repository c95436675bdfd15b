// Deadlines of calls over the socket (vorn/call_options.h): whichever timeout
// applies ends its call at its deadline, with a reason that names it, and
// leaves nothing on the connection that could answer a later call. The
// in-process side is in deferred_reply_test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/socket_fixture.h"
#include "vorn/call_options.h"
#include "vorn/call_outcome.h"
#include "vorn/server_info.h"

using namespace zeb_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

class CallDeadlines : public SocketFixture {};

// A server that stalls: the call parks and is never answered (the connection
// stays free), or the server sleeps in the call (the connection is busy).
TEST_F(CallDeadlines, EachSourceOfATimeoutEndsItsCallAtTheDeadlineAndLaterCallsWork) {
  StartRawServer();
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<vorn::ConnectionHandler>&)> set;
    std::function<std::shared_ptr<vorn::ByteStream>(const std::shared_ptr<vorn::ConnectionHandler>&)>
        stall;
    const char* named;
  };
  auto park = [](const std::shared_ptr<vorn::ConnectionHandler>& c) {
    return ControlCall(c, kPark, U32Bytes(7));
  };
  auto sleep = [](const std::shared_ptr<vorn::ConnectionHandler>& c) {
    return ControlCall(c, kSleep, U32Bytes(700));
  };
  const Case kCases[] = {
      {"the connection's", [](auto& c) { c->SetCallTimeout(milliseconds(200)); }, park,
       "200 ms (the connection's call timeout)"},
      {"the thread's over the connection's",
       [](auto& c) { c->SetCallTimeout(milliseconds(20000)); }, park,
       "200 ms (the calling thread's call timeout)"},
      {"the connection's, while the server is busy in the call",
       [](auto& c) { c->SetCallTimeout(milliseconds(200)); }, sleep,
       "200 ms (the connection's call timeout)"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    k.set(c);
    std::optional<vorn::CallTimeoutScope> scope;
    if (std::string(k.named).find("thread") != std::string::npos) scope.emplace(milliseconds(200));
    const auto start = Clock::now();
    EXPECT_EQ(k.stall(c), nullptr);
    const vorn::CallOutcome outcome = vorn::LastCallOutcome();
    const milliseconds waited = Since(start);
    EXPECT_EQ(outcome.status, vorn::CallStatus::kTimedOut);
    EXPECT_NE(outcome.reason.find(k.named), std::string::npos) << outcome.reason;
    EXPECT_GE(waited, milliseconds(195));
    EXPECT_LT(waited, milliseconds(650));
    scope.reset();
    c->SetCallTimeout(milliseconds(0));
    // The late answer of a sleeping server comes before the next call's and
    // is not taken for it.
    EXPECT_EQ(Text(ControlCall(c, kEcho, "later")), "later");
    EXPECT_EQ(Text(ControlCall(c, kEcho, "and later")), "and later");
  }
}

// The process default is read once: changing the variable afterwards changes
// nothing for this process (the test support has it read again on purpose).
TEST_F(CallDeadlines, TheProcessDefaultIsTheVariableAsFirstRead) {
  StartRawServer();
  SetEnv("VORN_CALL_TIMEOUT_MS", "200");
  EXPECT_EQ(vorn::CallTimeoutInForce(), milliseconds(200));
  ::setenv("VORN_CALL_TIMEOUT_MS", "60000", 1);  // behind the runtime's back
  EXPECT_EQ(vorn::CallTimeoutInForce(), milliseconds(200));
  auto c = Connect();
  const auto start = Clock::now();
  EXPECT_EQ(ControlCall(c, kPark, U32Bytes(8)), nullptr);
  EXPECT_NE(vorn::LastCallOutcome().reason.find("200 ms (VORN_CALL_TIMEOUT_MS)"), std::string::npos)
      << vorn::LastCallOutcome().reason;
  EXPECT_LT(Since(start), milliseconds(650));
}

// A caller behind another one's long call gives up at its own deadline, not
// after the other call; the connection serves both callers afterwards.
TEST_F(CallDeadlines, ACallerBehindALongCallEndsAtItsOwnDeadline) {
  StartRawServer();
  auto c = Connect();
  auto slow = std::async(std::launch::async, [&] { return Text(ControlCall(c, kSleep, U32Bytes(900))); });
  std::this_thread::sleep_for(milliseconds(100));  // the slow call is in the server
  {
    vorn::CallTimeoutScope scope(milliseconds(200));
    const auto start = Clock::now();
    EXPECT_EQ(ControlCall(c, kEcho, "behind"), nullptr);
    EXPECT_EQ(vorn::LastCallOutcome().status, vorn::CallStatus::kTimedOut);
    EXPECT_GE(Since(start), milliseconds(195));
    EXPECT_LT(Since(start), milliseconds(650));
  }
  EXPECT_EQ(slow.get().size(), 4u);  // its own answer: the 4 bytes of 900
  EXPECT_EQ(Text(ControlCall(c, kEcho, "after")), "after");
}

}  // namespace
