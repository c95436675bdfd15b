#include "loop_core.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "async_call.h"
#include "rix/rix.h"

namespace brel::shelf::vorn {

namespace {

// Events taken from the epoll set in one pass; more wait for the next.
constexpr int kEventsPerPass = 64;
// Passes in a row while a source says it has work before it sleeps: a peer
// that keeps answering must not keep the loop from its other work for good.
constexpr int kMostIdleRounds = 8;

std::runtime_error SystemError(const char* what) {
  return std::runtime_error(std::string("vorn: cannot make a call loop: ") + what + ": " +
                            std::strerror(errno));
}

int64_t SinceEpochNs(CallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool Earlier(const std::shared_ptr<AsyncCall>& a, const std::shared_ptr<AsyncCall>& b) {
  return a->deadline().at < b->deadline().at;
}

}  // namespace

LoopCore::LoopCore(CallLoop::Threads threads) : threads_(threads) {}

std::shared_ptr<LoopCore> LoopCore::Create(CallLoop::Threads threads) {
  std::shared_ptr<LoopCore> core(new LoopCore(threads));
  core->epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!core->epoll_.valid()) throw SystemError("epoll_create1");
  core->nudge_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->nudge_.valid()) throw SystemError("eventfd");
  core->timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!core->timer_.valid()) throw SystemError("timerfd_create");
  for (auto [fd, token] : {std::pair<int, uint64_t>{core->nudge_.get(), kNudgeToken},
                           std::pair<int, uint64_t>{core->timer_.get(), kTimerToken}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (::epoll_ctl(core->epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) throw SystemError("epoll_ctl");
  }
  if (threads == CallLoop::Threads::kOne) {
    // The thread holds the core until it ends: the CallLoop's end stops it
    // (and joins it, unless it ends from inside a completion).
    try {
      core->thread_ = std::thread([core] {
        pthread_setname_np(pthread_self(), "vorn-calls");
        core->RunThread();
      });
    } catch (const std::system_error& e) {
      throw std::runtime_error(std::string("vorn: cannot start a call loop's thread: ") + e.what());
    }
    core->thread_id_ = core->thread_.get_id();
  }
  return core;
}

const std::shared_ptr<LoopCore>& LoopCore::Background() {
  // Never destroyed: calls made by static destructors at exit still find it.
  static const auto* background =
      new std::shared_ptr<LoopCore>(Create(CallLoop::Threads::kOne));
  return *background;
}

LoopCore::~LoopCore() { Stop(); }

void LoopCore::Stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  Poke();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();  // stopped from inside a completion: it ends when that returns
    } else {
      thread_.join();
    }
  }
  std::vector<std::shared_ptr<AsyncCall>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.assign(ready_.begin(), ready_.end());
    ready_.clear();
    for (auto& call : heap_) {
      call->heap_index = AsyncCall::kNotInHeap;
      dropped.push_back(std::move(call));
    }
    heap_.clear();
  }
  for (auto& call : dropped) call->Abandon();
}

uint64_t LoopCore::AddSource(std::weak_ptr<LoopSource> source, const std::vector<int>& fds,
                             uint32_t events) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = next_token_++;
  sources_[token] = std::move(source);
  for (int fd : fds) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  return token;
}

void LoopCore::ModifySource(uint64_t token, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void LoopCore::RemoveSource(uint64_t token, const std::vector<int>& fds) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : fds) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  sources_.erase(token);
}

void LoopCore::Poke() {
  const uint64_t one = 1;
  // Our own eventfd, nonblocking: a full counter has poked already.
  [[maybe_unused]] const ssize_t n = ::write(nudge_.get(), &one, sizeof one);
}

void LoopCore::HeapUp(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Earlier(heap_[i], heap_[parent])) break;
    std::swap(heap_[i], heap_[parent]);
    heap_[i]->heap_index = i;
    heap_[parent]->heap_index = parent;
    i = parent;
  }
}

void LoopCore::HeapDown(size_t i) {
  for (;;) {
    size_t least = i;
    for (size_t child : {2 * i + 1, 2 * i + 2}) {
      if (child < heap_.size() && Earlier(heap_[child], heap_[least])) least = child;
    }
    if (least == i) return;
    std::swap(heap_[i], heap_[least]);
    heap_[i]->heap_index = i;
    heap_[least]->heap_index = least;
    i = least;
  }
}

void LoopCore::HeapErase(size_t i) {
  heap_[i]->heap_index = AsyncCall::kNotInHeap;
  if (i + 1 != heap_.size()) {
    heap_[i] = std::move(heap_.back());
    heap_[i]->heap_index = i;
    heap_.pop_back();
    HeapUp(i);
    HeapDown(heap_[i]->heap_index);
  } else {
    heap_.pop_back();
  }
}

void LoopCore::ArmTimer() {
  const int64_t at = heap_.empty() ? 0 : SinceEpochNs(heap_.front()->deadline().at);
  if (at == armed_at_ns_) return;
  armed_at_ns_ = at;
  itimerspec when{};
  if (at != 0) {
    // A deadline in the past still has to fire: 1 ns after the epoch is.
    const int64_t fire = std::max<int64_t>(at, 1);
    when.it_value.tv_sec = static_cast<time_t>(fire / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(fire % 1000000000);
  }
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void LoopCore::AddDeadline(const std::shared_ptr<AsyncCall>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped()) return;
  call->heap_index = heap_.size();
  heap_.push_back(call);
  HeapUp(heap_.size() - 1);
  // Arming is the dispatcher's, except when the new deadline comes first.
  if (call->heap_index == 0) ArmTimer();
}

void LoopCore::RemoveDeadline(AsyncCall* call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (call->heap_index == AsyncCall::kNotInHeap || call->heap_index >= heap_.size() ||
      heap_[call->heap_index].get() != call) {
    return;
  }
  HeapErase(call->heap_index);
}

void LoopCore::Ready(std::shared_ptr<AsyncCall> call) {
  bool nudge = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped()) {
      // The dispatcher looks at the queue before it sleeps: it needs no nudge.
      nudge = ready_.empty() && dispatcher_ != std::this_thread::get_id();
      ready_.push_back(std::move(call));
      call = nullptr;
    }
  }
  if (call) {
    call->Abandon();
    return;
  }
  if (nudge) Poke();
}

bool LoopCore::TakeRole(bool from_wait) {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped()) return false;
  if (dispatcher_ == me) {
    ++depth_;  // from inside one of our completions
    return true;
  }
  // The loop's own thread dispatches for a loop of its own; a Wait elsewhere
  // waits for it.
  if (threads_ == CallLoop::Threads::kOne && me != thread_id_) return false;
  (void)from_wait;
  if (depth_ != 0) return false;
  dispatcher_ = me;
  depth_ = 1;
  return true;
}

void LoopCore::LeaveRole() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--depth_ == 0) dispatcher_ = std::thread::id();
}

bool LoopCore::InCompletion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_ != 0 && dispatcher_ == std::this_thread::get_id();
}

size_t LoopCore::Dispatch() {
  if (!TakeRole(false)) return 0;
  const size_t ran = Pass(0);
  LeaveRole();
  return ran;
}

bool LoopCore::DispatchWhileWaiting(std::chrono::milliseconds timeout) {
  if (!TakeRole(true)) return false;
  Pass(static_cast<int>(std::min<int64_t>(timeout.count(), 1000)));
  LeaveRole();
  return true;
}

size_t LoopCore::Pass(int timeout_ms) {
  size_t ran = 0;
  for (int round = 0; round < kMostIdleRounds && !stopped(); ++round) {
    epoll_event events[kEventsPerPass];
    int n = ::epoll_wait(epoll_.get(), events, kEventsPerPass, round == 0 ? timeout_ms : 0);
    if (n < 0) n = 0;  // EINTR: the rest of the pass is done anyway
    bool poked = false;
    std::map<uint64_t, uint32_t> touched;
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      if (token == kNudgeToken) {
        uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(nudge_.get(), &count, sizeof count);
        poked = true;
      } else if (token == kTimerToken) {
        uint64_t ticks;
        [[maybe_unused]] const ssize_t r = ::read(timer_.get(), &ticks, sizeof ticks);
      } else {
        touched[token] |= events[i].events;
      }
    }
    // Every source is pumped when poked (a reader elsewhere left bytes, a
    // call was made), else those whose descriptors had events. A source
    // always looks at its shared region, which has no event of its own while
    // its peer sees us awake.
    std::vector<std::pair<std::shared_ptr<LoopSource>, uint32_t>> pumped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = sources_.begin(); it != sources_.end();) {
        std::shared_ptr<LoopSource> source = it->second.lock();
        if (!source) {
          it = sources_.erase(it);
          continue;
        }
        const auto found = touched.find(it->first);
        const uint32_t ev = (found != touched.end() ? found->second : 0u) | (poked ? LoopSource::kPoked : 0u);
        pumped.emplace_back(std::move(source), ev);
        ++it;
      }
    }
    for (auto& [source, ev] : pumped) source->Pump(ev);

    // Deadlines that passed end their calls (as timed out, queued below).
    std::vector<std::shared_ptr<AsyncCall>> expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = CallClock::now();
      while (!heap_.empty() && heap_.front()->deadline().at <= now) {
        expired.push_back(heap_.front());
        HeapErase(0);
      }
    }
    for (auto& call : expired) call->Expire();

    // Completions, one at a time: each may make calls, cancel others or end
    // the loop.
    for (;;) {
      std::shared_ptr<AsyncCall> call;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped() || ready_.empty()) break;
        call = std::move(ready_.front());
        ready_.pop_front();
      }
      call->Run();
      ++ran;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ArmTimer();
      if (!ready_.empty()) continue;
    }
    // Asleep from here on as far as the sources' peers know; a source that
    // found work meanwhile gets another round.
    bool more = false;
    for (auto& [source, ev] : pumped) more = source->Idle() || more;
    if (!more) break;
  }
  return ran;
}

void LoopCore::RunThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatcher_ = std::this_thread::get_id();
    depth_ = 1;
  }
  while (!stopped()) {
    // Spinning first (a source's peer that answers within it costs no
    // system call on either side), then sleeping in the epoll set.
    bool spun = false;
    {
      std::vector<std::shared_ptr<LoopSource>> sources;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [token, weak] : sources_) {
          if (auto source = weak.lock()) sources.push_back(std::move(source));
        }
      }
      for (auto& source : sources) spun = source->Spin() || spun;
    }
    Pass(spun ? 0 : -1);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dispatcher_ = std::thread::id();
  depth_ = 0;
}

CallLoop::CallLoop(std::shared_ptr<LoopCore> core) : core_(std::move(core)) {}

std::shared_ptr<CallLoop> CallLoop::Create(Threads threads) {
  return std::make_shared<CallLoop>(LoopCore::Create(threads));
}

CallLoop::~CallLoop() { core_->Stop(); }

CallLoop::Threads CallLoop::threads() const { return core_->threads(); }

int CallLoop::descriptor() const { return core_->descriptor(); }

size_t CallLoop::Dispatch() { return core_->Dispatch(); }

bool CallLoop::InCompletion() const { return core_->InCompletion(); }

void CallLoop::Attach(const std::shared_ptr<ConnectionHandler>& connection) {
  if (connection) connection->SetLoop(core_);
}

PendingCall CallLoop::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto call = std::make_shared<AsyncCall>(
      core_,
      [fn = std::move(fn)](std::shared_ptr<ByteStream>, const CallOutcome&) {
        if (fn) fn();
      },
      CallDeadline::After(delay, CallDeadline::Source::kCall));
  core_->AddDeadline(call);
  return PendingCall(std::move(call));
}

}  // namespace brel::shelf::vorn
