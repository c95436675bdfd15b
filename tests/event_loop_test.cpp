// The server's event loop on its own, with eventfds for sources: shards serve
// their sources in parallel; a shard whose threads are held up by blocking
// calls while its other sources wait grows, up to the maximum, saying so once
// and then that it is saturated, while work outside calls grows nothing;
// threads grown for it retire once idle; a
// thread that stops the loop from inside an event does not deadlock, and every
// thread lets go of the handler.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "support/process.h"
#include "vorn/src/socket/event_loop.h"

namespace {

namespace uds = brel::shelf::vorn::uds;
using std::chrono::milliseconds;
using zeb_test::WaitUntil;

constexpr milliseconds kLongWait{10000};

// Opened once; everyone waiting goes through. Open notifies under the lock: a
// waiter that sees the gate open may destroy it at once, which must not meet
// an Open still notifying.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs what a test set for each token, once per signal of its eventfd.
class Handler final : public uds::EventLoop::Handler {
 public:
  void On(uint64_t token, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_[token] = std::move(action);
  }
  void OnEvent(uint64_t token, uint32_t) noexcept override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      action = actions_[token];
    }
    if (action) action();
  }
  void OnDeadline(uint64_t) noexcept override {}

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::function<void()>> actions_;
};

// The loop's log lines, as a test sees them.
class CapturedLog {
 public:
  CapturedLog() {
    rix::SetSinkForTesting([this](const rix::Record& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(r.message);
    });
  }
  ~CapturedLog() { rix::SetSinkForTesting(nullptr); }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class EventLoopTest : public ::testing::Test {
 protected:
  void Start(unsigned initial, unsigned max, unsigned per_shard = 1) {
    uds::EventLoop::Options options;
    options.initial_threads = initial;
    options.threads_per_shard = per_shard;
    options.max_threads = max;
    options.name = "T";
    options.watch_period = milliseconds(2);
    options.retire_after = milliseconds(200);
    loop_ = uds::EventLoop::Start(options, handler_);
  }
  void TearDown() override {
    for (auto& g : gates_) g->Open();  // nothing stays blocked in the loop
    if (loop_) loop_->Stop();
    log_.reset();  // only now: the loop's threads may log until it stops
    for (int fd : fds_) ::close(fd);
  }

  CapturedLog& CaptureLog() {
    log_ = std::make_unique<CapturedLog>();
    return *log_;
  }

  // A source in the shard Assign picks; its token. Signal(token) makes it readable.
  uint64_t Source(unsigned* shard = nullptr) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const uint64_t token = uds::EventLoop::kFirstHandlerToken + fds_.size();
    const unsigned s = loop_->Assign();
    EXPECT_TRUE(loop_->Add(s, fd, token, EPOLLIN | EPOLLET));
    fds_.push_back(fd);
    if (shard != nullptr) *shard = s;
    return token;
  }
  void Signal(uint64_t token) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(fds_[token - uds::EventLoop::kFirstHandlerToken], &one, sizeof one),
              static_cast<ssize_t>(sizeof one));
  }
  void Drain(uint64_t token) {
    uint64_t value = 0;
    ssize_t ignored = ::read(fds_[token - uds::EventLoop::kFirstHandlerToken], &value, sizeof value);
    (void)ignored;
  }
  // Owned by the fixture, so that TearDown can open it for a thread still
  // waiting on it.
  Gate& NewGate() {
    gates_.push_back(std::make_unique<Gate>());
    return *gates_.back();
  }
  // When `token` fires: `entered` opens, then the handler waits for `release`,
  // inside a call unless `as_call` is false (work of an event that is no call,
  // such as taking the bytes that came).
  void Blocks(uint64_t token, Gate& entered, Gate& release, bool as_call = true) {
    handler_->On(token, [this, token, &entered, &release, as_call] {
      Drain(token);
      entered.Open();
      if (as_call) {
        uds::EventLoop::CallScope call;
        release.WaitFor(kLongWait);
      } else {
        release.WaitFor(kLongWait);
      }
    });
  }
  // When `token` fires: `served` opens.
  void Opens(uint64_t token, Gate& served) {
    handler_->On(token, [this, token, &served] {
      Drain(token);
      served.Open();
    });
  }

  // `a` fires and blocks until the returned gate opens; then `b` fires. True
  // when `b` was served meanwhile.
  bool ServedWhileBlocked(uint64_t a, uint64_t b, Gate** release) {
    Gate& entered = NewGate();
    *release = &NewGate();
    Gate& served = NewGate();
    Blocks(a, entered, **release);
    Opens(b, served);
    Signal(a);
    if (!entered.WaitFor(kLongWait)) return false;
    Signal(b);
    return served.WaitFor(kLongWait) && !(*release)->IsOpen();
  }

  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::shared_ptr<uds::EventLoop> loop_;
  std::vector<int> fds_;
  std::vector<std::unique_ptr<Gate>> gates_;
  std::unique_ptr<CapturedLog> log_;
};

// A call blocked in one shard holds up nothing in the other (no thread is
// grown for it), and new sources go to the shard with fewer.
TEST_F(EventLoopTest, ShardsServeTheirSourcesInParallel) {
  Start(2, 4);
  ASSERT_EQ(loop_->shards(), 2u);
  unsigned shard_a = 0;
  unsigned shard_b = 0;
  const uint64_t a = Source(&shard_a);
  const uint64_t b = Source(&shard_b);
  EXPECT_NE(shard_a, shard_b);
  loop_->Release(shard_a);
  EXPECT_EQ(loop_->Assign(), shard_a) << "the emptier shard";
  loop_->Release(shard_a);

  Gate* release = nullptr;
  EXPECT_TRUE(ServedWhileBlocked(a, b, &release));
  EXPECT_EQ(loop_->threads(), 2u);
}

// One shard, room for two more threads besides the watcher: each blocked call
// with a source waiting behind it brings one more thread, the growth is said
// once, and at the maximum the loop says that requests wait, until a call ends.
TEST_F(EventLoopTest, AShardHeldUpByBlockingCallsGrowsToTheMaximumAndSaysSo) {
  CapturedLog& log = CaptureLog();
  Start(1, 4);
  ASSERT_EQ(loop_->shards(), 1u);
  ASSERT_EQ(loop_->threads(), 1u);
  const uint64_t tokens[4] = {Source(), Source(), Source(), Source()};
  Gate* entered[3];
  Gate* release[3];
  for (int i = 0; i < 3; ++i) {
    entered[i] = &NewGate();
    release[i] = &NewGate();
    Blocks(tokens[i], *entered[i], *release[i]);
  }
  Gate& last_served = NewGate();
  Opens(tokens[3], last_served);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Signal(tokens[i]);
    // The first runs at once; each later one only on a thread grown for it.
    EXPECT_TRUE(entered[i]->WaitFor(kLongWait));
    EXPECT_EQ(loop_->threads(), static_cast<unsigned>(i + 1));
  }
  EXPECT_EQ(log.Count("the pool grows as needed, up to 4 (VORN_SERVER_THREADS)"), 1);

  Signal(tokens[3]);
  EXPECT_TRUE(WaitUntil(
      [&] { return log.Count("all 3 server threads are busy; requests wait for one") > 0; },
      kLongWait));
  EXPECT_FALSE(last_served.IsOpen());
  EXPECT_EQ(loop_->threads(), 3u);
  release[1]->Open();
  EXPECT_TRUE(last_served.WaitFor(kLongWait));
}

// While a source is held in a call, another of its shard is served: by a
// thread grown for it, which retires once idle, or by the shard's second base
// thread, which stays however long it has nothing to do (and nothing grows).
TEST_F(EventLoopTest, ABlockedCallsNeighbourIsServedAndOnlyGrownThreadsRetire) {
  struct Case {
    const char* name;
    unsigned per_shard;
    unsigned while_blocked;
  };
  for (const Case& c : {Case{"one base thread", 1, 2}, Case{"two base threads", 2, 2}}) {
    SCOPED_TRACE(c.name);
    Start(1, 8, c.per_shard);
    ASSERT_EQ(loop_->shards(), 1u);
    ASSERT_EQ(loop_->threads(), c.per_shard);
    const uint64_t a = Source();
    const uint64_t b = Source();
    Gate* release = nullptr;
    ASSERT_TRUE(ServedWhileBlocked(a, b, &release));
    EXPECT_EQ(loop_->threads(), c.while_blocked);
    release->Open();
    EXPECT_TRUE(WaitUntil([&] { return loop_->threads() == c.per_shard; }, kLongWait));
    std::this_thread::sleep_for(milliseconds(400));  // twice the retire time
    EXPECT_EQ(loop_->threads(), c.per_shard);
    // Those left serve on.
    Gate& again = NewGate();
    Opens(b, again);
    Signal(b);
    EXPECT_TRUE(again.WaitFor(kLongWait));
    loop_->Stop();
    loop_.reset();
  }
}

// Only calls count: a thread held inside an event that is no call, with
// another source of its shard waiting (the loop's watcher looking many times
// meanwhile), grows nothing; the waiting source is served once it is let go.
TEST_F(EventLoopTest, WorkOutsideACallGrowsNothing) {
  Start(1, 4);
  const uint64_t a = Source();
  const uint64_t b = Source();
  Gate& entered = NewGate();
  Gate& release = NewGate();
  Gate& served = NewGate();
  Blocks(a, entered, release, /*as_call=*/false);
  Opens(b, served);
  Signal(a);
  ASSERT_TRUE(entered.WaitFor(kLongWait));
  Signal(b);
  EXPECT_FALSE(served.WaitFor(milliseconds(100))) << "b got a thread of its own";
  EXPECT_EQ(loop_->threads(), 1u);
  release.Open();
  EXPECT_TRUE(served.WaitFor(kLongWait));
  EXPECT_EQ(loop_->threads(), 1u);
}

// The thread stopping the loop is one of its own: Stop returns there, the
// other threads are joined, and that thread ends on its own afterwards.
TEST_F(EventLoopTest, StoppingFromInsideAnEventEndsEveryThread) {
  Start(2, 8);
  const uint64_t a = Source();
  Gate& stopped = NewGate();
  handler_->On(a, [&] {
    Drain(a);
    loop_->Stop();
    stopped.Open();
  });
  Signal(a);
  ASSERT_TRUE(stopped.WaitFor(kLongWait));
  loop_.reset();
  // Every thread of the loop held the handler; the last one lets go as it ends.
  EXPECT_TRUE(WaitUntil([&] { return handler_.use_count() == 1; }, kLongWait));
}

}  // namespace
