// The module's own calls over the Unix socket: IZebServer::Connect() in this
// process against a server in another process, and against one published in
// this process but reached through the socket, so that framing, routing and
// reference counting are exercised on the real transport.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/fakes.h"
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
  server.Kill(SIGKILL);
  server.Wait();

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

}  // namespace
