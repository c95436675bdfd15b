#include "zeb/zebx_watch.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "identity/identity.h"
#include "rix/rix.h"
#include "vorn/binding.h"
#include "vorn/server_info.h"

namespace brel::iface::zebx {

namespace vorn = brel::shelf::vorn;

namespace {

// What a watch asks the server to hold a call for, short of the call timeout
// so that the answer comes first: a fifth of it, at most 5 s, is left over.
constexpr std::chrono::milliseconds kMostHoldMargin{5000};

std::chrono::milliseconds DefaultHold() {
  const std::chrono::milliseconds timeout = vorn::CallTimeoutInForce();
  return timeout - std::min(timeout / 5, kMostHoldMargin);
}

uint32_t HoldMillis(std::chrono::milliseconds hold) {
  if (hold.count() <= 0) hold = DefaultHold();
  return static_cast<uint32_t>(std::min<int64_t>(hold.count(), UINT32_MAX));
}

// One line through the diagnostics library, which hands it to the
// application's handler (rix_set_handler) or writes it to stderr.
// `line` is the caller's.
void LogError(int line, const char* function, const std::string& message) {
  rix_log(RIX_LEVEL_ERROR, identity::kComponent, __FILE__, line, function, message.c_str());
}

// The connection under a proxy, to close it when the watch stops.
vorn::ConnectionPtr ConnectionOf(const std::shared_ptr<IDomain>& domain) {
  const auto* proxy = dynamic_cast<const vorn::ProxyBase*>(domain.get());
  return proxy != nullptr ? proxy->connection() : nullptr;
}

struct Opened {
  std::shared_ptr<IDomain> domain;
  RevisionMark current;  // the server's revision when it was opened
};

Result<Opened> Open(Service service, const std::string& name, bool want_revision) {
  Result<Session> session = Connect(service);
  if (!session) return vorn::Failed{session.outcome()};
  if (!session->extended) return vorn::Refuse(session->unavailable);
  Opened opened;
  Result<std::shared_ptr<IDomain>> domain = session->extended->openDomain(name);
  if (!domain) return vorn::Failed{domain.outcome()};
  opened.domain = std::move(*domain);
  if (want_revision) {
    // The domain's own: a domain the server keeps elsewhere (a fleet's) has
    // revisions of another history than the server's store. A server with
    // one home only need not tell it: its store's revision is the domain's.
    Result<RevisionMark> revision = session->level().Offers(kHomes)
                                        ? opened.domain->revision()
                                        : session->extended->revision();
    if (!revision) return vorn::Failed{revision.outcome()};
    opened.current = *revision;
  }
  return opened;
}

}  // namespace

struct Watch::State {
  Options options;
  Service service = Service::kUser;
  Callback callback;
  uint32_t hold_ms = 0;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;             // guarded by mutex
  vorn::ConnectionPtr connection;    // guarded by mutex: closed to stop
  RevisionMark reached;              // guarded by mutex
  std::thread::id thread_id;         // guarded by mutex

  // The watch's thread only.
  std::shared_ptr<IDomain> domain;
  bool interrupted = false;
  std::chrono::milliseconds backoff{0};

  bool Stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }
  RevisionMark Reached() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reached;
  }
  void Reach(const RevisionMark& mark) {
    std::lock_guard<std::mutex> lock(mutex);
    reached = mark;
  }
  // Keeps the connection to close on stop; false (and the domain dropped)
  // when stopping already.
  bool Adopt(std::shared_ptr<IDomain> opened) {
    vorn::ConnectionPtr c = ConnectionOf(opened);
    std::unique_lock<std::mutex> lock(mutex);
    if (stopping) {
      lock.unlock();
      if (c) c->Close();
      return false;
    }
    connection = std::move(c);
    domain = std::move(opened);
    return true;
  }
  void Drop() {
    vorn::ConnectionPtr c;
    {
      std::lock_guard<std::mutex> lock(mutex);
      c = std::move(connection);
    }
    domain.reset();
    if (c) c->Close();
  }

  void Deliver(const WatchEvent& event) {
    if (Stopping()) return;
    try {
      callback(event);
    } catch (const std::exception& e) {
      // The watch goes on; what its callback throws is the callback's, and
      // the application hears of it through its report handler.
      LogError(__LINE__, "brel::iface::zebx::Watch",
               "the watch's callback threw (" + std::string(e.what()) +
                   "); the watch goes on with the next event");
    } catch (...) {
      LogError(__LINE__, "brel::iface::zebx::Watch",
               "the watch's callback threw; the watch goes on with the next event");
    }
  }

  void Interrupted(const std::string& reason) {
    Drop();
    if (!interrupted) {
      interrupted = true;
      WatchEvent event;
      event.kind = WatchEvent::Kind::kInterrupted;
      event.reason = reason;
      Deliver(event);
    }
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, backoff, [this] { return stopping; });
    backoff = std::min(backoff * 2, options.max_backoff);
  }

  // A resync: the settings the filter selects now, then on from their revision.
  bool Resync() {
    const std::vector<std::string> keys =
        options.filter.kind == WatchFilter::Kind::kKeys ? options.filter.keys
                                                        : std::vector<std::string>();
    Result<Snapshot> snapshot = domain->read(keys);
    if (!snapshot) {
      Interrupted("re-reading the settings failed: " + snapshot.error());
      return false;
    }
    WatchEvent event;
    event.kind = WatchEvent::Kind::kResync;
    event.revision = snapshot->mark.revision;
    for (Entry& entry : snapshot->entries) {
      if (options.filter.Matches(entry.key)) event.entries.push_back(std::move(entry));
    }
    Deliver(event);
    Reach(snapshot->mark);
    return true;
  }

  void Take(const WatchBatch& batch) {
    switch (batch.kind) {
      case WatchBatch::Kind::kChanges:
        for (const Change& change : batch.changes) {
          WatchEvent event;
          event.kind = change.kind == Change::Kind::kSet ? WatchEvent::Kind::kSet
                                                         : WatchEvent::Kind::kRemoved;
          event.key = change.key;
          event.value = change.value;
          event.revision = change.revision;
          Deliver(event);
        }
        Reach(batch.reached);
        break;
      case WatchBatch::Kind::kNothingNew:
        Reach(batch.reached);
        break;
      case WatchBatch::Kind::kResync:
        Resync();
        break;
    }
  }

  void Run(Result<WatchBatch> first) {
    backoff = options.min_backoff;
    if (first) Take(*first);
    while (!Stopping()) {
      if (!domain) {
        Result<Opened> opened = Open(service, options.domain, false);
        if (!opened) {
          Interrupted(opened.error());
          continue;
        }
        if (!Adopt(std::move(opened->domain))) break;
      }
      WatchRequest request{options.filter, Reached(), hold_ms};
      Result<WatchBatch> batch = domain->watch(request);
      if (Stopping()) break;
      if (!batch) {
        Interrupted(batch.error());
        continue;
      }
      interrupted = false;
      backoff = options.min_backoff;
      Take(*batch);
    }
    Drop();
  }
};

Watch::Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Watch>> Watch::Start(Options options, Callback callback) {
  return Start(std::move(options), std::move(callback), Service::kUser);
}

Result<std::unique_ptr<Watch>> Watch::Start(Options options, Callback callback, Service service) {
  if (!callback) return vorn::Refuse("a watch needs a callback");
  auto state = std::make_shared<State>();
  state->service = service;
  state->hold_ms = HoldMillis(options.hold);
  state->options = std::move(options);
  state->callback = std::move(callback);
  if (state->options.min_backoff.count() <= 0) state->options.min_backoff = std::chrono::milliseconds(1);
  state->options.max_backoff = std::max(state->options.max_backoff, state->options.min_backoff);

  Result<Opened> opened =
      Open(state->service, state->options.domain, !state->options.after.has_value());
  if (!opened) return vorn::Failed{opened.outcome()};
  state->reached = state->options.after.value_or(opened->current);
  state->Adopt(std::move(opened->domain));
  // The first call, answered at once, tells whether the server takes the
  // request at all; its changes are the thread's to deliver.
  Result<WatchBatch> first =
      state->domain->watch(WatchRequest{state->options.filter, state->reached, 0});
  if (!first) {
    state->Drop();
    return vorn::Failed{first.outcome()};
  }
  std::unique_ptr<Watch> watch(new Watch(state));
  std::lock_guard<std::mutex> lock(state->mutex);
  std::thread thread([state, first = std::move(first)]() mutable {
    // Nothing may leave the thread: an exception here would end the process.
    try {
      state->Run(std::move(first));
    } catch (const std::exception& e) {
      state->Drop();
      LogError(__LINE__, "brel::iface::zebx::Watch",
               "the watch stopped: " + std::string(e.what()));
    } catch (...) {
      state->Drop();
      LogError(__LINE__, "brel::iface::zebx::Watch", "the watch stopped on an unknown exception");
    }
  });
  state->thread_id = thread.get_id();
  watch->thread_ = std::move(thread);
  return watch;
}

Watch::~Watch() {
  vorn::ConnectionPtr connection;
  bool own_thread = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    connection = state_->connection;
    own_thread = state_->thread_id == std::this_thread::get_id();
  }
  state_->wake.notify_all();
  // Ends a call that waits for the server.
  if (connection) connection->Close();
  if (!thread_.joinable()) return;
  if (own_thread) {
    thread_.detach();  // inside the callback: the thread ends when it returns
  } else {
    thread_.join();
  }
}

RevisionMark Watch::reached() const { return state_->Reached(); }

}  // namespace brel::iface::zebx
