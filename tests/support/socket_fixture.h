#ifndef ZEB_TESTS_SUPPORT_SOCKET_FIXTURE_H
#define ZEB_TESTS_SUPPORT_SOCKET_FIXTURE_H

// Shared by the socket transport's cross-process tests: a fixture that gives
// each test its own runtime dir and starts tests/servers/socket_test_server in
// it, plus the client side of that server's control protocol.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/stub_counts.h"
#include "support/test_connector.h"
#include "vorn/connector.h"
#include "vorn/marshallers.h"
#include "vorn/testing.h"

namespace zeb_test {

namespace vorn = brel::shelf::vorn;

// [object id][op][args] to `connection`; the reply, or empty.
inline std::shared_ptr<vorn::ByteStream> ControlCall(
    const std::shared_ptr<vorn::ConnectionHandler>& connection, uint8_t op,
    const std::string& args = "", int32_t object = 0) {
  auto request = connection->Allocate(static_cast<int>(5 + args.size()));
  vorn::IntMarshaller::Encode(request, object, connection);
  vorn::ByteMarshaller::Encode(request, op, connection);
  request->Write(args.data(), static_cast<unsigned>(args.size()));
  return connection->Send(request, true);
}

// How long since `t`, in whole milliseconds.
inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

// What `f` threw, or "" when it returned.
inline std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A listening Unix socket at `path` for a scripted server of a test.
inline int ListenForTest(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

inline std::string U32Bytes(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

inline std::string Text(const std::shared_ptr<vorn::ByteStream>& s) {
  return s ? std::string(reinterpret_cast<const char*>(s->data()), s->size()) : "<empty>";
}

class SocketFixture : public ::testing::Test {
 protected:
  // First, so that it counts before anything of the test exists.
  StubCounts stub_counts_;

  static std::string ServerBinary() { return ZEB_TEST_BINARY_DIR "/socket_test_server"; }

  void SetUp() override {
    dir_ = std::make_unique<ScopedTempDir>("zeb-sock");
    env_.push_back(std::make_unique<ScopedEnv>("VORN_RUNTIME_DIR", dir_->path()));
    for (const char* knob :
         {"VORN_CALL_TIMEOUT_MS", "VORN_MAX_FRAME_BYTES", "VORN_ALLOW_UIDS", "VORN_TRANSPORT"}) {
      env_.push_back(std::make_unique<ScopedEnv>(knob, std::nullopt));
    }
    vorn::SetTransportForTesting(vorn::TransportKind::kSocket);
    connector_ = TestConnector::Make();
  }

  void TearDown() override {
    connector_.reset();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    // Servers still up get to end normally, so that a sanitizer build's
    // exit-time checks run; whatever a sanitizer says in a server fails the test.
    for (auto& server : servers_) {
      if (!server->Running()) continue;
      server->Kill(SIGTERM);
      if (!server->WaitFor(std::chrono::seconds(10))) {
        ADD_FAILURE() << "a server did not stop on SIGTERM";
        server->Kill(SIGKILL);
      }
    }
    for (size_t i = 0; i < servers_.size(); ++i) {
      const std::string log = ServerLog(i);
      for (const char* marker : {"Sanitizer", "runtime error:"}) {
        if (log.find(marker) != std::string::npos) ADD_FAILURE() << "server " << i << ":\n" << log;
      }
    }
    servers_.clear();
    while (!env_.empty()) env_.pop_back();  // newest first, so each restores its predecessor
    dir_.reset();
    stub_counts_.ExpectBack();
  }

  const std::string& dir() const { return dir_->path(); }
  std::string SocketPath(const std::string& component = "T") const {
    return dir() + "/" + component + ".sock";
  }
  void SetEnv(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Starts the test server with `args` (after the program name) and waits for
  // `component`'s socket, unless `wait_for_socket` is false. Its stderr goes to
  // a file that ServerLog(index) reads.
  ChildProcess& StartServer(std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env = {},
                            const std::string& component = "T", bool wait_for_socket = true) {
    ChildOptions options;
    options.argv = {ServerBinary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::move(env);
    options.env.emplace_back("VORN_RUNTIME_DIR", dir());
    options.stderr_path = dir() + "/server-" + std::to_string(servers_.size()) + ".log";
    servers_.push_back(std::make_unique<ChildProcess>(options));
    ChildProcess& child = *servers_.back();
    if (wait_for_socket) {
      EXPECT_TRUE(child.WaitForFile(SocketPath(component)))
          << "the server did not come up: " << ServerLog(servers_.size() - 1);
    }
    return child;
  }
  ChildProcess& StartRawServer(const std::string& component = "T") {
    return StartServer({"serve", component}, {}, component);
  }
  std::string ServerLog(size_t index) const {
    return ReadFileForTest(dir() + "/server-" + std::to_string(index) + ".log");
  }

  std::shared_ptr<vorn::ConnectionHandler> Connect(const std::string& component = "T",
                                                   std::vector<std::string> modules = {"test"}) {
    return connector_->ConnectImpl(component, "", std::move(modules));
  }

  uint32_t HeldStubsOfServer(const std::shared_ptr<vorn::ConnectionHandler>& c) {
    auto reply = ControlCall(c, kHeldStubs);
    EXPECT_TRUE(reply && reply->size() == 4);
    return reply && reply->size() == 4
               ? static_cast<uint32_t>(vorn::IntMarshaller::Decode(reply, c))
               : ~0u;
  }

  std::shared_ptr<TestConnector> connector_;

 private:
  std::unique_ptr<ScopedTempDir> dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;
};

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_SOCKET_FIXTURE_H
