// The socket server's core against a real server process
// (tests/servers/socket_test_server): calls of one connection stay in order
// and never overlap while many connections run at once; admission caps refuse
// with an error frame that names them; frames that stall and answers nobody
// takes end at the call timeout; calls parked by their stub are answered from
// another thread, and learn when their client is gone; a client of another
// uid goes as far as the shared layout and VORN_ALLOW_UIDS (or a gate open
// to every uid) let it, and a served call knows its caller as the kernel does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "support/other_uid.h"
#include "support/plain_stub.h"
#include "support/process.h"
#include "support/socket_fixture.h"
#include "vorn/src/socket/connection.h"

using namespace zeb_test;
using zeb_hardening::Bytes;
using zeb_hardening::Frame;
using zeb_hardening::RawClient;
using zeb_hardening::ReadFrame;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

Bytes Request(uint8_t op, const std::string& args = "") {
  Bytes out(4, 0);  // object id 0: the control stub
  out.push_back(op);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// A root stub that echoes what follows the op byte.
class EchoStub final : public zeb_test::PlainStub {
 public:
  explicit EchoStub(int32_t id) : PlainStub(id) {}
  std::shared_ptr<vorn::ByteStream> Receive(std::shared_ptr<vorn::ByteStream> request,
                                            std::shared_ptr<vorn::ConnectionHandler> c) override {
    request->Read(1);
    const size_t n = request->remaining();
    auto reply = c->Allocate(static_cast<int>(n));
    reply->Write(request->Read(static_cast<unsigned>(n)), static_cast<unsigned>(n));
    return reply;
  }
};

std::string PayloadText(const ReadFrame& f) { return std::string(f.payload.begin(), f.payload.end()); }

class SocketServer : public SocketFixture {
 protected:
  // A raw connection that has said its hello to component T.
  std::unique_ptr<RawClient> Hello() {
    auto client = std::make_unique<RawClient>();
    EXPECT_TRUE(client->Connect(SocketPath()));
    EXPECT_TRUE(client->Send(Frame(zeb_hardening::kHello, 0,
                                   zeb_hardening::HelloPayload("T", {"test"}))));
    const ReadFrame reply = client->Read(milliseconds(5000));
    EXPECT_EQ(reply.kind, zeb_hardening::kHelloReply);
    return client;
  }
};

// Each connection sends all its calls at once, without waiting for answers:
// the server must still run them one after the other, in order, while the
// other connections' calls run beside them.
TEST_F(SocketServer, CallsOfOneConnectionStayInOrderAndNeverOverlapUnderManyConnections) {
  StartRawServer();
  constexpr int kConnections = 16;
  constexpr uint32_t kCalls = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      auto client = Hello();
      Bytes burst;
      for (uint32_t seq = 1; seq <= kCalls; ++seq) {
        const Bytes frame = Frame(zeb_hardening::kRequest, seq,
                                  Request(kOverlapProbe, "c" + std::to_string(t) + "." +
                                                             std::to_string(seq)));
        burst.insert(burst.end(), frame.begin(), frame.end());
      }
      client->Send(burst);
      for (uint32_t seq = 1; seq <= kCalls; ++seq) {
        const ReadFrame f = client->Read(milliseconds(10000));
        const std::string want = "0c" + std::to_string(t) + "." + std::to_string(seq);
        if (f.status != ReadFrame::kFrame || f.sequence != seq || PayloadText(f) != want) {
          ADD_FAILURE() << "connection " << t << " call " << seq << ": sequence " << f.sequence
                        << ", payload " << PayloadText(f);
          wrong.fetch_add(1);
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With VORN_SERVER_THREADS=3 the server starts one thread (half the maximum,
// at most), so every connection and the listening socket share it. A call
// that sleeps on it must not keep a new client from connecting and being
// answered: the pool grows for it, and says so once.
TEST_F(SocketServer, ACallThatBlocksHoldsUpOtherConnectionsOnlyUntilThePoolGrows) {
  StartServer({"serve", "T"}, {{"VORN_SERVER_THREADS", "3"}});
  auto blocked = Hello();
  // The echo's answer shows that the sleep, right behind it, has begun.
  Bytes burst = Frame(zeb_hardening::kRequest, 1, Request(kEcho, "first"));
  const Bytes sleep = Frame(zeb_hardening::kRequest, 2, Request(kSleep, U32Bytes(3000)));
  burst.insert(burst.end(), sleep.begin(), sleep.end());
  ASSERT_TRUE(blocked->Send(burst));
  ASSERT_EQ(PayloadText(blocked->Read(milliseconds(5000))), "first");

  auto other = Connect();
  EXPECT_EQ(Text(ControlCall(other, kEcho, "meanwhile")), "meanwhile");
  EXPECT_EQ(blocked->Read(milliseconds(50)).status, ReadFrame::kTimeout)
      << "the other client was only served once the sleep was over";
  const ReadFrame slept = blocked->Read(milliseconds(10000));
  EXPECT_EQ(slept.sequence, 2u);
  const std::string log = ServerLog(0);
  const std::string grew = "the pool grows as needed, up to 3 (VORN_SERVER_THREADS)";
  EXPECT_NE(log.find(grew), std::string::npos) << log;
  EXPECT_EQ(log.find(grew), log.rfind(grew)) << log;
}

TEST_F(SocketServer, CapsRefuseWithAnErrorFrameThatNamesThemAndFreeTheirSlots) {
  struct Case {
    const char* name;
    const char* variable;
    std::string refusal;
  };
  const Case kCases[] = {
      {"total", "VORN_MAX_CONNECTIONS",
       "the server holds its maximum of 3 connections (VORN_MAX_CONNECTIONS)"},
      {"per uid", "VORN_MAX_CONNECTIONS_PER_UID",
       "uid " + std::to_string(::geteuid()) +
           " holds its maximum of 3 connections (VORN_MAX_CONNECTIONS_PER_UID)"},
  };
  size_t server = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildProcess& child = StartServer({"serve", "T"}, {{c.variable, "3"}});
    std::vector<std::shared_ptr<vorn::ConnectionHandler>> held;
    for (int i = 0; i < 3; ++i) held.push_back(Connect());
    const std::string message = ThrownBy([&] { Connect(); });
    EXPECT_NE(message.find("the server refused the connection: " + c.refusal), std::string::npos)
        << message;
    // The raw bytes: one error frame, nothing read from us, then the end.
    RawClient raw;
    ASSERT_TRUE(raw.Connect(SocketPath()));
    const ReadFrame refusal = raw.Read(milliseconds(5000));
    EXPECT_EQ(refusal.kind, zeb_hardening::kError);
    EXPECT_EQ(PayloadText(refusal), c.refusal);
    EXPECT_TRUE(raw.ClosedWithin(milliseconds(5000)));
    // Those admitted are served, and a slot given back is taken again.
    EXPECT_EQ(Text(ControlCall(held[0], kEcho, "in")), "in");
    held.pop_back();
    EXPECT_TRUE(WaitUntil(
        [&] {
          try {
            held.push_back(Connect());
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        milliseconds(5000)));
    EXPECT_NE(ServerLog(server++).find("refused a peer with uid"), std::string::npos);
    held.clear();
    child.Kill(SIGTERM);
    child.Wait();
  }
}

TEST_F(SocketServer, AFrameThatStallsIsClosedAtTheCallTimeoutWithALogLine) {
  StartServer({"serve", "T"}, {{"VORN_CALL_TIMEOUT_MS", "300"}});
  auto good = Connect();
  auto client = Hello();
  // 1 MiB announced, 10 bytes sent.
  Bytes stalled = zeb_hardening::FrameHeader(zeb_hardening::kRequest, 1, 1u << 20);
  stalled.insert(stalled.end(), 10, 0);
  ASSERT_TRUE(client->Send(stalled));
  const auto start = Clock::now();
  EXPECT_EQ(Text(ControlCall(good, kEcho, "meanwhile")), "meanwhile");
  EXPECT_TRUE(client->ClosedWithin(milliseconds(5000)));
  EXPECT_GE(zeb_hardening::MillisecondsSince(start), 250);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ServerLog(0).find("a frame did not arrive whole within the call timeout of 300 ms "
                                 "(10 of 1048576 payload bytes came)") != std::string::npos;
      },
      milliseconds(2000)))
      << ServerLog(0);
}

TEST_F(SocketServer, AClientThatTakesNoAnswersIsClosedWhileOthersAreServed) {
  StartServer({"serve", "T"}, {{"VORN_CALL_TIMEOUT_MS", "500"}});
  auto good = Connect();
  auto client = Hello();
  // Far more than the socket buffers hold, and never read.
  ASSERT_TRUE(client->Send(
      Frame(zeb_hardening::kRequest, 1, Request(kBigReply, U32Bytes(3u << 20)))));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ServerLog(0).find("did not take its answers within the call timeout of 500 ms") !=
               std::string::npos;
      },
      milliseconds(5000)))
      << ServerLog(0);
  EXPECT_EQ(Text(ControlCall(good, kEcho, "unaffected")), "unaffected");
}

// A parked call holds no thread and does not hold up its own connection:
// later requests are answered first, the parked one when another thread
// answers it, once.
TEST_F(SocketServer, AParkedCallIsAnsweredFromAnotherThreadOnce) {
  StartRawServer();
  auto other = Connect();
  auto client = Hello();
  ASSERT_TRUE(client->Send(Frame(zeb_hardening::kRequest, 1, Request(kPark, U32Bytes(7)))));
  const ReadFrame later = client->Call(2, Request(kEcho, "after"));
  EXPECT_EQ(later.sequence, 2u);
  EXPECT_EQ(PayloadText(later), "after");
  EXPECT_EQ(Text(ControlCall(other, kAnswerParked, U32Bytes(7) + "late")), std::string(1, '\1'));
  const ReadFrame parked = client->Read(milliseconds(5000));
  EXPECT_EQ(parked.kind, zeb_hardening::kReply);
  EXPECT_EQ(parked.sequence, 1u);
  EXPECT_EQ(PayloadText(parked), "late");
  // Answered already: a second answer goes nowhere.
  EXPECT_EQ(Text(ControlCall(other, kAnswerParked, U32Bytes(7) + "again")), std::string(1, '\0'));

  // Failing it: the client gets an error frame with the reason, escaped.
  ASSERT_TRUE(client->Send(Frame(zeb_hardening::kRequest, 3, Request(kPark, U32Bytes(8)))));
  // The echo's answer proves the park was served before another connection fails it.
  EXPECT_EQ(PayloadText(client->Call(4, Request(kEcho, "parked"))), "parked");
  EXPECT_EQ(Text(ControlCall(other, kFailParked, U32Bytes(8) + "not\nnow")),
            std::string(1, '\1'));
  const ReadFrame failed = client->Read(milliseconds(5000));
  EXPECT_EQ(failed.kind, zeb_hardening::kError);
  EXPECT_EQ(failed.sequence, 3u);
  EXPECT_EQ(PayloadText(failed), "not\\x0anow");
}

TEST_F(SocketServer, AParkedCallThroughTheStockClientWaitsForItsAnswer) {
  StartRawServer();
  auto waiting = Connect();
  auto other = Connect();
  auto call = std::async(std::launch::async,
                         [&] { return Text(ControlCall(waiting, kPark, U32Bytes(5))); });
  EXPECT_TRUE(WaitUntil(
      [&] { return Text(ControlCall(other, kParkedState, U32Bytes(5))) == std::string("\1\0", 2); },
      milliseconds(5000)));
  // The parked call keeps its caller: this process, over the socket.
  const std::string caller = Text(ControlCall(other, kParkedCaller, U32Bytes(5)));
  EXPECT_EQ(caller.rfind("uid=" + std::to_string(::geteuid()) + " gid=" +
                             std::to_string(::getegid()) + " pid=" + std::to_string(::getpid()) +
                             " groups=",
                         0),
            0u)
      << caller;
  EXPECT_NE(caller.find(" in_process=0"), std::string::npos) << caller;
  EXPECT_EQ(Text(ControlCall(other, kAnswerParked, U32Bytes(5) + "worth the wait")),
            std::string(1, '\1'));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), "worth the wait");
}

TEST_F(SocketServer, AParkedCallLearnsThatItsClientDiedAndAnswersNowhere) {
  StartRawServer();
  auto other = Connect();
  const uint32_t before = HeldStubsOfServer(other);
  {
    auto client = Hello();
    ASSERT_TRUE(client->Send(Frame(zeb_hardening::kRequest, 1, Request(kPark, U32Bytes(9)))));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Text(ControlCall(other, kParkedState, U32Bytes(9))) == std::string("\1\0", 2);
        },
        milliseconds(5000)));
  }  // the client is gone
  EXPECT_TRUE(WaitUntil(
      [&] { return Text(ControlCall(other, kParkedState, U32Bytes(9))) == std::string("\0\1", 2); },
      milliseconds(5000)))
      << "the parked call was not told";
  EXPECT_EQ(Text(ControlCall(other, kAnswerParked, U32Bytes(9) + "too late")),
            std::string(1, '\0'));
  EXPECT_TRUE(WaitUntil([&] { return HeldStubsOfServer(other) == before; }, milliseconds(5000)));
}

// Connections served with a thread that waits on after each answer instead of
// going back to the loop: the same calls, the same answers.
TEST_F(SocketServer, ALingeringThreadServesTheSameCalls) {
  using brel::shelf::vorn::uds::Connection;
  Connection::SetDefaultLingerForTesting(std::chrono::microseconds(2000));
  auto server = TestConnector::Make();
  server->RegisterServerImpl(
      "T", false, "Root", nullptr,
      [](void*, int32_t id, std::shared_ptr<vorn::ConnectionHandler>) {
        return std::make_shared<EchoStub>(id);
      },
      {"test"});
  auto c = Connect();
  for (int i = 0; i < 50; ++i) {
    const std::string text = "call " + std::to_string(i);
    EXPECT_EQ(Text(ControlCall(c, 0, text)), text);
    if (i % 10 == 0) std::this_thread::sleep_for(milliseconds(5));  // past the linger
  }
  Connection::SetDefaultLingerForTesting(std::chrono::microseconds(0));
  c.reset();
  server->UnregisterServerImpl();
}

// Only the server's uid and VORN_ALLOW_UIDS are served (SO_PEERCRED), unless
// the server admits every uid; with either of those the server lays its dir
// and socket out so that other uids can reach it at all. The client is the
// stock one, run as uid 65534 with VORN_RUNTIME_DIR naming the server's dir
// (owned by the server's uid).
TEST_F(SocketServer, AClientOfAnotherUidIsServedOnlyWhenAllowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: a client of another uid is made by setuid(65534) in a child";
  }
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::vector<std::pair<std::string, std::string>> server_env;
    int exit_code;
    std::string message;  // in the client's stderr
    bool logged_refusal;
  };
  const Case kCases[] = {
      {"a private server", {}, {}, 4, "Permission denied", false},
      {"another uid allowed", {}, {{"VORN_ALLOW_UIDS", "12345"}}, 4,
       "the server refused the connection: access denied for uid 65534", true},
      {"allowed by VORN_ALLOW_UIDS", {}, {{"VORN_ALLOW_UIDS", "12345, 65534"}}, 0, "", false},
      {"every uid admitted", {"--every-uid"}, {}, 0, "", false},
  };
  const ReachableCopy reachable({ServerBinary()});
  ASSERT_FALSE(reachable.dir().empty()) << std::strerror(errno);
  size_t index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"serve", "T"};
    args.insert(args.end(), c.server_args.begin(), c.server_args.end());
    ChildProcess& server = StartServer(args, c.server_env);
    const bool shared = !c.server_env.empty() || !c.server_args.empty();
    struct stat st;
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, shared ? 0711u : 0700u);
    ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, shared ? 0666u : 0600u);
    ChildOptions client;
    client.argv = {reachable.Of(ServerBinary()), "call", "T", "from afar"};
    client.clear_env = true;
    client.env = {{"VORN_RUNTIME_DIR", dir()},
                  {"LD_LIBRARY_PATH", reachable.dir()},
                  {"VORN_TRANSPORT", "socket"}};
    client.user = ChildUser{};
    client.stdout_path = dir() + "/client-" + std::to_string(index) + ".out";
    client.stderr_path = dir() + "/client-" + std::to_string(index) + ".err";
    const ChildOutcome outcome = RunChildToEnd(client, milliseconds(20000));
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.status << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    const std::string log = ServerLog(index++);
    EXPECT_EQ(log.find("refused a peer with uid 65534") != std::string::npos, c.logged_refusal)
        << log;
    server.Kill(SIGTERM);
    server.Wait();
  }
}

// A served call learns its caller from the kernel: the uid, gid, pid and
// supplementary groups the client had when it connected.
TEST_F(SocketServer, AServedCallKnowsItsCallerAsTheKernelDoes) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the caller is a child given another uid and groups";
  }
  const ReachableCopy reachable({ServerBinary()});
  ASSERT_FALSE(reachable.dir().empty()) << std::strerror(errno);
  StartServer({"serve", "T", "--every-uid"});
  ChildOptions client;
  client.argv = {reachable.Of(ServerBinary()), "caller", "T"};
  client.clear_env = true;
  client.env = {{"VORN_RUNTIME_DIR", dir()}, {"LD_LIBRARY_PATH", reachable.dir()}};
  client.user = ChildUser{65534, 65533, {4343, 100, 4242}};
  client.stdout_path = dir() + "/caller.out";
  client.stderr_path = dir() + "/caller.err";
  ChildProcess child(client);
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << ChildProcess::DescribeStatus(status) << "\n" << ReadFileForTest(client.stderr_path);
  EXPECT_EQ(ReadFileForTest(client.stdout_path),
            "uid=65534 gid=65533 pid=" + std::to_string(child.pid()) +
                " groups=100,4242,4343 in_process=0\n");
}

// A dir owned by another uid is trusted only when that uid's server answers
// there: a socket planted by someone else (here: by us, in a dir of 65534's)
// is refused before the client says anything, whether the dir is named by
// VORN_RUNTIME_DIR or by the caller (a system service's place).
TEST_F(SocketServer, ASocketInADirOfAnotherUidIsRefusedUnlessThatUidServesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a dir to another uid";
  const std::string theirs = dir() + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0711), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string path = theirs + "/T.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const std::string refusal =
      "the server there runs as uid 0, but the runtime dir is owned by uid 65534; refusing it";
  EXPECT_NE(ThrownBy([&] { connector_->ConnectInDirImpl(theirs, "T", "", {"test"}, {}); })
                .find(refusal),
            std::string::npos);
  SetEnv("VORN_RUNTIME_DIR", theirs);
  const std::string message = ThrownBy([&] { Connect(); });
  EXPECT_NE(message.find(refusal), std::string::npos) << message;
  ::close(fd);
}

// A dir the caller names is where it connects, whatever the environment
// says; it must be absolute.
TEST_F(SocketServer, AClientConnectsInTheDirItNames) {
  StartRawServer();
  const std::string served = dir();
  SetEnv("VORN_RUNTIME_DIR", served + "/elsewhere");
  auto c = connector_->ConnectInDirImpl(served, "T", "", {"test"}, {});
  EXPECT_EQ(Text(ControlCall(c, kEcho, "here")), "here");
  EXPECT_NE(ThrownBy([&] { connector_->ConnectInDirImpl("relative", "T", "", {"test"}, {}); })
                .find("the runtime dir must be an absolute path, got 'relative'"),
            std::string::npos);
}

}  // namespace
