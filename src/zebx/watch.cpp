#include "zeb/zebx_watch.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "identity/identity.h"
#include "rix/rix.h"
#include "vorn/binding.h"
#include "vorn/call_options.h"
#include "vorn/server_info.h"
#include "zebx/server_level.h"

namespace brel::iface::zebx {

namespace vorn = brel::shelf::vorn;

namespace {

// What a watch asks the server to hold a call for, short of the call timeout
// so that the answer comes first: a fifth of it, at most 5 s, is left over.
constexpr std::chrono::milliseconds kMostHoldMargin{5000};

std::chrono::milliseconds DefaultHold(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) timeout = vorn::CallTimeoutInForce();
  return timeout - std::min(timeout / 5, kMostHoldMargin);
}

uint32_t HoldMillis(std::chrono::milliseconds hold, std::chrono::milliseconds timeout) {
  if (hold.count() <= 0) hold = DefaultHold(timeout);
  return static_cast<uint32_t>(std::min<int64_t>(hold.count(), UINT32_MAX));
}

// One line through the diagnostics library, which hands it to the
// application's handler (rix_set_handler) or writes it to stderr.
// `line` is the caller's.
void LogError(int line, const char* function, const std::string& message) {
  rix_log(RIX_LEVEL_ERROR, identity::kComponent, __FILE__, line, function, message.c_str());
}

struct Opened {
  std::shared_ptr<IDomain> domain;
  RevisionMark current;  // the server's revision when it was opened
};

Result<Opened> Open(const Session& session, const std::string& name, bool want_revision) {
  Opened opened;
  Result<std::shared_ptr<IDomain>> domain = session.extended->openDomain(name);
  if (!domain) return vorn::Failed{domain.outcome()};
  opened.domain = std::move(*domain);
  if (want_revision) {
    // The domain's own: a domain the server keeps elsewhere (a fleet's) has
    // revisions of another history than the server's store. A server with
    // one home only need not tell it: its store's revision is the domain's.
    Result<RevisionMark> revision = session.level().Offers(kHomes)
                                        ? opened.domain->revision()
                                        : session.extended->revision();
    if (!revision) return vorn::Failed{revision.outcome()};
    opened.current = *revision;
  }
  return opened;
}

Result<Session> ExtendedSession(Service service) {
  Result<Session> session = Connect(service);
  if (!session) return vorn::Failed{session.outcome()};
  if (!session->extended) return vorn::Refuse(session->unavailable);
  return session;
}

template <typename T>
vorn::ConnectionPtr ConnectionOfProxy(const std::shared_ptr<T>& object) {
  const auto* proxy = dynamic_cast<const vorn::ProxyBase*>(object.get());
  return proxy != nullptr ? proxy->connection() : nullptr;
}

// A watch's tag in its set: its index, from 1 (0 stays unused).
uint64_t TagOf(size_t watch) { return static_cast<uint64_t>(watch) + 1; }

WatchEvent EventOf(const Change& change) {
  WatchEvent event;
  event.kind = change.kind == Change::Kind::kSet ? WatchEvent::Kind::kSet : WatchEvent::Kind::kRemoved;
  event.key = change.key;
  event.value = change.value;
  event.revision = change.revision;
  return event;
}

}  // namespace

struct Watch::State {
  using Clock = std::chrono::steady_clock;

  // Small fields stand together, so that the state carries no padding.
  std::vector<Options> watches;
  ManyCallback callback;
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  std::chrono::milliseconds call_timeout{0};  // of the thread that started it; 0: none
  Service service = Service::kUser;
  uint32_t hold_ms = 0;
  bool through_set = false;  // else one watch on the server's watch call

  // The watch's thread only.
  bool interrupted = false;

  mutable std::mutex mutex;
  std::condition_variable wake;
  vorn::ConnectionPtr connection;    // guarded by mutex: closed to stop
  std::vector<RevisionMark> reached; // guarded by mutex
  std::thread::id thread_id;         // guarded by mutex
  bool stopping = false;             // guarded by mutex

  // The watch's thread only.
  std::chrono::milliseconds backoff{0};
  // One watch on the server's watch call.
  std::shared_ptr<IDomain> domain;
  // A watch set.
  std::shared_ptr<IZebxServer> root;
  std::shared_ptr<IWatchSet> set;
  std::map<std::string, std::shared_ptr<IDomain>> opened;  // for resyncs
  struct Detached {
    Clock::time_point retry;
    std::chrono::milliseconds backoff;
  };
  std::map<size_t, Detached> detached;  // ended by the server alone

  bool Stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }
  RevisionMark Reached(size_t watch) const {
    std::lock_guard<std::mutex> lock(mutex);
    return watch < reached.size() ? reached[watch] : RevisionMark{};
  }
  void Reach(size_t watch, const RevisionMark& mark) {
    std::lock_guard<std::mutex> lock(mutex);
    reached[watch] = mark;
  }
  // Keeps the connection to close on stop; false (and closed) when stopping
  // already.
  bool Adopt(vorn::ConnectionPtr c) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopping) {
      lock.unlock();
      if (c) c->Close();
      return false;
    }
    connection = std::move(c);
    return true;
  }
  void Drop() {
    vorn::ConnectionPtr c;
    {
      std::lock_guard<std::mutex> lock(mutex);
      c = std::move(connection);
    }
    domain.reset();
    set.reset();
    root.reset();
    opened.clear();
    if (c) c->Close();
  }

  void Deliver(size_t watch, const WatchEvent& event) {
    if (Stopping()) return;
    try {
      callback(watch, event);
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

  static WatchEvent InterruptedEvent(const std::string& reason) {
    WatchEvent event;
    event.kind = WatchEvent::Kind::kInterrupted;
    event.reason = reason;
    return event;
  }

  void Interrupted(const std::string& reason) {
    Drop();
    if (!interrupted) {
      interrupted = true;
      // Those the server ended alone were told already, with their reason.
      for (size_t watch = 0; watch < watches.size(); ++watch) {
        if (detached.count(watch) == 0) Deliver(watch, InterruptedEvent(reason));
      }
    }
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, backoff, [this] { return stopping; });
    backoff = std::min(backoff * 2, max_backoff);
  }

  // After a call of the watch's: false, the watch interrupted, when it failed.
  template <typename T>
  bool WentThrough(const Result<T>& result) {
    if (!result) {
      Interrupted(result.error());
      return false;
    }
    interrupted = false;
    backoff = min_backoff;
    return true;
  }

  // A resync: the settings the filter selects now, then on from their revision.
  bool Resync(size_t watch, IDomain& from) {
    const WatchFilter& filter = watches[watch].filter;
    const std::vector<std::string> keys =
        filter.kind == WatchFilter::Kind::kKeys ? filter.keys : std::vector<std::string>();
    Result<Snapshot> snapshot = from.read(keys);
    if (!snapshot) {
      Interrupted("re-reading the settings failed: " + snapshot.error());
      return false;
    }
    WatchEvent event;
    event.kind = WatchEvent::Kind::kResync;
    event.revision = snapshot->mark.revision;
    for (Entry& entry : snapshot->entries) {
      if (filter.Matches(entry.key)) event.entries.push_back(std::move(entry));
    }
    Deliver(watch, event);
    Reach(watch, snapshot->mark);
    return true;
  }

  // One watch on the server's watch call.
  void TakeOne(const WatchBatch& batch) {
    switch (batch.kind) {
      case WatchBatch::Kind::kChanges:
        for (const Change& change : batch.changes) Deliver(0, EventOf(change));
        Reach(0, batch.reached);
        break;
      case WatchBatch::Kind::kNothingNew:
        Reach(0, batch.reached);
        break;
      case WatchBatch::Kind::kResync:
        Resync(0, *domain);
        break;
    }
  }

  void RunOne(Result<WatchBatch> first) {
    if (first) TakeOne(*first);
    while (!Stopping()) {
      if (!domain) {
        Result<Session> session = ExtendedSession(service);
        Result<Opened> opened = session ? Open(*session, watches[0].domain, false)
                                        : Result<Opened>(vorn::Failed{session.outcome()});
        if (!opened) {
          Interrupted(opened.error());
          continue;
        }
        if (!Adopt(ConnectionOfProxy(opened->domain))) break;
        domain = std::move(opened->domain);
      }
      WatchRequest request{watches[0].filter, Reached(0), hold_ms};
      Result<WatchBatch> batch = domain->watch(request);
      if (Stopping()) break;
      if (WentThrough(batch)) TakeOne(*batch);
    }
    Drop();
  }

  WatchSetEntry EntryOf(size_t watch) const {
    return WatchSetEntry{TagOf(watch), watches[watch].domain, watches[watch].filter, Reached(watch)};
  }

  // A new set on a new connection, with every watch not detached, from where
  // each was delivered.
  // With `detach_refused` (connecting again), a watch the server refuses
  // alone (its right gone meanwhile) is told so and added again later, as one
  // the server ended, instead of failing the others.
  Result<void> OpenSet(const Session& session, bool detach_refused) {
    Result<std::shared_ptr<IWatchSet>> made = session.extended->watchSet();
    if (!made) return vorn::Failed{made.outcome()};
    std::vector<WatchSetEntry> entries;
    for (size_t watch = 0; watch < watches.size(); ++watch) {
      if (detached.count(watch) == 0) entries.push_back(EntryOf(watch));
    }
    if (!entries.empty()) {
      Result<void> added = (*made)->add(entries);
      const bool one_by_one = !added && detach_refused && entries.size() > 1 &&
                              added.outcome().status == vorn::CallStatus::kFailedAtServer;
      if (!added && !one_by_one) return added;
      for (size_t i = 0; one_by_one && i < entries.size(); ++i) {
        Result<void> one = (*made)->add({entries[i]});
        if (one) continue;
        if (one.outcome().status != vorn::CallStatus::kFailedAtServer) return one;
        const size_t watch = static_cast<size_t>(entries[i].tag - 1);
        Deliver(watch, InterruptedEvent(one.error()));
        detached[watch] = Detached{Clock::now() + min_backoff, min_backoff};
      }
    }
    root = session.extended;
    set = std::move(*made);
    return Result<void>();
  }

  IDomain* DomainFor(const std::string& name) {
    auto found = opened.find(name);
    if (found != opened.end()) return found->second.get();
    Result<std::shared_ptr<IDomain>> domain = root->openDomain(name);
    if (!domain) {
      Interrupted("opening domain \"" + name + "\" to re-read it failed: " + domain.error());
      return nullptr;
    }
    return opened.emplace(name, std::move(*domain)).first->second.get();
  }

  // The watches the server ended alone, added again once their backoff is
  // over.
  void Reattach() {
    const Clock::time_point now = Clock::now();
    for (auto it = detached.begin(); it != detached.end();) {
      if (it->second.retry > now) {
        ++it;
        continue;
      }
      Result<void> added = set->add({EntryOf(it->first)});
      if (added) {
        it = detached.erase(it);
        continue;
      }
      if (added.outcome().status != vorn::CallStatus::kFailedAtServer) {
        Interrupted(added.error());
        return;
      }
      it->second.backoff = std::min(it->second.backoff * 2, max_backoff);
      it->second.retry = now + it->second.backoff;
      ++it;
    }
  }

  // What one next answered, delivered: the changes of every watch in commit
  // order, then the resyncs.
  void TakeSet(WatchSetBatch& batch) {
    struct Pending {
      size_t watch;
      const Change* change;
    };
    std::vector<Pending> changes;
    std::vector<size_t> resyncs;
    for (const WatchSetItem& item : batch.items) {
      if (item.tag == 0 || item.tag > watches.size()) continue;
      const size_t watch = static_cast<size_t>(item.tag - 1);
      if (!item.ended.empty()) {
        Deliver(watch, InterruptedEvent(item.ended));
        detached[watch] = Detached{Clock::now() + min_backoff, min_backoff};
        continue;
      }
      if (item.batch.kind == WatchBatch::Kind::kResync) {
        resyncs.push_back(watch);
        continue;
      }
      // After a resync the server goes on from before the settings were
      // re-read: what the re-read showed already is passed over.
      const RevisionMark from = Reached(watch);
      const bool same_history = from.history == 0 || from.history == item.batch.reached.history;
      for (const Change& change : item.batch.changes) {
        if (!same_history || change.revision > from.revision) changes.push_back({watch, &change});
      }
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Pending& a, const Pending& b) {
      return a.change->revision < b.change->revision;
    });
    for (const Pending& p : changes) Deliver(p.watch, EventOf(*p.change));
    for (const WatchSetItem& item : batch.items) {
      if (item.tag == 0 || item.tag > watches.size() || !item.ended.empty()) continue;
      const size_t watch = static_cast<size_t>(item.tag - 1);
      if (item.batch.kind == WatchBatch::Kind::kResync) continue;
      const RevisionMark from = Reached(watch);
      if (from.history != item.batch.reached.history ||
          item.batch.reached.revision > from.revision) {
        Reach(watch, item.batch.reached);
      }
    }
    for (size_t watch : resyncs) {
      IDomain* from = DomainFor(watches[watch].domain);
      if (from == nullptr || !Resync(watch, *from)) return;
    }
  }

  void RunSet() {
    while (!Stopping()) {
      if (!set) {
        Result<Session> session = ExtendedSession(service);
        if (!session) {
          Interrupted(session.error());
          continue;
        }
        if (!Adopt(ConnectionOfProxy(session->extended))) break;
        Result<void> opened_set = OpenSet(*session, true);
        if (!opened_set) {
          Interrupted(opened_set.error());
          continue;
        }
      }
      Reattach();
      if (!set) continue;
      // A watch to add again is tried again within its backoff.
      const uint32_t hold =
          detached.empty() ? hold_ms
                           : std::min<uint32_t>(hold_ms, static_cast<uint32_t>(max_backoff.count()));
      Result<WatchSetBatch> batch = set->next(hold);
      if (Stopping()) break;
      if (WentThrough(batch)) TakeSet(*batch);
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
  std::vector<Options> watches;
  watches.push_back(std::move(options));
  return StartMany(std::move(watches),
                   [callback = std::move(callback)](size_t, const WatchEvent& event) {
                     callback(event);
                   },
                   service);
}

Result<std::unique_ptr<Watch>> Watch::StartMany(std::vector<Options> watches, ManyCallback callback,
                                                Service service) {
  if (!callback) return vorn::Refuse("a watch needs a callback");
  if (watches.empty()) return vorn::Refuse("a watch needs a domain to watch");
  auto state = std::make_shared<State>();
  state->service = service;
  // The calls of the watch's thread get the timeout of the thread that
  // started it, as its own calls here do.
  state->call_timeout = vorn::ThreadCallTimeout();
  state->hold_ms = HoldMillis(watches[0].hold, state->call_timeout);
  state->min_backoff = std::max(watches[0].min_backoff, std::chrono::milliseconds(1));
  state->max_backoff = std::max(watches[0].max_backoff, state->min_backoff);
  state->backoff = state->min_backoff;
  state->callback = std::move(callback);
  state->watches = std::move(watches);
  state->reached.resize(state->watches.size());

  Result<WatchBatch> first = vorn::Refuse("");
  {
    // The session goes before the thread starts: its proxies' releases
    // would otherwise wait behind the thread's first parked call.
    Result<Session> session = ExtendedSession(service);
    if (!session) return vorn::Failed{session.outcome()};
    // Where each watch starts: its own mark, or its domain's revision now
    // (asked once per domain).
    std::shared_ptr<IDomain> first_domain;
    std::map<std::string, RevisionMark> now;
    for (size_t watch = 0; watch < state->watches.size(); ++watch) {
      const Options& options = state->watches[watch];
      const bool from_now = !options.after.has_value();
      auto known = now.find(options.domain);
      if (watch > 0 && (!from_now || known != now.end())) {
        state->reached[watch] = from_now ? known->second : *options.after;
        continue;
      }
      Result<Opened> opened = Open(*session, options.domain, from_now);
      if (!opened) return vorn::Failed{opened.outcome()};
      if (from_now) now[options.domain] = opened->current;
      state->reached[watch] = options.after.value_or(opened->current);
      if (watch == 0) first_domain = std::move(opened->domain);
    }
    state->through_set = session->level().Offers(kWatchSet);
    if (state->through_set) {
      state->Adopt(ConnectionOfProxy(session->extended));
      Result<void> opened_set = state->OpenSet(*session, false);
      // A server whose implementation keeps no sets though its headers
      // declare them refuses them: one watch then goes on its watch call.
      const bool without_sets = !opened_set && state->watches.size() == 1 && !state->set &&
                                opened_set.outcome().status == vorn::CallStatus::kFailedAtServer;
      if (!opened_set && !without_sets) {
        state->Drop();
        return vorn::Failed{opened_set.outcome()};
      }
      state->through_set = !without_sets;
    }
    if (state->through_set) {
      first_domain.reset();
    } else {
      if (state->watches.size() > 1) {
        if (auto refused = detail::Unoffered(ConnectionOfProxy(session->extended), kWatchSet)) {
          return *refused;
        }
      }
      state->Adopt(ConnectionOfProxy(first_domain));
      state->domain = std::move(first_domain);
      // The first call, answered at once, tells whether the server takes the
      // request at all; its changes are the thread's to deliver.
      first = state->domain->watch(WatchRequest{state->watches[0].filter, state->reached[0], 0});
      if (!first) {
        state->Drop();
        return vorn::Failed{first.outcome()};
      }
    }
  }
  std::unique_ptr<Watch> watch(new Watch(state));
  std::lock_guard<std::mutex> lock(state->mutex);
  std::thread thread([state, first = std::move(first)]() mutable {
    // Nothing may leave the thread: an exception here would end the process.
    try {
      const vorn::CallTimeoutScope timeout(state->call_timeout);
      if (state->through_set) {
        state->RunSet();
      } else {
        state->RunOne(std::move(first));
      }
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

RevisionMark Watch::reached() const { return state_->Reached(0); }

RevisionMark Watch::reached(size_t watch) const { return state_->Reached(watch); }

}  // namespace brel::iface::zebx
