// The Unix-socket transport between processes: a real server process
// (tests/servers/socket_test_server) and clients in this process, each test in
// a runtime dir of its own. Calls end to end, failures on either side (errors,
// timeouts, death), registration rules, and hostile peers that must cost only
// their own connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/plain_stub.h"
#include "support/process.h"
#include "support/socket_fixture.h"
#include "vorn/server_info.h"
#include "vorn/src/socket/frame.h"
#include "vorn/src/socket/hello.h"

namespace uds = brel::shelf::vorn::uds;
using namespace zeb_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FrameBytes(uds::FrameKind kind, const Bytes& payload, uint32_t seq = 0,
                 uint32_t announced = UINT32_MAX) {
  const uint32_t len = announced != UINT32_MAX ? announced : static_cast<uint32_t>(payload.size());
  const uds::WireFrameHeader h = uds::EncodeFrameHeader(uds::FrameHeader{kind, seq, len});
  Bytes out(sizeof h + payload.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::copy(payload.begin(), payload.end(), out.begin() + sizeof h);
  return out;
}

Bytes HelloFrame(const std::string& component = "T") {
  uds::ClientHello hello;
  hello.component = component;
  hello.modules = {"test"};
  return FrameBytes(uds::FrameKind::kHello, uds::EncodeClientHello(hello));
}

// A hand-driven peer: speaks raw bytes to the server.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  void HangUp() { ::shutdown(fd_, SHUT_WR); }
  bool Send(const Bytes& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  struct Frame {
    uds::IoStatus status;
    uds::FrameKind kind;
    std::string payload;
  };
  Frame Read(milliseconds timeout = milliseconds(5000)) {
    Frame f{uds::IoStatus::kOk, uds::FrameKind::kError, ""};
    uds::FrameHeader h;
    std::string error;
    f.status = reader_.ReadHeader(1 << 20, uds::Deadline::After(timeout), &h, &error);
    if (f.status != uds::IoStatus::kOk) return f;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    f.status = reader_.ReadPayload(uds::Deadline::After(timeout), &body, &error);
    f.kind = h.kind;
    if (body) f.payload.assign(reinterpret_cast<const char*>(body->data()), body->size());
    return f;
  }
  // Reads (and drops) frames until the server hangs up; false on a timeout.
  bool ClosedWithin(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      const Frame f = Read(left);
      if (f.status == uds::IoStatus::kPeerGone || f.status == uds::IoStatus::kProtocolError) {
        return true;
      }
      if (f.status == uds::IoStatus::kTimeout) return false;
    }
  }

 private:
  const int fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected_ = false;
  uds::FrameReader reader_{fd_};
};

class SocketTransport : public SocketFixture {
 protected:
  // The stale file is there already: wait for the new server's own socket.
  void StartOverStaleSocket() {
    struct stat stale;
    ASSERT_EQ(::stat(SocketPath().c_str(), &stale), 0);
    ChildProcess& server = StartServer({"serve", "T"}, {}, "T", /*wait_for_socket=*/false);
    EXPECT_TRUE(WaitUntil(
        [&] {
          struct stat now;
          return (::stat(SocketPath().c_str(), &now) == 0 && now.st_ino != stale.st_ino) ||
                 !server.Running();
        },
        milliseconds(10000)));
    ASSERT_TRUE(server.Running()) << ServerLog(0) << ServerLog(1);
  }
};

TEST_F(SocketTransport, CallsCarryEveryPayloadSizeBothWays) {
  StartRawServer();
  auto c = Connect();
  // Around the reader's buffer, and the largest request the default limit
  // takes (5 bytes of object id and op, then the payload).
  const size_t kSizes[] = {0, 1, 200, 8192 - 16, 8192, 8193, 100000, (4u << 20) - 5};
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 31 + n);
    auto reply = ControlCall(c, kEcho, payload);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->capacity(), n);
    EXPECT_EQ(reply->position(), 0u);
    EXPECT_TRUE(Text(reply) == payload);
  }
}

TEST_F(SocketTransport, AReceiveThatThrowsAnswersEmptyAndTheConnectionGoesOn) {
  StartRawServer();
  auto c = Connect();
  EXPECT_EQ(ControlCall(c, kThrow), nullptr);
  EXPECT_EQ(ControlCall(c, 99), nullptr);  // an op the stub does not know also throws
  EXPECT_EQ(ControlCall(c, kEcho, "x", /*object=*/12345), nullptr);  // no such stub
  EXPECT_EQ(Text(ControlCall(c, kEcho, "still here")), "still here");
}

TEST_F(SocketTransport, ConnectWithoutAServerNamesTheSocketItTried) {
  const std::string no_dir = dir() + "/never-made";
  // A dir others may enter could hold a planted socket: not even looked into.
  const std::string open_dir = dir() + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string runtime_dir;
    const char* reason;
  };
  const Case kCases[] = {
      {"no socket in the dir", dir(), "No such file or directory"},
      {"no runtime dir at all", no_dir, "does not exist"},
      {"a runtime dir others can enter", open_dir, "has mode 0755"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VORN_RUNTIME_DIR", c.runtime_dir);
    const std::string message = ThrownBy([&] { Connect("ZEB"); });
    EXPECT_NE(message.find("component \"ZEB\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.runtime_dir + "/ZEB.sock"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST_F(SocketTransport, ConnectRefusesAComponentNameThatLeavesTheDir) {
  EXPECT_NE(ThrownBy([&] { Connect("../T"); }).find("contains '/'"), std::string::npos);
}

TEST_F(SocketTransport, ModuleIdsFollowTheServersListAndAMissingModuleIsNamed) {
  StartServer({"serve", "T", "--modules", "alpha,beta"});
  auto c = Connect("T", {"beta"});
  EXPECT_EQ(c->GetModuleId("beta"), 2);
  EXPECT_EQ(c->GetModuleId("alpha"), 1);
  const std::string message = ThrownBy([&] { Connect("T", {"alpha", "gamma"}); });
  EXPECT_NE(message.find("does not offer module 'gamma' (it offers: alpha, beta)"),
            std::string::npos)
      << message;
}

TEST_F(SocketTransport, ARequestOverTheClientsLimitIsNotSentAndTheConnectionGoesOn) {
  StartRawServer();
  SetEnv("VORN_MAX_FRAME_BYTES", "1000");
  auto c = Connect();
  EXPECT_EQ(ControlCall(c, kEcho, std::string(996, 'x')), nullptr);
  EXPECT_EQ(Text(ControlCall(c, kEcho, std::string(995, 'y'))), std::string(995, 'y'));
}

TEST_F(SocketTransport, AServerKilledDuringACallEndsThatCallAtOnce) {
  ChildProcess& server = StartRawServer();
  auto c = Connect();
  ASSERT_EQ(Text(ControlCall(c, kEcho, "up")), "up");
  auto call =
      std::async(std::launch::async, [&] { return ControlCall(c, kSleep, U32Bytes(30000)); });
  // Let the request reach the server before it dies.
  std::this_thread::sleep_for(milliseconds(200));
  const auto killed = Clock::now();
  server.Kill(SIGKILL);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(call.get(), nullptr);
  EXPECT_LT(Since(killed), milliseconds(1000));
  // Lost for good: later calls answer empty without waiting.
  const auto again = Clock::now();
  EXPECT_EQ(ControlCall(c, kEcho, "x"), nullptr);
  EXPECT_LT(Since(again), milliseconds(100));
  // Dropping the connection (what the last proxy does) does not hang either.
  c.reset();
}

TEST_F(SocketTransport, AHungServerTimesOutAndItsLateReplyIsSkipped) {
  StartRawServer();
  SetEnv("VORN_CALL_TIMEOUT_MS", "300");
  auto c = Connect();
  const auto start = Clock::now();
  EXPECT_EQ(ControlCall(c, kSleep, U32Bytes(1200)), nullptr);
  const milliseconds waited = Since(start);
  EXPECT_GE(waited, milliseconds(290));
  EXPECT_LT(waited, milliseconds(1100));  // gave up before the reply came
  // The late reply (4 bytes: 1200) arrives while we wait; the next call must
  // get its own reply, not that one.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(Text(ControlCall(c, kEcho, "mine")), "mine");
  EXPECT_EQ(Text(ControlCall(c, kEcho, "and this")), "and this");
}

TEST_F(SocketTransport, AClientThatDiesTakesItsStubsWithIt) {
  StartRawServer();
  auto c = Connect();
  const uint32_t before = HeldStubsOfServer(c);  // our root stub
  ASSERT_EQ(before, 1u);
  const std::string marker = dir() + "/held";
  ChildOptions options;
  options.argv = {ServerBinary(), "hold", "T", "5", marker};
  ChildProcess holder(options);
  ASSERT_TRUE(holder.WaitForFile(marker));
  EXPECT_EQ(HeldStubsOfServer(c), before + 6);  // its root and five children
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_TRUE(WaitUntil([&] { return HeldStubsOfServer(c) == before; }, milliseconds(5000)))
      << HeldStubsOfServer(c);

  // A client that just lets go counts the same.
  auto second = Connect();
  ASSERT_NE(ControlCall(second, kMakeChild), nullptr);
  EXPECT_EQ(HeldStubsOfServer(c), before + 2);
  second.reset();
  EXPECT_TRUE(WaitUntil([&] { return HeldStubsOfServer(c) == before; }, milliseconds(5000)));
}

TEST_F(SocketTransport, CallsOnAChildStubAreRoutedByObjectId) {
  StartRawServer();
  auto c = Connect();
  auto id_reply = ControlCall(c, kMakeChild);
  ASSERT_NE(id_reply, nullptr);
  const int32_t id = brel::shelf::vorn::IntMarshaller::Decode(id_reply, c);
  ASSERT_GT(id, 0);
  // The child echoes what follows the object id, the "op" byte included.
  EXPECT_EQ(Text(ControlCall(c, 'a', "bc", id)), "child:abc");
}

TEST_F(SocketTransport, AStaleSocketIsReplaced) {
  // Left behind by a server that was killed...
  ChildProcess& first = StartRawServer();
  first.Kill(SIGKILL);
  first.Wait();
  StartOverStaleSocket();
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "new")), "new");
}

TEST_F(SocketTransport, AStaleSocketNobodyListensOnIsReplaced) {
  // ... or bound and never served (the lock file is free).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  StartOverStaleSocket();
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "new")), "new");
}

TEST_F(SocketTransport, ASecondServerIsRefusedAndTheFirstGoesOn) {
  StartRawServer();
  ChildProcess& second = StartServer({"serve", "T"}, {}, "T", /*wait_for_socket=*/false);
  const int status = second.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
      << ChildProcess::DescribeStatus(status);
  EXPECT_NE(ServerLog(1).find("already listening"), std::string::npos) << ServerLog(1);
  EXPECT_NE(ServerLog(1).find(SocketPath()), std::string::npos) << ServerLog(1);
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "first")), "first");
}

TEST_F(SocketTransport, AFileThatIsNotASocketIsLeftAloneAndRegistrationFails) {
  std::ofstream(SocketPath()) << "precious";
  ChildProcess& server = StartServer({"serve", "T"}, {}, "T", /*wait_for_socket=*/false);
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
      << ChildProcess::DescribeStatus(status);
  EXPECT_NE(ServerLog(0).find("not a socket"), std::string::npos) << ServerLog(0);
  EXPECT_EQ(ReadFileForTest(SocketPath()), "precious");
}

TEST_F(SocketTransport, ARuntimeDirOthersCanEnterIsRefused) {
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ChildProcess& server = StartServer({"serve", "T"}, {}, "T", /*wait_for_socket=*/false);
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
      << ChildProcess::DescribeStatus(status);
  EXPECT_NE(ServerLog(0).find("has mode 0755"), std::string::npos) << ServerLog(0);
  ::chmod(dir().c_str(), 0700);
}

TEST_F(SocketTransport, UnregisteringRemovesTheSocketAndEndsItsConnections) {
  ChildProcess& server = StartRawServer();
  auto c = Connect();
  ASSERT_EQ(Text(ControlCall(c, kEcho, "x")), "x");
  server.Kill(SIGTERM);  // the server unregisters and returns from main
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << ChildProcess::DescribeStatus(status);
  struct stat st;
  EXPECT_NE(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(ControlCall(c, kEcho, "x"), nullptr);
  EXPECT_NE(ThrownBy([&] { Connect(); }).find(SocketPath()), std::string::npos);
}

// The process ends while a client is still connected and nothing unregistered:
// by returning from main, or by exit() inside a call on a connection thread.
TEST_F(SocketTransport, AProcessExitsCleanlyWithALiveListener) {
  struct Case {
    const char* name;
    bool exit_in_call;
  };
  const Case kCases[] = {{"return from main", false}, {"exit() inside a call", true}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    ChildProcess& server = StartServer({"serve", "T", "--no-unregister"});
    auto idle = Connect();
    auto c = Connect();
    ASSERT_EQ(Text(ControlCall(c, kEcho, "x")), "x");
    if (k.exit_in_call) {
      EXPECT_EQ(ControlCall(c, kExit), nullptr);
    } else {
      server.Kill(SIGTERM);
    }
    const auto status = server.WaitFor(milliseconds(10000));
    ASSERT_TRUE(status.has_value()) << "the server hangs at exit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << ChildProcess::DescribeStatus(*status);
    struct stat st;
    EXPECT_NE(::stat(SocketPath().c_str(), &st), 0) << "socket file left behind";
    EXPECT_EQ(ControlCall(idle, kEcho, "x"), nullptr);
  }
}

TEST_F(SocketTransport, UnregisteringFromInsideACallDoesNotDeadlock) {
  ChildProcess& server = StartRawServer();
  auto c = Connect();
  auto other = Connect();
  ControlCall(c, kUnregister);  // its own connection is shut down under it
  struct stat st;
  EXPECT_TRUE(
      WaitUntil([&] { return ::stat(SocketPath().c_str(), &st) != 0; }, milliseconds(5000)));
  EXPECT_EQ(ControlCall(other, kEcho, "x"), nullptr);
  server.Kill(SIGTERM);
  const auto status = server.WaitFor(milliseconds(10000));
  ASSERT_TRUE(status.has_value()) << "the server hangs";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << ChildProcess::DescribeStatus(*status);
}

// Bad peers are closed one by one, each with a log line saying why; a
// well-behaved client of the same server never notices.
TEST_F(SocketTransport, HostilePeersCloseOnlyTheirOwnConnection) {
  StartRawServer();
  auto good = Connect();
  ASSERT_EQ(Text(ControlCall(good, kEcho, "before")), "before");
  const Bytes hello = HelloFrame();
  const Bytes request = FrameBytes(uds::FrameKind::kRequest, Bytes(100, 1), 1);
  struct Case {
    const char* name;
    bool hello_first;
    Bytes bytes;
    bool cut;  // a cut frame may still be completed: it ends when the peer hangs up
    const char* logged;
  };
  const Case kCases[] = {
      {"garbage instead of a hello", false, Bytes(64, 0x5A), false, "bad frame magic"},
      {"a request before the hello", false, request, false, "expected a hello, got a request"},
      {"a partial hello", false, Bytes(hello.begin(), hello.begin() + 20), true,
       "truncated frame: the connection ended after 4 of"},
      {"a frame over the limit", true, FrameBytes(uds::FrameKind::kRequest, {}, 1, (4u << 20) + 1),
       false, "frame payload of 4194305 bytes exceeds the limit of 4194304 bytes"},
      {"a hello where a request belongs", true, hello, false, "expected a request, got a hello"},
      {"a request cut short", true, Bytes(request.begin(), request.begin() + 50), true,
       "after 34 of 100 payload bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(SocketPath());
    ASSERT_TRUE(peer.connected());
    if (c.hello_first) {
      ASSERT_TRUE(peer.Send(hello));
      ASSERT_EQ(peer.Read().kind, uds::FrameKind::kHelloReply);
    }
    ASSERT_TRUE(peer.Send(c.bytes));
    if (c.cut) {
      EXPECT_FALSE(peer.ClosedWithin(milliseconds(200))) << "closed before the frame could end";
      peer.HangUp();
    }
    EXPECT_TRUE(peer.ClosedWithin(milliseconds(5000)));
    EXPECT_EQ(Text(ControlCall(good, kEcho, c.name)), c.name);
  }
  const std::string log = ServerLog(0);
  for (const Case& c : kCases)
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
}

// A server whose stderr reader is gone must not die of SIGPIPE on its next
// log line (its SIGPIPE disposition is the default one here).
TEST_F(SocketTransport, ALogLineToABrokenStderrDoesNotKillTheServer) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ChildOptions options;
  options.argv = {ServerBinary(), "serve", "T"};
  options.stderr_fd = pipe_fds[1];
  ChildProcess server(options);
  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);  // nobody will read what the server logs
  ASSERT_TRUE(server.WaitForFile(SocketPath()));
  RawPeer peer(SocketPath());
  ASSERT_TRUE(peer.Send(Bytes(32, 0x5A)));  // logged: bad frame magic
  EXPECT_TRUE(peer.ClosedWithin(milliseconds(5000)));
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "alive")), "alive");
  EXPECT_TRUE(server.Running());
}

// Connections waiting for their hello are bounded (VORN_MAX_PENDING_HELLOS):
// when the list is full the oldest waiter is dropped, so a newcomer, which an
// honest client is, always gets its turn; the others are closed when their
// 5 s are up, not before.
TEST_F(SocketTransport, SilentPeersMakeRoomOldestFirstAndTimeOut) {
  constexpr int kPending = 8;
  StartServer({"serve", "T"}, {{"VORN_MAX_PENDING_HELLOS", std::to_string(kPending)}});
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < kPending; ++i) {
    silent.push_back(std::make_unique<RawPeer>(SocketPath()));
    ASSERT_TRUE(silent.back()->connected());
  }
  const auto start = Clock::now();
  // One more: the first is the oldest and makes room.
  silent.push_back(std::make_unique<RawPeer>(SocketPath()));
  ASSERT_TRUE(silent.back()->connected());
  const RawPeer::Frame dropped = silent.front()->Read(milliseconds(3000));
  EXPECT_EQ(dropped.kind, uds::FrameKind::kError);
  EXPECT_NE(dropped.payload.find("waiting for their hello"), std::string::npos) << dropped.payload;
  EXPECT_TRUE(silent.front()->ClosedWithin(milliseconds(3000)));
  EXPECT_LT(Since(start), milliseconds(3000));
  // A client that says hello at once is served while the list is full.
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "honest")), "honest");
  EXPECT_LT(Since(start), milliseconds(3000));
  EXPECT_NE(ServerLog(0).find("dropped the oldest connection waiting for its hello"),
            std::string::npos)
      << ServerLog(0);
  for (size_t i = 1; i < silent.size(); ++i) {
    EXPECT_TRUE(silent[i]->ClosedWithin(milliseconds(10000))) << i;
  }
  EXPECT_GE(Since(start), milliseconds(4000));  // not before their time was up
  EXPECT_NE(ServerLog(0).find("no hello within"), std::string::npos);
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "served again")), "served again");
}

// A hand-written server on the component's socket: it answers the hello
// properly, answers the first request from a script and echoes later ones. So
// the client's handling of every answer a broken or slow server could give is
// seen directly.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, uint32_t sequence)>;
  ScriptedServer(const std::string& path, Script first) : first_(std::move(first)) {
    listen_fd_ = ListenForTest(path);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  void Serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uds::FrameReader reader(fd);
    uds::FrameHeader h;
    std::string error;
    std::shared_ptr<brel::shelf::vorn::ByteStream> body;
    const auto deadline = [] { return uds::Deadline::After(milliseconds(5000)); };
    if (reader.ReadHeader(1 << 20, deadline(), &h, &error) == uds::IoStatus::kOk &&
        reader.ReadPayload(deadline(), &body, &error) == uds::IoStatus::kOk) {
      const Bytes reply = uds::EncodeServerHello(uds::ServerHello{1, "", {"test"}, {}});
      uds::WriteFrame(fd, uds::FrameKind::kHelloReply, 0, reply.data(), reply.size(), &error);
      for (bool first = true;; first = false) {
        if (reader.ReadHeader(1 << 20, deadline(), &h, &error) != uds::IoStatus::kOk ||
            reader.ReadPayload(deadline(), &body, &error) != uds::IoStatus::kOk) {
          break;
        }
        if (first) {
          first_(fd, h.sequence);
        } else {
          uds::WriteFrame(fd, uds::FrameKind::kReply, h.sequence, body->data() + 5,
                          body->size() - 5, &error);
        }
      }
    }
    ::close(fd);
  }

  Script first_;
  int listen_fd_ = -1;
  std::thread thread_;
};

void Answer(int fd, uds::FrameKind kind, uint32_t sequence, const std::string& payload,
            uint32_t announced = UINT32_MAX) {
  const Bytes b = FrameBytes(kind, Bytes(payload.begin(), payload.end()), sequence, announced);
  ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

TEST_F(SocketTransport, TheClientCopesWithEveryAnswerOfABrokenServer) {
  SetEnv("VORN_CALL_TIMEOUT_MS", "300");
  SetEnv("VORN_MAX_FRAME_BYTES", "1000");
  using K = uds::FrameKind;
  using brel::shelf::vorn::CallStatus;
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string first_reply;  // Text() of what the first call answers
    CallStatus status;        // its outcome
    std::string reason;       // the start of the outcome's reason
    bool connection_kept;     // whether the next call is served
  };
  const std::string lost = "the connection to " + SocketPath();
  const std::vector<Case> kCases = {
      {"the reply", [](int fd, uint32_t s) { Answer(fd, K::kReply, s, "ok"); }, "ok",
       CallStatus::kOk, "", true},
      {"an empty reply", [](int fd, uint32_t s) { Answer(fd, K::kReply, s, ""); }, "",
       CallStatus::kOk, "", true},
      {"an error frame", [](int fd, uint32_t s) { Answer(fd, K::kError, s, "no"); }, "<empty>",
       CallStatus::kFailedAtServer, "no", true},
      {"an error frame with raw bytes",
       [](int fd, uint32_t s) { Answer(fd, K::kError, s, "bad\n\x1b[2Jline"); }, "<empty>",
       CallStatus::kFailedAtServer, "bad\\x0a\\x1b[2Jline", true},
      {"an error frame that goes on and on",
       [](int fd, uint32_t s) { Answer(fd, K::kError, s, std::string(900, 'r')); }, "<empty>",
       CallStatus::kFailedAtServer, std::string(509, 'r') + "...", true},
      {"a stale reply, then the reply",
       [](int fd, uint32_t s) {
         Answer(fd, K::kReply, s - 1, "stale");
         Answer(fd, K::kReply, s, "fresh");
       },
       "fresh", CallStatus::kOk, "", true},
      {"no answer in time", [](int, uint32_t) {}, "<empty>", CallStatus::kTimedOut,
       "the server did not answer within 300 ms", true},
      {"a reply to a call not made yet",
       [](int fd, uint32_t s) { Answer(fd, K::kReply, s + 1, "x"); }, "<empty>",
       CallStatus::kConnectionLost, lost + " was dropped: a reply to a call not made yet", false},
      {"a hello reply during a call", [](int fd, uint32_t s) { Answer(fd, K::kHelloReply, s, ""); },
       "<empty>", CallStatus::kConnectionLost, lost + " was dropped: unexpected hello-reply",
       false},
      {"a request from the server", [](int fd, uint32_t s) { Answer(fd, K::kRequest, s, ""); },
       "<empty>", CallStatus::kConnectionLost, lost + " was dropped: unexpected request", false},
      {"a reply over the client's limit",
       [](int fd, uint32_t s) { Answer(fd, K::kReply, s, "", 1001); }, "<empty>",
       CallStatus::kConnectionLost, lost + " was dropped: frame payload of 1001 bytes", false},
      {"half a reply, then silence",
       [](int fd, uint32_t s) { Answer(fd, K::kReply, s, "abc", 10); }, "<empty>",
       CallStatus::kTimedOut, "the server did not answer within 300 ms", false},
      {"garbage", [](int fd, uint32_t) { ::send(fd, "garbage-garbage!", 16, MSG_NOSIGNAL); },
       "<empty>", CallStatus::kConnectionLost, lost + " was dropped: bad frame magic", false},
      {"hang-up", [](int fd, uint32_t) { ::shutdown(fd, SHUT_RDWR); }, "<empty>",
       CallStatus::kConnectionLost, lost + " was lost", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(SocketPath().c_str());
    ScriptedServer server(SocketPath(), c.script);
    auto connection = Connect();
    rix::ScopedRecorderForTesting recorder;
    EXPECT_EQ(Text(ControlCall(connection, kEcho, "first")), c.first_reply);
    const brel::shelf::vorn::CallOutcome outcome = brel::shelf::vorn::LastCallOutcome();
    // A server that broke the protocol is news for the log (an application's
    // rix handler gets it); one that went away or was slow is not.
    const auto logs = recorder.Logs();
    if (outcome.reason.find(" was dropped: ") != std::string::npos) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].component, "vorn");
      EXPECT_EQ(logs[0].level, RIX_LEVEL_WARNING);
      EXPECT_EQ(logs[0].message, outcome.reason);
    } else {
      EXPECT_TRUE(logs.empty()) << logs[0].message;
    }
    EXPECT_EQ(outcome.status, c.status) << outcome.reason;
    EXPECT_EQ(outcome.reason.substr(0, c.reason.size()), c.reason);
    EXPECT_LE(outcome.reason.size(), brel::shelf::vorn::CallOutcome::kMaxReasonBytes);
    EXPECT_EQ(connection->IsAlive(), c.connection_kept);
    const auto start = Clock::now();
    EXPECT_EQ(Text(ControlCall(connection, kEcho, "again")),
              c.connection_kept ? "again" : "<empty>");
    if (!c.connection_kept) {
      EXPECT_LT(Since(start), milliseconds(100)) << "a lost connection waited";
      EXPECT_EQ(brel::shelf::vorn::LastCallOutcome().status, CallStatus::kConnectionLost);
      EXPECT_EQ(brel::shelf::vorn::LastCallOutcome().reason.substr(0, c.reason.size()), c.reason)
          << "later calls fail with the reason of the loss";
    }
    connection->Close();
    EXPECT_FALSE(connection->IsAlive());
  }
}

// A server in this very process, reached over the socket: what
// RegisterServerImpl and UnregisterServerImpl promise.
class RootStub final : public zeb_test::PlainStub {
 public:
  RootStub(int32_t id, std::string tag) : PlainStub(id), tag_(std::move(tag)) {}
  std::shared_ptr<brel::shelf::vorn::ByteStream> Receive(
      std::shared_ptr<brel::shelf::vorn::ByteStream> request,
      std::shared_ptr<brel::shelf::vorn::ConnectionHandler> c) override {
    request->Read(static_cast<unsigned>(request->remaining()));
    auto reply = c->Allocate(static_cast<int>(tag_.size()));
    reply->Write(tag_.data(), static_cast<unsigned>(tag_.size()));
    return reply;
  }

 private:
  std::string tag_;
};

brel::shelf::vorn::StubFactory TaggedRoot(std::string tag, std::atomic<int>* made) {
  return [tag, made](void*, int32_t id, std::shared_ptr<brel::shelf::vorn::ConnectionHandler>) {
    made->fetch_add(1);
    return std::make_shared<RootStub>(id, tag);
  };
}

TEST_F(SocketTransport, ReRegisteringKeepsTheListenerAndSwapsTheRoot) {
  std::atomic<int> made_a{0}, made_b{0};
  auto server = TestConnector::Make();
  server->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("A", &made_a), {"test"});
  struct stat before;
  ASSERT_EQ(::stat(SocketPath().c_str(), &before), 0);
  auto first = Connect();
  EXPECT_EQ(Text(ControlCall(first, 0)), "A");

  server->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("B", &made_b), {"test"});
  struct stat after;
  ASSERT_EQ(::stat(SocketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the listener was replaced";
  EXPECT_EQ(Text(ControlCall(Connect(), 0)), "B");
  EXPECT_EQ(Text(ControlCall(first, 0)), "A");  // its root stub was made already

  server->UnregisterServerImpl();
  const int made = made_a.load() + made_b.load();
  struct stat gone;
  EXPECT_NE(::stat(SocketPath().c_str(), &gone), 0);
  EXPECT_EQ(ControlCall(first, 0), nullptr);
  EXPECT_NE(ThrownBy([&] { Connect(); }).find(SocketPath()), std::string::npos);
  EXPECT_EQ(made_a.load() + made_b.load(), made) << "a root factory ran after unregistration";

  // The component is free again, for this connector or another.
  auto next = TestConnector::Make();
  next->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("C", &made_b), {"test"});
  EXPECT_EQ(Text(ControlCall(Connect(), 0)), "C");
  next->UnregisterServerImpl();
}

// A server asks the runtime where it listens instead of working it out again:
// the answer is the socket actually served, and before a registration the one
// a registration would take, or none where the environment names no valid
// place (registration then fails saying why).
TEST_F(SocketTransport, TheServerIsToldTheSocketItServesAndTheOneItWouldServe) {
  namespace vorn = brel::shelf::vorn;
  EXPECT_EQ(vorn::ServedSocket("T").origin, vorn::SocketOrigin::kNone);
  const vorn::ServerSocket planned = vorn::SocketToServe("T");
  EXPECT_EQ(planned.origin, vorn::SocketOrigin::kRuntimeDir);
  EXPECT_EQ(planned.path, SocketPath());

  std::atomic<int> made{0};
  auto server = TestConnector::Make();
  server->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("A", &made), {"test"});
  const vorn::ServerSocket served = vorn::ServedSocket("T");
  EXPECT_EQ(served.origin, vorn::SocketOrigin::kRuntimeDir);
  EXPECT_EQ(served.path, SocketPath());
  EXPECT_EQ(vorn::ServedSocket("other").origin, vorn::SocketOrigin::kNone);
  server->UnregisterServerImpl();
  EXPECT_EQ(vorn::ServedSocket("T").origin, vorn::SocketOrigin::kNone);

  SetEnv("VORN_RUNTIME_DIR", "relative/dir");
  const vorn::ServerSocket nowhere = vorn::SocketToServe("T");
  EXPECT_EQ(nowhere.origin, vorn::SocketOrigin::kNone);
  EXPECT_TRUE(nowhere.path.empty());
  EXPECT_NE(ThrownBy([&] {
              server->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("B", &made),
                                         {"test"});
            }).find("VORN_RUNTIME_DIR"),
            std::string::npos);
  EXPECT_EQ(vorn::ServedSocket("T").origin, vorn::SocketOrigin::kNone);
}

TEST_F(SocketTransport, TheServerKeepsItsRuntimeDirAndSocketPrivateWhateverTheUmask) {
  const std::string run = dir() + "/run";
  SetEnv("VORN_RUNTIME_DIR", run);
  const mode_t old_umask = ::umask(0);
  std::atomic<int> made{0};
  auto server = TestConnector::Make();
  server->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("A", &made), {"test"});
  ::umask(old_umask);
  struct stat d, sock;
  ASSERT_EQ(::stat(run.c_str(), &d), 0);
  ASSERT_EQ(::stat((run + "/T.sock").c_str(), &sock), 0);
  EXPECT_EQ(d.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0600u);
  EXPECT_EQ(Text(ControlCall(Connect(), 0)), "A");
  server->UnregisterServerImpl();
}

TEST_F(SocketTransport, RegisteringAComponentAnotherProcessServesFails) {
  StartRawServer();
  auto server = TestConnector::Make();
  std::atomic<int> made{0};
  const std::string message = ThrownBy([&] {
    server->RegisterServerImpl("T", false, "Root", nullptr, TaggedRoot("X", &made), {"test"});
  });
  EXPECT_NE(message.find("already listening"), std::string::npos) << message;
  // Withdrawn again: the component can be registered once the other is gone.
  EXPECT_EQ(Text(ControlCall(Connect(), kEcho, "other")), "other");
}

}  // namespace
