// The module's own calls over the Unix socket: IZebServer::Connect() in this
// process against a server in another process, and against one published in
// this process but reached through the socket, so that framing, routing and
// reference counting are exercised on the real transport.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/fakes.h"
#include "support/reports.h"
#include "support/process.h"
#include "support/socket_fixture.h"
#include "zeb/zeb.h"

using namespace zeb_test;
namespace zeb = brel::iface::zeb;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

using Items = std::vector<zeb::SettingItem>;

class ZebOverSocket : public SocketFixture {
 protected:
  ChildProcess& StartZebServer() { return StartServer({"zeb"}, {}, "ZEB"); }
};

TEST_F(ZebOverSocket, EveryOperationRoundTripsThroughAServerProcess) {
  StartZebServer();
  auto root = zeb::IZebServer::Connect();
  ASSERT_NE(root, nullptr);
  auto a = root->getSettingsServer("a");
  auto b = root->getSettingsServer("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string binary("bin\0ary\xff", 8);
  a->setSetting({zeb::SettingItem("k1", "v1"), zeb::SettingItem("k2", binary)});
  b->setSetting({zeb::SettingItem("k1", "other")});
  EXPECT_EQ(a->getSetting(zeb::SettingKeys{"k2", "missing", "k1"}),
            (Items{zeb::SettingItem("k2", binary), zeb::SettingItem("k1", "v1")}));
  EXPECT_EQ(b->getSetting(zeb::SettingKeys{}), (Items{zeb::SettingItem("k1", "other")}));
  EXPECT_EQ(a->getPossibleValues("p"),
            zeb::PossibleValues(zeb::SettingKeys{"p.a", "p.b"},
                                {zeb::SettingValues{"1", "2"}, zeb::SettingValues{"x"}}));
  // The server hands out one object per domain: a second proxy sees the data.
  EXPECT_EQ(root->getSettingsServer("a")->getSetting(zeb::SettingKeys{"k1"}),
            (Items{zeb::SettingItem("k1", "v1")}));
  // A large list crosses the read buffer many times over.
  Items many;
  for (int i = 0; i < 2000; ++i)
    many.emplace_back("key" + std::to_string(i), std::string(100, 'v'));
  a->setSetting(many);
  EXPECT_EQ(a->getSetting(zeb::SettingKeys{}).size(), many.size() + 2);
}

TEST_F(ZebOverSocket, AReplyOverTheFrameLimitFailsThatCallAndKeepsTheConnection) {
  ScopedEnv limit("VORN_MAX_FRAME_BYTES", "4096");
  StartServer({"zeb"}, {{"VORN_MAX_FRAME_BYTES", "4096"}}, "ZEB");
  auto root = zeb::IZebServer::Connect();
  ASSERT_NE(root, nullptr);
  auto settings = root->getSettingsServer("d");
  ASSERT_NE(settings, nullptr);
  settings->setSetting({zeb::SettingItem("big", std::string(3000, 'b'))});
  rix::ScopedRecorderForTesting recorder;
  // Two copies of the value make a reply larger than either side accepts.
  EXPECT_TRUE(settings->getSetting(zeb::SettingKeys{"big", "big"}).empty());
  EXPECT_EQ(recorder.Fatals().size(), 1u);
  // The same connection and proxy go on working.
  EXPECT_EQ(settings->getSetting(zeb::SettingKeys{"big"}).size(), 1u);
}

TEST_F(ZebOverSocket, ThreadsSharingProxiesEachSeeTheirOwnResults) {
  StartZebServer();
  auto root = zeb::IZebServer::Connect();
  auto shared = root->getSettingsServer("shared");
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 6; ++t) {
    pool.emplace_back([&, t] {
      auto own = root->getSettingsServer("d" + std::to_string(t));
      for (int i = 0; i < 100; ++i) {
        const std::string key = "t" + std::to_string(t);
        const std::string value = std::to_string(i);
        own->setSetting({zeb::SettingItem(key, value)});
        shared->setSetting({zeb::SettingItem(key, value)});
        if (own->getSetting(zeb::SettingKeys{key}) != Items{zeb::SettingItem(key, value)}) ++wrong;
        if (shared->getSetting(zeb::SettingKeys{key}) != Items{zeb::SettingItem(key, value)})
          ++wrong;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ZebOverSocket, AServerThatDiesReportsLostCallsAndLetsProxiesGoAtOnce) {
  ChildProcess& server = StartZebServer();
  auto root = zeb::IZebServer::Connect();
  auto settings = root->getSettingsServer("a");
  settings->setSetting({zeb::SettingItem("k", "v")});
  EXPECT_TRUE(vorn::IsConnectionAlive(settings));
  server.Kill(SIGKILL);
  server.Wait();
  // Known as soon as anyone asks, before any call runs into it.
  EXPECT_FALSE(vorn::IsConnectionAlive(settings));
  EXPECT_FALSE(vorn::IsConnectionAlive(root));
  EXPECT_TRUE(vorn::IsConnectionAlive(std::make_shared<FakeSettings>())) << "a local object";
  EXPECT_FALSE(vorn::IsConnectionAlive(std::shared_ptr<zeb::ISettings>()));

  rix::ScopedRecorderForTesting recorder;
  const auto start = Clock::now();
  EXPECT_TRUE(settings->getSetting(zeb::SettingKeys{"k"}).empty());
  ASSERT_EQ(recorder.Fatals().size(), 1u);
  EXPECT_NE(recorder.Fatals()[0].message.find("'Settings.getSetting'"), std::string::npos);
  settings.reset();  // each sends its release call into the dead connection
  root.reset();
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start), milliseconds(1000));
}

// Published in this process, reached over the socket: the server end's stub
// table can be watched here.
TEST_F(ZebOverSocket, ReleasedProxiesAndAClosedConnectionLeaveNoStubs) {
  auto fake = std::make_shared<FakeZebServer>();
  auto fake_settings = std::static_pointer_cast<FakeSettings>(fake->settings());
  fake_settings->itemsToAnswer = {zeb::SettingItem("x", "1")};
  ScopedPublication publication(fake);
  struct stat st;
  ASSERT_EQ(::stat(SocketPath("ZEB").c_str(), &st), 0) << "not listening on the socket";
  {
    auto root = zeb::IZebServer::Connect();
    ASSERT_NE(root, nullptr);
    const size_t after_connect = vorn::HeldStubCountForTesting();
    EXPECT_GT(after_connect, 0u);
    auto settings = root->getSettingsServer("dom");
    EXPECT_EQ(fake->NamesAsked(), std::vector<std::string>{"dom"});
    EXPECT_EQ(vorn::HeldStubCountForTesting(), after_connect + 1);
    // The same object again only raises the counts on both sides.
    auto again = root->getSettingsServer("dom");
    EXPECT_EQ(vorn::HeldStubCountForTesting(), after_connect + 1);
    settings->setSetting({zeb::SettingItem("k", "v")});
    EXPECT_EQ(fake_settings->ItemsWritten().size(), 1u);
    EXPECT_EQ(again->getSetting(zeb::SettingKeys{"x"}), fake_settings->itemsToAnswer);
    settings.reset();
    again.reset();  // the release call gives the whole count back: the stub goes
    EXPECT_EQ(vorn::HeldStubCountForTesting(), after_connect);
  }
  // The last proxy took the connection with it; the server end let go of its
  // stubs when it saw the socket close.
  EXPECT_TRUE(WaitUntil([] { return vorn::HeldStubCountForTesting() == 0; }, milliseconds(5000)))
      << vorn::HeldStubCountForTesting();
}

TEST_F(ZebOverSocket, ACallThatOutlivesTheTimeoutIsReportedAndTheNextOneWorks) {
  auto fake = std::make_shared<FakeZebServer>();
  auto fake_settings = std::static_pointer_cast<FakeSettings>(fake->settings());
  fake_settings->itemsToAnswer = {zeb::SettingItem("x", "1")};
  std::atomic<bool> slow{true};
  fake_settings->onCall = [&](const std::string&) {
    if (slow.exchange(false)) std::this_thread::sleep_for(milliseconds(600));
  };
  ScopedPublication publication(fake);
  SetEnv("VORN_CALL_TIMEOUT_MS", "200");
  auto root = zeb::IZebServer::Connect();
  auto settings = root->getSettingsServer("dom");
  {
    rix::ScopedRecorderForTesting recorder;
    EXPECT_TRUE(settings->getSetting(zeb::SettingKeys{"x"}).empty());
    ASSERT_EQ(recorder.Fatals().size(), 1u);
    EXPECT_NE(recorder.Fatals()[0].message.find("'Settings.getSetting'"), std::string::npos);
  }
  std::this_thread::sleep_for(milliseconds(600));  // the late reply arrives meanwhile
  EXPECT_EQ(settings->getSetting(zeb::SettingKeys{"x"}), fake_settings->itemsToAnswer);
}

// A proxy held by a static object is released after the main thread's
// thread-local objects are gone (its outcome slot among them): the call must
// not write into the destroyed slot. Such a write lands in freed memory
// without crashing, and std::string's code lives in the uninstrumented
// libstdc++, so only valgrind sees it: the client runs under valgrind where
// there is one (not in sanitizer builds, which valgrind cannot run).
TEST_F(ZebOverSocket, AProxyReleasedByAStaticDestructorEndsItsProcessCleanly) {
  StartZebServer();
  ChildOptions options;
  options.argv = {ServerBinary(), "keep-until-exit"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr char kValgrind[] = "/usr/bin/valgrind";
  if (::access(kValgrind, X_OK) == 0) {
    options.argv.insert(options.argv.begin(), {kValgrind, "-q", "--error-exitcode=9"});
  } else {
    std::printf("[ NOTE     ] no %s: the client runs without it\n", kValgrind);
  }
#endif
  options.env = {{"VORN_RUNTIME_DIR", dir()}};
  options.stderr_path = dir() + "/client.err";
  const ChildOutcome client = RunChildToEnd(options, std::chrono::seconds(10));
  EXPECT_EQ(client.exit_code, 0) << client.status << ": " << client.err;
  EXPECT_EQ(client.err.find("Sanitizer"), std::string::npos) << client.err;
}

// Every way a call can fail, on each of the four operations, over the socket
// against a server process: what the caller gets (the outcome and its reason,
// an empty result), the one report it makes, and whether the connection
// lives on. A fresh server for each row, since some rows kill it.
TEST_F(ZebOverSocket, EachFailedCallSaysWhatHappenedToIt) {
  using vorn::CallStatus;
  constexpr uint32_t kLimit = 4096;
  const std::string kOverLimit(kLimit + 100, 'x');
  struct Op {
    const char* name;
    const char* function;
    const char* subject;
    const char* lost_message;
    // Makes the call with `argument` as its trigger; true when the result is empty.
    std::function<bool(zeb::IZebServer&, zeb::ISettings&, const std::string&)> call;
    // The request's size for `argument`, and the reply's for "big:<n>" (0: none).
    std::function<size_t(const std::string&)> request_size;
    std::function<size_t(size_t)> big_reply_size;
  };
  const Op kOps[] = {
      {"getSettingsServer", "brel::iface::zeb::ZebServerProxy::getSettingsServer",
       "Call 'ZebServer.getSettingsServer'",
       "The connection was lost unexpectedly during method call but "
       "'ZebServer.getSettingsServer' has a return value or out params!",
       [](zeb::IZebServer& root, zeb::ISettings&, const std::string& a) {
         return root.getSettingsServer(a) == nullptr;
       },
       [](const std::string& a) { return 9 + vorn::StringMarshaller::SizeOf(a); }, nullptr},
      {"getSetting", "brel::iface::zeb::SettingsProxy::getSetting", "Call 'Settings.getSetting'",
       "The connection was lost unexpectedly during method call but "
       "'Settings.getSetting' has a return value or out params!",
       [](zeb::IZebServer&, zeb::ISettings& s, const std::string& a) {
         return s.getSetting(zeb::SettingKeys{a}).empty();
       },
       [](const std::string& a) { return 9 + zeb::SettingKeysMarshaller::SizeOf({a}); },
       [](size_t n) {
         const std::string key = "big:" + std::to_string(n);
         return zeb::SettingItemsMarshaller::SizeOf({zeb::SettingItem(key, std::string(n, 'b'))});
       }},
      {"setSetting", "brel::iface::zeb::SettingsProxy::setSetting", "Call 'Settings.setSetting'",
       "The connection was lost unexpectedly during method call 'Settings.setSetting'",
       [](zeb::IZebServer&, zeb::ISettings& s, const std::string& a) {
         s.setSetting({zeb::SettingItem(a, "v")});
         return true;
       },
       [](const std::string& a) {
         return 9 + zeb::SettingItemsMarshaller::SizeOf({zeb::SettingItem(a, "v")});
       },
       nullptr},
      {"getPossibleValues", "brel::iface::zeb::SettingsProxy::getPossibleValues",
       "Call 'Settings.getPossibleValues'",
       "The connection was lost unexpectedly during method call but "
       "'Settings.getPossibleValues' has a return value or out params!",
       [](zeb::IZebServer&, zeb::ISettings& s, const std::string& a) {
         return s.getPossibleValues(a) == zeb::PossibleValues();
       },
       [](const std::string& a) { return 9 + vorn::StringMarshaller::SizeOf(a); },
       [](size_t n) {
         return zeb::PossibleValuesMarshaller::SizeOf(
             zeb::PossibleValues(zeb::SettingKeys{std::string(n, 'b')}, {}));
       }},
  };
  struct Cause {
    const char* name;
    std::string trigger;  // the argument of the call
    std::vector<std::pair<std::string, std::string>> env;  // both sides'
    CallStatus status;
    // The reason for the op, or empty when the cause does not apply to it.
    std::function<std::string(const Op&)> reason;
    bool connection_lives;
  };
  const std::vector<Cause> kCauses = {
      {"the server is killed inside the call", "die", {}, CallStatus::kConnectionLost,
       [&](const Op&) { return "the connection to " + SocketPath("ZEB") + " was lost"; }, false},
      // The timeout also bounds the hello (and the shared region's set-up),
      // so it leaves a sanitizer build's server on a loaded machine time to
      // answer that.
      {"the server hangs past the call timeout", "sleep:5000", {{"VORN_CALL_TIMEOUT_MS", "2000"}},
       CallStatus::kTimedOut,
       [](const Op&) {
         return std::string("the server did not answer within 2000 ms (VORN_CALL_TIMEOUT_MS)");
       },
       true},
      {"the reply is over the frame limit", "big:5000",
       {{"VORN_MAX_FRAME_BYTES", std::to_string(kLimit)}}, CallStatus::kFailedAtServer,
       [](const Op& op) {
         if (!op.big_reply_size) return std::string();  // no reply that could grow
         return "the answer (" + std::to_string(op.big_reply_size(5000)) +
                " bytes) exceeds the 4 KiB frame limit";
       },
       true},
      {"the request is over the frame limit", kOverLimit,
       {{"VORN_MAX_FRAME_BYTES", std::to_string(kLimit)}}, CallStatus::kNotSent,
       [&](const Op& op) {
         return "the request (" + std::to_string(op.request_size(kOverLimit)) +
                " bytes) exceeds the 4 KiB frame limit";
       },
       true},
      {"the implementation throws", "throw", {}, CallStatus::kFailedAtServer,
       [](const Op&) { return std::string("thrown on purpose\\x0a\\x1b[2J"); }, true},
  };
  const char* kVerb[] = {"", "", " timed out: ", " was not sent: ", " failed at the server: "};

  for (const Cause& cause : kCauses) {
    for (const Op& op : kOps) {
      const std::string reason = cause.reason(op);
      if (reason.empty()) continue;
      SCOPED_TRACE(std::string(cause.name) + ", " + op.name);
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& kv : cause.env) env.push_back(std::make_unique<ScopedEnv>(kv.first, kv.second));
      ::unlink(SocketPath("ZEB").c_str());  // a killed server's stale socket
      ChildProcess& server = StartServer({"zeb"}, cause.env, "ZEB");
      auto root = zeb::IZebServer::Connect();
      ASSERT_NE(root, nullptr);
      auto settings = root->getSettingsServer("d");
      ASSERT_NE(settings, nullptr);

      rix::ScopedRecorderForTesting recorder;
      EXPECT_TRUE(op.call(*root, *settings, cause.trigger)) << "a failed call answers empty";
      const vorn::CallOutcome outcome = vorn::LastCallOutcome();
      EXPECT_EQ(outcome.status, cause.status) << vorn::CallStatusName(outcome.status);
      if (cause.status == CallStatus::kConnectionLost) {
        EXPECT_EQ(outcome.reason.rfind(reason, 0), 0u) << outcome.reason;
        ExpectOneFatal(recorder, "zebproxy", op.function, op.lost_message);
      } else {
        EXPECT_EQ(outcome.reason, reason);
        ExpectOneFatal(recorder, "zebproxy", op.function,
                       op.subject + std::string(kVerb[static_cast<int>(cause.status)]) + reason);
      }
      EXPECT_EQ(outcome.frame_limit, cause.status == CallStatus::kNotSent ? kLimit : 0u);
      EXPECT_EQ(vorn::IsConnectionAlive(settings), cause.connection_lives);
      EXPECT_EQ(vorn::IsConnectionAlive(root), cause.connection_lives);
      if (cause.connection_lives && cause.status != CallStatus::kTimedOut) {
        settings->getSetting(zeb::SettingKeys{"k"});
        EXPECT_TRUE(vorn::LastCallOutcome().ok()) << "not served again: "
                                                  << vorn::LastCallOutcome().reason;
      }
      // A hung server would finish its sleep before it answered the release
      // calls or stopped: not worth the wait.
      if (cause.status == CallStatus::kTimedOut) server.Kill(SIGKILL);
      settings.reset();
      root.reset();
      server.Kill(SIGTERM);
      EXPECT_TRUE(server.WaitFor(std::chrono::seconds(10)).has_value());
    }
  }
}

}  // namespace
