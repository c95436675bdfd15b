#include "vorn/connection_handler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async_call.h"
#include "call_deadline.h"
#include "call_outcome_record.h"
#include "channel.h"
#include "held_stubs.h"
#include "memory_trim.h"
#include "reason_text.h"
#include "rix/rix.h"
#include "stream_pool.h"
#include "stub_limit.h"
#include "vorn/call_options.h"
#include "vorn/marshallers.h"

namespace brel::shelf::vorn {

namespace {

// Module ids are one byte on the wire and 0 is the root query's, so a
// connection can carry at most 255 modules.
constexpr size_t kMaxModules = std::numeric_limits<uint8_t>::max();

// The root stub's object id; regular stubs count up from the next one.
constexpr int32_t kRootObjectId = 0;
constexpr int32_t kFirstStubId = 1;

// Object id (4 bytes) that opens every request.
constexpr size_t kObjectIdBytes = 4;

// Stub tables shrink once they use less than an eighth of their buckets, and
// only past a few kilobytes of buckets: small tables are not worth the rehash.
constexpr size_t kShrinkRatio = 8;
constexpr size_t kMinBucketsToShrink = 1024;

// Severity and code of the runtime's own error reports, next to the module's.
constexpr int kReportSeverity = 1;
constexpr int kDispatchFailureCode = 12001;

struct StubKey {
  void* address;
  std::string interface_name;
  bool operator==(const StubKey& other) const {
    return address == other.address && interface_name == other.interface_name;
  }
};

struct StubKeyHash {
  size_t operator()(const StubKey& key) const {
    const size_t a = std::hash<void*>()(key.address);
    const size_t b = std::hash<std::string>()(key.interface_name);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

struct StubEntry {
  std::shared_ptr<IStub> stub;
  StubKey key;
  bool indexed;  // false for the root stub, which has no address index entry
};

void ReportDispatchFailure(int32_t object_id, const std::string& what) {
  const std::string message = "Receive of object " + std::to_string(object_id) + " failed: " + what;
  rix_sds_log(__FILE__, __LINE__, "brel::shelf::vorn::ConnectionHandler::Dispatch", "VORN",
              rix_sds_fatal(kReportSeverity, kDispatchFailureCode, message.c_str()));
}

// Why Dispatch answered nothing, for the transport to tell the client.
void SetReason(std::string* failure_reason, const std::string& reason) noexcept {
  if (failure_reason == nullptr) return;
  try {
    *failure_reason = reason;
  } catch (...) {
    failure_reason->clear();  // the client still learns that the call failed
  }
}

}  // namespace

// Guarded by `mutex`: everything but the atomics, which Send reads without it.
// The mutex is never held while a stub, a factory or a channel is called.
//
// Send reaches the channel without the mutex and without a reference count
// of its own: it counts itself in `sends_in_flight`, then reads
// `live_channel`. A channel that is detached (closed, or replaced) leaves
// `live_channel` and waits in `retired`, still owned, until no Send is in
// flight; whoever sees that last (the detaching thread or the Send that
// leaves last) lets it go. A Send counted after a channel was detached can
// only read its successor, so a retired channel is never reached again.
struct ConnectionHandler::Tables {
  mutable std::mutex mutex;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> call_timeout_ms{0};  // SetCallTimeout; 0: none
  std::shared_ptr<LoopCore> loop;            // SetLoop; guarded by mutex
  std::atomic<Channel*> live_channel{nullptr};  // channel_, for Send
  std::atomic<size_t> sends_in_flight{0};
  std::atomic<bool> retired_pending{false};
  std::vector<std::shared_ptr<Channel>> retired;
  std::unordered_map<int32_t, StubEntry> stubs;
  std::unordered_map<StubKey, int32_t, StubKeyHash> index;
  std::unordered_map<int32_t, std::weak_ptr<IProxy>> proxies;
  int32_t next_stub_id = kFirstStubId;
  size_t max_stubs = ConnectionHandler::kDefaultMaxStubs;
  size_t stubs_being_made = 0;  // ids handed to a factory that has not returned yet
  std::shared_ptr<const RootRouting> routing;  // copied out before it is called
  // Roots beyond the first (held under object id 0 in `stubs`), by index.
  std::map<int, std::shared_ptr<IStub>> extra_roots;
  // Roots made once: a root dropped later (a release call) is not made again.
  std::set<int> made_roots;

  // Caller holds `mutex`. Takes the entry out of both tables; the stub itself
  // is handed back so that its destructor runs after the lock is released.
  std::shared_ptr<IStub> EraseLocked(std::unordered_map<int32_t, StubEntry>::iterator it) {
    std::shared_ptr<IStub> stub = std::move(it->second.stub);
    if (it->second.indexed) index.erase(it->second.key);
    stubs.erase(it);
    HeldStubCounter().fetch_sub(1, std::memory_order_relaxed);
    ShrinkLocked();
    return stub;
  }

  // A client that held many objects and let them go would leave bucket arrays
  // sized for all of them until it disconnects. Waiting until the table is
  // far emptier than its buckets keeps rehashes rare (amortised O(1) per
  // erase). Best effort: a failed rehash leaves the table as it was.
  void ShrinkLocked() noexcept {
    if (stubs.bucket_count() <= kMinBucketsToShrink ||
        stubs.size() * kShrinkRatio >= stubs.bucket_count()) {
      return;
    }
    try {
      stubs.rehash(0);
      index.rehash(0);
    } catch (...) {
    }
    // Many stubs have gone since the table was this large.
    RequestMemoryTrim();
  }

  // Caller holds `mutex`. Whether one more stub would go past the limit.
  bool FullLocked() const { return index.size() + stubs_being_made >= max_stubs; }

  void StoreLocked(int32_t id, std::shared_ptr<IStub> stub, StubKey key, bool indexed) {
    if (indexed) index[key] = id;
    stubs[id] = StubEntry{std::move(stub), std::move(key), indexed};
    HeldStubCounter().fetch_add(1, std::memory_order_relaxed);
  }

  // Caller holds `mutex`. `channel` (just detached) becomes unreachable for
  // later Sends, which reach `successor` instead (in one store: a Send during
  // a replacement finds one or the other, never none); it goes once the Sends
  // that may still use it are over.
  void RetireLocked(std::shared_ptr<Channel> channel, Channel* successor) {
    live_channel.store(successor);
    if (!channel) return;
    retired.push_back(std::move(channel));
    retired_pending.store(true);
  }

  // Lets the retired channels go if no Send is in flight. The check is made
  // under `mutex`, after the channels left `live_channel`: a Send counted
  // after it cannot have read them.
  void ReapRetired() noexcept {
    std::vector<std::shared_ptr<Channel>> dead;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (sends_in_flight.load() != 0) return;
      dead.swap(retired);
      retired_pending.store(false);
    }
    // Channel destructors run here, outside the lock.
  }

  // Send's exit: the last one out after a channel was retired reaps it.
  void LeaveSend() noexcept {
    if (sends_in_flight.fetch_sub(1) == 1 && retired_pending.load()) ReapRetired();
  }

  // Runs `use` on the live channel, counted as a send before the channel is
  // read so that it stays until `use` returns; false when there is none (the
  // connection closed, or no transport yet).
  template <typename Use>
  bool WithLiveChannel(Use&& use) {
    sends_in_flight.fetch_add(1);
    Channel* const channel = closed.load() ? nullptr : live_channel.load();
    if (channel != nullptr) use(*channel);
    LeaveSend();
    return channel != nullptr;
  }
};

ConnectionHandler::ConnectionHandler(Role role, std::vector<std::string> modules)
    : role_(role), modules_(std::move(modules)), tables_(std::make_unique<Tables>()) {
  if (modules_.size() > kMaxModules) {
    throw std::invalid_argument("vorn: a connection carries at most 255 modules, not " +
                                std::to_string(modules_.size()));
  }
}

ConnectionHandler::~ConnectionHandler() {
  // A client end going away must take the server end's stubs with it.
  ConnectionHandler::Close();
}

std::shared_ptr<ByteStream> ConnectionHandler::Allocate(int size) {
  if (size < 0) {
    throw std::invalid_argument("vorn: cannot allocate a stream of " + std::to_string(size) +
                                " bytes");
  }
  return stream_pool::Take(static_cast<size_t>(size));
}

std::shared_ptr<ByteStream> ConnectionHandler::Send(std::shared_ptr<ByteStream> request,
                                                    bool wait_for_reply) {
  // Filled in by the channel on a failure; kept as the thread's last outcome
  // once the call is over. Empty, it costs no allocation.
  CallOutcome outcome;
  std::shared_ptr<ByteStream> reply;
  Tables& tables = *tables_;
  if (!request) {
    RecordFailure(outcome, CallStatus::kNotSent, "there was no request to send");
  } else if (tables.closed.load(std::memory_order_acquire)) {
    // Not counted: calls that only fail must not hold off the closed
    // channel's going.
    RecordFailure(outcome, CallStatus::kConnectionLost, "the connection is closed");
  } else {
    const bool sent = tables.WithLiveChannel([&](Channel& channel) {
      const CallDeadline deadline = DeadlineOfCall(
          std::chrono::milliseconds(tables.call_timeout_ms.load(std::memory_order_relaxed)));
      reply = channel.Call(std::move(request), deadline, &outcome);
      if (!reply && outcome.ok()) {
        RecordFailure(outcome, CallStatus::kConnectionLost, "the transport brought no answer");
      }
    });
    if (!sent) {
      RecordFailure(outcome, CallStatus::kConnectionLost,
                    tables.closed.load(std::memory_order_relaxed)
                        ? "the connection is closed"
                        : "the connection has no transport");
    }
  }
  PublishCallOutcome(outcome);
  // A caller that does not wait gets no reply; the call was still delivered.
  return wait_for_reply ? reply : nullptr;
}

void ConnectionHandler::SetLoop(std::shared_ptr<LoopCore> loop) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    if (tables_->closed.load(std::memory_order_relaxed)) return;
    tables_->loop = loop;
    channel = channel_;
  }
  if (channel) channel->AttachLoop(loop);
}

std::shared_ptr<LoopCore> ConnectionHandler::Loop() const {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  return tables_->loop;
}

void ConnectionHandler::StartAsync(const std::shared_ptr<AsyncCall>& call,
                                   std::shared_ptr<ByteStream> request) {
  CallOutcome outcome;
  Tables& tables = *tables_;
  if (!request) {
    RecordFailure(outcome, CallStatus::kNotSent, "there was no request to send");
  } else if (tables.closed.load(std::memory_order_acquire)) {
    RecordFailure(outcome, CallStatus::kConnectionLost, "the connection is closed");
  } else {
    if (tables.WithLiveChannel(
            [&](Channel& channel) { channel.Start(call, std::move(request)); })) {
      return;
    }
    RecordFailure(outcome, CallStatus::kConnectionLost, "the connection has no transport");
  }
  call->Complete(nullptr, outcome);
}

void ConnectionHandler::ForgetAsync(const AsyncCall& call) {
  tables_->WithLiveChannel([&](Channel& channel) { channel.Forget(call); });
}

void ConnectionHandler::RecordCallOutcome(CallStatus status, const std::string& reason,
                                          uint32_t frame_limit) noexcept {
  CallOutcome outcome;
  if (status != CallStatus::kOk) {
    try {
      RecordFailure(outcome, status, PrintableReason(reason), frame_limit);
    } catch (...) {
      RecordFailure(outcome, status, std::string(), frame_limit);
    }
  }
  PublishCallOutcome(outcome);
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
  stream_pool::Give(std::move(stream));
}

uint8_t ConnectionHandler::GetModuleId(std::string module_name) {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i] == module_name) return static_cast<uint8_t>(i + 1);
  }
  throw std::out_of_range("vorn: module \"" + module_name + "\" is not carried by this connection");
}

bool ConnectionHandler::IsServer() const { return role_ == Role::kServer; }

std::shared_ptr<IStub> ConnectionHandler::GetStub(int id) {
  if (id < 0) return nullptr;
  std::lock_guard<std::mutex> lock(tables_->mutex);
  auto it = tables_->stubs.find(id);
  return it != tables_->stubs.end() ? it->second.stub : nullptr;
}

std::shared_ptr<IStub> ConnectionHandler::GetOrCreateStub(void* address, std::string interface_name,
                                                          StubFactory factory) {
  StubKey key{address, std::move(interface_name)};
  int32_t id;
  {
    std::unique_lock<std::mutex> lock(tables_->mutex);
    auto found = tables_->index.find(key);
    if (found != tables_->index.end()) {
      std::shared_ptr<IStub> stub = tables_->stubs.at(found->second).stub;
      lock.unlock();
      stub->IncreaseReferenceCount();  // the reference crosses once more
      return stub;
    }
    if (tables_->FullLocked()) throw std::runtime_error(StubLimitReason(tables_->max_stubs));
    if (tables_->next_stub_id == std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error("vorn: object ids of this connection are exhausted");
    }
    id = tables_->next_stub_id++;
    // Counted against the limit while the factory runs, so that two threads
    // publishing at once cannot both take the last place.
    ++tables_->stubs_being_made;
  }

  std::shared_ptr<IStub> stub;
  try {
    stub = factory ? factory(address, id, weak_from_this().lock()) : nullptr;
  } catch (...) {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    --tables_->stubs_being_made;
    throw;
  }
  if (!stub) {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    --tables_->stubs_being_made;
    return nullptr;  // the id stays unused
  }

  std::shared_ptr<IStub> existing;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    --tables_->stubs_being_made;
    auto found = tables_->index.find(key);
    if (found != tables_->index.end()) {
      // Another thread published this object while our factory ran: theirs
      // wins, ours is dropped unseen (after the lock), and the crossing counts.
      existing = tables_->stubs.at(found->second).stub;
    } else if (!tables_->closed.load(std::memory_order_relaxed)) {
      tables_->StoreLocked(id, stub, std::move(key), /*indexed=*/true);
    }
    // Closed: the stub serves this one reply and is not held, so it cannot
    // keep the connection alive through a table nobody will clear again.
  }
  if (existing) {
    existing->IncreaseReferenceCount();
    return existing;
  }
  return stub;
}

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(int id, ProxyFactory factory) {
  if (id < 0) return nullptr;
  {
    std::unique_lock<std::mutex> lock(tables_->mutex);
    auto found = tables_->proxies.find(id);
    if (found != tables_->proxies.end()) {
      if (std::shared_ptr<IProxy> proxy = found->second.lock()) {
        lock.unlock();
        proxy->IncreaseReferenceCount();
        return proxy;
      }
    }
  }

  std::shared_ptr<IProxy> proxy = factory ? factory(id, weak_from_this().lock()) : nullptr;
  if (!proxy) return nullptr;
  // Nobody else has the proxy yet, so this plain write races with no reader.
  proxy->connection_ = weak_from_this();

  std::shared_ptr<IProxy> existing;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    auto found = tables_->proxies.find(id);
    if (found != tables_->proxies.end()) existing = found->second.lock();
    if (!existing && !tables_->closed.load(std::memory_order_relaxed)) {
      tables_->proxies[id] = proxy;
    }
  }
  if (existing) {
    // Lost a race with another thread decoding the same id. Ours is dropped
    // and its release call gives back the one count it holds for this
    // crossing, so the winner's count is left alone.
    return existing;
  }
  return proxy;
}

void ConnectionHandler::RemoveProxy(int id) {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  auto found = tables_->proxies.find(id);
  if (found != tables_->proxies.end() && found->second.expired()) tables_->proxies.erase(found);
}

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int amount,
                                                   std::string) {
  if (!stub) return;
  if (stub->DecreaseReferenceCount(amount) > 0) return;
  std::shared_ptr<IStub> dropped;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    auto it = tables_->stubs.find(stub->GetObjectId());
    // Only this very stub: an id may already name nothing (closed) or, if a
    // stub reported a wrong id, someone else.
    if (it != tables_->stubs.end() && it->second.stub == stub) dropped = tables_->EraseLocked(it);
  }
  // `dropped` and `stub` go out of scope here, outside the lock.
}

std::shared_ptr<ByteStream> ConnectionHandler::Dispatch(std::shared_ptr<ByteStream> request,
                                                        std::string* failure_reason) {
  return DispatchHeld(weak_from_this().lock(), std::move(request), failure_reason);
}

std::shared_ptr<ByteStream> ConnectionHandler::DispatchHeld(
    std::shared_ptr<ConnectionHandler> self, std::shared_ptr<ByteStream> request,
    std::string* failure_reason) {
  if (!request || request->remaining() < kObjectIdBytes) {
    SetReason(failure_reason, "the request is shorter than an object id");
    return nullptr;
  }
  if (tables_->closed.load(std::memory_order_acquire)) {
    SetReason(failure_reason, "the connection is closed");
    return nullptr;
  }
  int32_t id = -1;
  try {
    id = IntMarshaller::Read(*request);
    // Held for the whole call: the release branch may drop it from the table.
    std::shared_ptr<IStub> stub;
    if (id == kRootObjectId) {
      // The module id of the call header says which root, where there are several.
      const uint8_t module_id = request->remaining() > 0 ? request->data()[request->position()] : 0;
      bool routed = true;
      stub = RootStubFor(module_id, self, &routed);
      if (!routed) {
        SetReason(failure_reason, "no module with id " + std::to_string(module_id) +
                                      " is served on this connection");
        return nullptr;
      }
    } else {
      stub = GetStub(id);
    }
    if (!stub) {
      SetReason(failure_reason, id == kRootObjectId
                                    ? "no root object is served here (its component was withdrawn)"
                                    : "no object with id " + std::to_string(id) +
                                          " on this connection");
      return nullptr;
    }
    std::shared_ptr<ByteStream> reply = stub->Receive(std::move(request), std::move(self));
    if (!reply) SetReason(failure_reason, "object " + std::to_string(id) + " gave no answer");
    return reply;
  } catch (const std::exception& e) {
    // The text may carry what a client sent (a key that did not parse): it
    // leaves here printable and bounded, for the log line and the client alike.
    const char* what = e.what();
    std::string reason = what != nullptr && *what != '\0'
                             ? PrintableReason(what, std::char_traits<char>::length(what))
                             : std::string("the implementation threw an exception without a message");
    ReportDispatchFailure(id, reason);
    SetReason(failure_reason, reason);
  } catch (...) {
    const std::string reason = "the implementation threw something that is not a std::exception";
    ReportDispatchFailure(id, reason);
    SetReason(failure_reason, reason);
  }
  return nullptr;
}

void ConnectionHandler::Close() {
  if (tables_->closed.exchange(true, std::memory_order_acq_rel)) return;
  // Swapped out rather than cleared, so that their buckets go too: a closed
  // end may live on a while (a parked call holds it).
  std::unordered_map<int32_t, StubEntry> stubs;
  std::unordered_map<StubKey, int32_t, StubKeyHash> index;
  std::unordered_map<int32_t, std::weak_ptr<IProxy>> proxies;
  std::map<int, std::shared_ptr<IStub>> extra_roots;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<const RootRouting> routing;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    stubs.swap(tables_->stubs);
    index.swap(tables_->index);
    proxies.swap(tables_->proxies);
    extra_roots.swap(tables_->extra_roots);
    channel = channel_;
    tables_->RetireLocked(std::move(channel_), nullptr);
    routing = std::move(tables_->routing);
  }
  HeldStubCounter().fetch_sub(stubs.size() + extra_roots.size(), std::memory_order_relaxed);
  if (channel) {
    channel->Close();
    channel.reset();
    tables_->ReapRetired();
  }
  const bool held_many = stubs.size() >= kTrimAfterStubs;
  // Stub destructors (and whatever the implementations behind them do) run
  // here, outside the lock; they may call back into this closed connection.
  stubs.clear();
  extra_roots.clear();
  // All of it gone before the trim: a live node left on a page keeps the
  // whole page.
  index.clear();
  proxies.clear();
  if (held_many) RequestMemoryTrim();
}

bool ConnectionHandler::IsClosed() const { return tables_->closed.load(std::memory_order_acquire); }

bool ConnectionHandler::IsAlive() {
  if (tables_->closed.load(std::memory_order_acquire)) return false;
  if (role_ == Role::kServer) return true;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    channel = channel_;
  }
  return channel && channel->IsAlive();
}

void ConnectionHandler::SetCallTimeout(std::chrono::milliseconds timeout) {
  const int64_t ms = timeout.count() > 0 ? std::min(timeout, kMaxCallTimeout).count() : 0;
  tables_->call_timeout_ms.store(ms, std::memory_order_relaxed);
}

std::chrono::milliseconds ConnectionHandler::CallTimeout() const {
  return std::chrono::milliseconds(tables_->call_timeout_ms.load(std::memory_order_relaxed));
}

void ConnectionHandler::SetMaxStubs(size_t limit) {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  tables_->max_stubs = std::max<size_t>(limit, 1);
}

size_t ConnectionHandler::MaxStubs() const {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  return tables_->max_stubs;
}

size_t ConnectionHandler::StubCountForTesting() const {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  return tables_->stubs.size() + tables_->extra_roots.size();
}

size_t ConnectionHandler::ProxyCountForTesting() const {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  size_t live = 0;
  for (const auto& entry : tables_->proxies) live += entry.second.expired() ? 0 : 1;
  return live;
}

void ConnectionHandler::AttachChannel(std::shared_ptr<Channel> channel) {
  std::shared_ptr<Channel> previous;
  std::shared_ptr<Channel> attached;
  std::shared_ptr<LoopCore> loop;
  bool retired = false;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    if (!tables_->closed.load(std::memory_order_relaxed)) {
      previous = std::exchange(channel_, std::move(channel));
      tables_->RetireLocked(previous, channel_.get());
      retired = previous != nullptr;
      attached = channel_;
      loop = tables_->loop;
    } else {
      previous = std::move(channel);  // closed already: the channel goes at once
    }
  }
  if (attached && loop) attached->AttachLoop(loop);
  if (previous) previous->Close();
  previous.reset();
  if (retired) tables_->ReapRetired();
}

void ConnectionHandler::SetRootStubMaker(RootStubMaker maker) {
  RootRouting routing;
  routing.route = [](uint8_t) { return 0; };
  if (maker) {
    routing.make = [maker = std::move(maker)](int, std::shared_ptr<ConnectionHandler> connection) {
      return maker(std::move(connection));
    };
  }
  SetRootRouting(std::move(routing));
}

void ConnectionHandler::SetRootRouting(RootRouting routing) {
  auto shared = std::make_shared<const RootRouting>(std::move(routing));
  std::lock_guard<std::mutex> lock(tables_->mutex);
  if (!tables_->closed.load(std::memory_order_relaxed)) tables_->routing = std::move(shared);
}

std::shared_ptr<IStub> ConnectionHandler::RootStubFor(uint8_t module_id,
                                                      const std::shared_ptr<ConnectionHandler>& self,
                                                      bool* routed) {
  std::shared_ptr<const RootRouting> routing;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    routing = tables_->routing;
  }
  if (!routing || !routing->route) return nullptr;
  const int index = routing->route(module_id);
  if (index < 0) {
    *routed = false;
    return nullptr;
  }
  auto held = [this, index]() -> std::shared_ptr<IStub> {
    if (index == 0) {
      auto it = tables_->stubs.find(kRootObjectId);
      return it != tables_->stubs.end() ? it->second.stub : nullptr;
    }
    auto it = tables_->extra_roots.find(index);
    return it != tables_->extra_roots.end() ? it->second : nullptr;
  };
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    if (std::shared_ptr<IStub> stub = held()) return stub;
    if (tables_->made_roots.count(index) != 0) return nullptr;
  }
  if (!routing->make) return nullptr;
  std::shared_ptr<IStub> stub = routing->make(index, self);
  if (!stub) return nullptr;
  std::lock_guard<std::mutex> lock(tables_->mutex);
  if (tables_->closed.load(std::memory_order_relaxed)) return stub;  // serves this call only
  if (tables_->made_roots.count(index) != 0) {
    // Another thread made it meanwhile: theirs is the connection's.
    if (std::shared_ptr<IStub> theirs = held()) return theirs;
    return stub;
  }
  tables_->made_roots.insert(index);
  if (index == 0) {
    tables_->StoreLocked(kRootObjectId, stub, StubKey{nullptr, std::string()}, /*indexed=*/false);
  } else {
    tables_->extra_roots[index] = stub;
    HeldStubCounter().fetch_add(1, std::memory_order_relaxed);
  }
  return stub;
}

}  // namespace brel::shelf::vorn
