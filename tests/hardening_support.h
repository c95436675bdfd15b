// Shared by the hardening tests (hostile peers, peer death, load, durability):
// a runtime dir per test, the hardening server process
// (tests/servers/hostile_test_server.cpp) with its "stats" domain, what /proc
// says about a process, and a raw client of the socket transport that speaks
// its frames byte by byte, written here from the wire layout rather than with
// the transport's own encoder so that both sides are not wrong the same way.
#ifndef ZEB_TESTS_HARDENING_SUPPORT_H
#define ZEB_TESTS_HARDENING_SUPPORT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vorn/little_endian.h>
#include <zeb/zeb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "vorn/testing.h"

namespace zeb_hardening {

namespace zeb = brel::iface::zeb;
namespace vorn = brel::shelf::vorn;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Under a sanitizer the allocator keeps freed memory in quarantine and maps
// shadow memory, so resident size says nothing about leaks there; the exact
// heap count of the server still does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeIsMeaningful = false;
#else
constexpr bool kResidentSizeIsMeaningful = true;
#endif

// How long a helper process may take to come up on a loaded CI machine.
constexpr milliseconds kStartTimeout{10000};

// A count for a long-running figure: the environment's value when set (the
// long runs of scripts/hardening), else the short one CI runs.
inline long EnvCount(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtol(value, nullptr, 10);
}

inline std::string TestBinary(const std::string& name) {
  return std::string(ZEB_TEST_BINARY_DIR) + "/" + name;
}

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What /proc tells about another process.
inline long OpenDescriptorsOf(pid_t pid) {
  long count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

inline long ResidentKbOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A figure of a process (its resident size, say) once it has stayed the same
// for `steady_for`, or as it is after `timeout`.
template <typename Read>
long SettledValue(Read read, milliseconds steady_for = milliseconds(300),
                  milliseconds timeout = milliseconds(10000)) {
  long last = read();
  auto steady_since = Clock::now();
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() - steady_since < steady_for && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    const long now = read();
    if (now != last) steady_since = Clock::now();
    last = now;
  }
  return last;
}

// Each test gets its own runtime dir, and ConnectImpl goes to the socket even
// where a server of the component happens to be registered in this process.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<zeb_test::ScopedTempDir>("zeb-hardening");
    env_.push_back(std::make_unique<zeb_test::ScopedEnv>("VORN_RUNTIME_DIR", dir_->path()));
    for (const char* knob : {"VORN_CALL_TIMEOUT_MS", "VORN_MAX_FRAME_BYTES", "VORN_ALLOW_UIDS",
                             "VORN_TRANSPORT", "RIX_FATAL_ABORT"}) {
      env_.push_back(std::make_unique<zeb_test::ScopedEnv>(knob, std::nullopt));
    }
    vorn::SetTransportForTesting(vorn::TransportKind::kSocket);
  }

  void TearDown() override {
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
    while (!env_.empty()) env_.pop_back();  // newest first: each restores its predecessor
    dir_.reset();
  }

  const std::string& dir() const { return dir_->path(); }
  std::string SocketPath() const { return dir() + "/ZEB.sock"; }

 private:
  std::unique_ptr<zeb_test::ScopedTempDir> dir_;
  std::vector<std::unique_ptr<zeb_test::ScopedEnv>> env_;
};

// No sanitizer said anything in any of these logs of a helper process (a
// thread sanitizer report does not stop the process, so it would go unseen
// otherwise).
inline void ExpectNoSanitizerReports(const std::vector<std::string>& logs) {
  for (const std::string& log : logs) {
    const std::string text = zeb_test::ReadFileForTest(log);
    for (const char* marker : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(text.find(marker), std::string::npos) << log << ":\n" << text;
    }
  }
}

// One zeb-settingsd process serving `runtime_dir`; restartable, each start
// with its own arguments and log.
class SettingsDaemon {
 public:
  explicit SettingsDaemon(std::string runtime_dir) : dir_(std::move(runtime_dir)) {}

  static std::string Program() {
    return std::string(ZEB_BINARY_DIR) + "/apps/settingsd/zeb-settingsd";
  }

  // Starts it with `args` and `env` on top of ours, and waits until it says
  // it listens.
  void Start(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    zeb_test::ChildOptions options;
    options.argv = {Program()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.env.emplace_back("VORN_RUNTIME_DIR", dir_);
    log_ = dir_ + "/daemon-" + std::to_string(logs_.size()) + ".log";
    logs_.push_back(log_);
    options.stderr_path = log_;
    child_.reset();
    child_.emplace(options);
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] { return Log().find("listening on") != std::string::npos || !child_->Running(); },
        kStartTimeout));
    ASSERT_TRUE(child_->Running()) << Log();
  }

  // SIGKILL, and reaped.
  void Kill() {
    child_->Kill(SIGKILL);
    child_->Wait();
  }

  // SIGTERM, and a clean exit.
  void Stop() {
    child_->Kill(SIGTERM);
    EXPECT_EQ(zeb_test::ChildProcess::DescribeStatus(child_->Wait()), "exited with 0") << Log();
  }

  // SIGTERM; the wait status once it has ended, or nullopt when it still runs
  // after `timeout` (then it is SIGKILLed).
  std::optional<int> StopWithin(milliseconds timeout) {
    child_->Kill(SIGTERM);
    const std::optional<int> status = child_->WaitFor(timeout);
    if (!status) Kill();
    return status;
  }

  // Ends the test's use of it: a clean stop if it still runs (a sanitizer
  // build checks for leaks on the way out), and no sanitizer report in any
  // run's log.
  void Finish() {
    if (Running()) {
      // Bounded: a daemon that cannot stop fails the test instead of hanging it.
      const std::optional<int> status = StopWithin(milliseconds(30000));
      EXPECT_TRUE(status) << "still running 30 s after SIGTERM: " << Log();
      if (status) {
        EXPECT_EQ(zeb_test::ChildProcess::DescribeStatus(*status), "exited with 0") << Log();
      }
    }
    ExpectNoSanitizerReports(logs_);
    child_.reset();
  }

  bool Running() { return child_ && child_->Running(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string Log() const { return zeb_test::ReadFileForTest(log_); }

 private:
  std::string dir_;
  std::optional<zeb_test::ChildProcess> child_;
  std::string log_;
  std::vector<std::string> logs_;
};

// One hostile_test_server process serving `runtime_dir`; restartable.
class HostileServer {
 public:
  explicit HostileServer(std::string runtime_dir,
                         std::vector<std::pair<std::string, std::string>> env = {})
      : dir_(std::move(runtime_dir)), env_(std::move(env)) {}

  // Starts it and waits until it says it is reachable.
  void Start() {
    const std::string ready = dir_ + "/server-ready-" + std::to_string(starts_);
    zeb_test::ChildOptions options;
    options.argv = {TestBinary("hostile_test_server"), "--ready", ready};
    options.env = env_;
    options.env.emplace_back("VORN_RUNTIME_DIR", dir_);
    options.stderr_path = dir_ + "/server-" + std::to_string(starts_) + ".log";
    log_ = options.stderr_path;
    logs_.push_back(log_);
    ++starts_;
    child_.reset();
    child_.emplace(options);
    ASSERT_TRUE(child_->WaitForFile(ready, kStartTimeout)) << "server did not start: " << Log();
  }

  // SIGKILL, and reaped.
  void Kill() {
    if (!child_) return;
    child_->Kill(SIGKILL);
    child_->Wait();
  }

  // SIGTERM and a clean exit.
  int Stop() {
    child_->Kill(SIGTERM);
    const std::optional<int> status = child_->WaitFor(milliseconds(10000));
    return status ? *status : -1;
  }

  // Ends the test's use of the server: a clean stop, so that a sanitizer
  // build checks the server for leaks on its way out, and then no sanitizer
  // may have reported anything in any of its runs.
  void Finish() {
    if (Running()) {
      const int status = Stop();
      EXPECT_EQ(zeb_test::ChildProcess::DescribeStatus(status), "exited with 0") << Log();
    }
    ExpectNoSanitizerReports(logs_);
  }

  bool Running() { return child_ && child_->Running(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string Log() const { return zeb_test::ReadFileForTest(log_); }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<zeb_test::ChildProcess> child_;
  std::string log_;
  std::vector<std::string> logs_;
  int starts_ = 0;
};

// A connection to the server's "stats" domain. It holds two stubs on the
// server (its root and the stats domain) for as long as it lives; the tests
// take their baseline with it open.
class StatsProbe {
 public:
  StatsProbe() {
    root_ = zeb::IZebServer::Connect();
    if (root_) stats_ = root_->getSettingsServer("stats");
  }
  bool ok() const { return stats_ != nullptr; }

  std::map<std::string, long long> Read() {
    std::map<std::string, long long> values;
    for (const zeb::SettingItem& item : stats_->getSetting(zeb::SettingKeys{})) {
      values[item.getKey()] = std::atoll(item.getValue().c_str());
    }
    return values;
  }
  long long Stubs() { return Read()["stubs"]; }
  void ResetPeak() { stats_->setSetting({{"reset_peak", ""}}); }

  // Polls until the server holds `expected` stubs; how long it took, or -1.
  double WaitForStubs(long long expected, milliseconds timeout) {
    const auto start = Clock::now();
    const bool reached = zeb_test::WaitUntil([&] { return Stubs() == expected; }, timeout);
    return reached ? MillisecondsSince(start) : -1;
  }

 private:
  std::shared_ptr<zeb::IZebServer> root_;
  std::shared_ptr<zeb::ISettings> stats_;
};

// ---------------------------------------------------------------------------
// The socket transport's bytes, by hand.
//
// Frame: "VRN", version 1, kind, three zero bytes, sequence (u32 LE), payload
// length (u32 LE), payload. Kinds: 1 hello, 2 hello-reply, 3 request, 4 reply,
// 5 error. Hello payload: u32 version 1, string component, string connect
// argument, u32 module count, the module names; a string is a u32 length and
// its bytes.

enum Kind : uint8_t { kHello = 1, kHelloReply = 2, kRequest = 3, kReply = 4, kError = 5 };

inline void PutU32(Bytes* out, uint32_t v) {
  uint8_t bytes[4];
  brel::shelf::vorn::StoreLittleEndian(bytes, v);
  out->insert(out->end(), bytes, bytes + 4);
}

inline void PutString(Bytes* out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out->insert(out->end(), s.begin(), s.end());
}

inline uint32_t GetU32(const uint8_t* p) {
  return brel::shelf::vorn::LoadLittleEndian<uint32_t>(p);
}

inline Bytes FrameHeader(uint8_t kind, uint32_t sequence, uint32_t length) {
  Bytes out{'V', 'R', 'N', 1, kind, 0, 0, 0};
  PutU32(&out, sequence);
  PutU32(&out, length);
  return out;
}

inline Bytes Frame(uint8_t kind, uint32_t sequence, const Bytes& payload) {
  Bytes out = FrameHeader(kind, sequence, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes HelloPayload(const std::string& component = "ZEB",
                          const std::vector<std::string>& modules = {"zeb"}) {
  Bytes out;
  PutU32(&out, 1);
  PutString(&out, component);
  PutString(&out, "");
  PutU32(&out, static_cast<uint32_t>(modules.size()));
  for (const std::string& m : modules) PutString(&out, m);
  return out;
}

inline std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct ReadFrame {
  enum Status { kFrame, kClosed, kTimeout, kGarbage } status = kTimeout;
  uint8_t kind = 0;
  uint32_t sequence = 0;
  Bytes payload;
};

// A raw AF_UNIX client. Not thread-safe.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // False once the server has closed its end (EPIPE / ECONNRESET).
  bool Send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next frame, the end of the connection, or nothing within `timeout`.
  ReadFrame Read(milliseconds timeout) {
    ReadFrame frame;
    Bytes header;
    if (!ReadExactly(16, timeout, &header, &frame.status)) return frame;
    if (header[0] != 'V' || header[1] != 'R' || header[2] != 'N' || header[3] != 1) {
      frame.status = ReadFrame::kGarbage;
      return frame;
    }
    frame.kind = header[4];
    frame.sequence = GetU32(&header[8]);
    const uint32_t length = GetU32(&header[12]);
    if (length > (64u << 20)) {
      frame.status = ReadFrame::kGarbage;
      return frame;
    }
    if (!ReadExactly(length, timeout, &frame.payload, &frame.status)) {
      if (frame.status == ReadFrame::kClosed) frame.status = ReadFrame::kGarbage;
      return frame;
    }
    frame.status = ReadFrame::kFrame;
    return frame;
  }

  // Skips frames until the one with `sequence` (or the end, or a timeout).
  ReadFrame ReadFor(uint32_t sequence, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      ReadFrame frame = Read(std::max(left, milliseconds(0)));
      if (frame.status != ReadFrame::kFrame || frame.sequence == sequence) return frame;
    }
  }

  // Reads until the server closes the connection; frames before it are fine.
  bool ClosedWithin(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      ReadFrame frame = Read(left);
      if (frame.status == ReadFrame::kClosed) return true;
      if (frame.status == ReadFrame::kTimeout) return false;
      if (frame.status == ReadFrame::kGarbage) return false;
    }
  }

  // Hello and the hello-reply; false if anything else came back.
  bool Hello(const std::vector<std::string>& modules = {"zeb"}) {
    if (!Send(Frame(kHello, 0, HelloPayload("ZEB", modules)))) return false;
    const ReadFrame reply = Read(kStartTimeout);
    return reply.status == ReadFrame::kFrame && reply.kind == kHelloReply;
  }

  // One request and its answer.
  ReadFrame Call(uint32_t sequence, const Bytes& payload, milliseconds timeout = kStartTimeout) {
    if (!Send(Frame(kRequest, sequence, payload))) {
      ReadFrame closed;
      closed.status = ReadFrame::kClosed;
      return closed;
    }
    return ReadFor(sequence, timeout);
  }

  int fd() const { return fd_; }

 private:
  bool ReadExactly(size_t n, milliseconds timeout, Bytes* out, ReadFrame::Status* status) {
    const auto deadline = Clock::now() + timeout;
    out->resize(n);
    size_t done = 0;
    while (done < n) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        *status = ReadFrame::kTimeout;
        return false;
      }
      const ssize_t got = ::recv(fd_, out->data() + done, n - done, 0);
      if (got <= 0) {
        *status = ReadFrame::kClosed;  // EOF or ECONNRESET
        return false;
      }
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
};

// A fixture with one hostile test server started for each test and stopped
// cleanly (so its sanitizer and leak checks run) at the end of it.
class HostileServerTest : public HardeningTest {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    server_ = std::make_unique<HostileServer>(dir());
    server_->Start();
  }
  void TearDown() override {
    server_->Finish();
    server_.reset();
    HardeningTest::TearDown();
  }

  std::unique_ptr<HostileServer> server_;
};

}  // namespace zeb_hardening

#endif  // ZEB_TESTS_HARDENING_SUPPORT_H
