#include "socket_server.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "admission.h"
#include "connection.h"
#include "event_loop.h"
#include "hello.h"
#include "listener.h"
#include "log.h"
#include "peer_credentials.h"
#include "runtime_dir.h"
#include "served_socket.h"
#include "transport_settings.h"

namespace brel::shelf::vorn::uds {

namespace {

// The listening socket's token; connections' tokens are 2 x id >= 32.
constexpr uint64_t kListenToken = EventLoop::kFirstHandlerToken;
// The listening socket is in the first shard's set, armed one-shot: one thread
// accepts at a time. When that shard's threads are all held up, the loop grows
// it like any other.
constexpr unsigned kListenShard = 0;
// Two threads wait on each core's epoll set (see EventLoop): with more busy
// clients than cores, a set's connections are not all held up whenever the
// scheduler preempts one of them.
constexpr unsigned kServerThreadsPerShard = 2;
// Peers taken per wake of the listening socket before it is re-armed, so that
// a flood of connects shares the threads with the peers already served.
constexpr int kAcceptBatch = 64;

// The open connections by id. Looked up for every event, so it is split into
// shards that threads seldom share.
class ConnectionTable {
 public:
  void Insert(uint64_t id, std::shared_ptr<Connection> connection) {
    Shard& s = ShardOf(id);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.map.emplace(id, std::move(connection));
  }
  void Erase(uint64_t id) {
    std::shared_ptr<Connection> gone;  // destroyed outside the lock
    Shard& s = ShardOf(id);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.map.find(id);
    if (it == s.map.end()) return;
    gone = std::move(it->second);
    s.map.erase(it);
  }
  std::shared_ptr<Connection> Find(uint64_t id) {
    Shard& s = ShardOf(id);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.map.find(id);
    return it != s.map.end() ? it->second : nullptr;
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::vector<std::shared_ptr<Connection>> all;
    for (Shard& s : shards_) {
      std::lock_guard<std::mutex> lock(s.mutex);
      for (auto& entry : s.map) all.push_back(entry.second);
    }
    return all;
  }

 private:
  // A power of two well above the cores of a big machine.
  static constexpr size_t kShards = 64;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> map;
  };
  Shard& ShardOf(uint64_t id) { return shards_[id % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace

struct SocketServer::Shared final : EventLoop::Handler {
  std::shared_ptr<ServerContext> context;
  std::unique_ptr<Listener> listener;
  pid_t owner_pid = 0;
  ConnectionTable table;
  std::atomic<uint64_t> next_id{Connection::kFirstId};
  std::atomic<bool> stopping{false};
  RateLimitedLog refused_log;
  RateLimitedLog accept_log;

  void OnEvent(uint64_t token, uint32_t events) noexcept override {
    try {
      if (token == kListenToken) {
        AcceptBatch();
        return;
      }
      std::shared_ptr<Connection> c = table.Find(Connection::IdOfToken(token));
      if (!c) return;  // closed meanwhile
      uint32_t work = 0;
      if (token == Connection::ExtraToken(c->id())) {
        work = Connection::kExtra;
      } else {
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) work |= Connection::kReadable;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) work |= Connection::kHangUp;
        if (events & EPOLLOUT) work |= Connection::kWritable;
      }
      if (work != 0) c->Run(work);
    } catch (const std::exception& e) {
      accept_log.Write(context->component + ": " + e.what());
    } catch (...) {
    }
  }

  void OnDeadline(uint64_t token) noexcept override {
    try {
      if (std::shared_ptr<Connection> c = table.Find(Connection::IdOfToken(token))) {
        c->Run(Connection::kDeadline);
      }
    } catch (...) {
    }
  }

  void AcceptBatch() {
    for (int i = 0; i < kAcceptBatch && !stopping.load(); ++i) {
      Listener::Accepted a = listener->Accept();
      if (a.kind == Listener::Accepted::kNone) break;
      if (a.kind == Listener::Accepted::kExhausted || a.kind == Listener::Accepted::kFailed) {
        accept_log.Write(context->component + ": accept: " + a.error);
        if (a.kind == Listener::Accepted::kFailed) break;
        continue;
      }
      Admit(std::move(a));
    }
    if (!stopping.load()) {
      context->loop->Modify(kListenShard, listener->fd(), kListenToken, EPOLLIN | EPOLLONESHOT);
    }
  }

  void Admit(Listener::Accepted a) {
    const Admission::Decision d = context->admission->Admit(a.peer);
    if (!d.admitted) {
      refused_log.Write(context->component + ": " + d.log);
      // Nothing is read from it. The reason is small enough for an empty
      // socket buffer, so this cannot block.
      WriteErrorFrame(a.fd.get(), 0, d.reason);
      return;
    }
    const uint64_t id = next_id.fetch_add(1);
    std::shared_ptr<Connection> c;
    try {
      std::shared_ptr<const Caller> caller = MakeSocketCaller(a.fd.get(), a.peer);
      c = std::make_shared<Connection>(context, id, std::move(a.fd), std::move(caller));
    } catch (...) {
      context->admission->Leave(a.peer.uid);
      throw;
    }
    table.Insert(id, c);
    const uint64_t oldest = context->admission->EnterHello(id);
    if (!c->Open()) return;
    if (oldest != 0) {
      if (std::shared_ptr<Connection> old = table.Find(oldest)) old->Run(Connection::kEvict);
    }
  }
};

namespace {

using Shared = SocketServer::Shared;

// The servers of this process that have not been stopped, for the exit hook.
std::mutex& LiveMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::shared_ptr<Shared>>& LiveServers() {
  static auto* v = new std::vector<std::shared_ptr<Shared>>();
  return *v;
}

void StopShared(const std::shared_ptr<Shared>& s) {
  // A forked child shares our descriptors but not our threads: it must neither
  // join them nor remove the parent's socket.
  if (::getpid() != s->owner_pid) return;
  if (s->stopping.exchange(true)) return;
  s->context->loop->Remove(kListenShard, s->listener->fd());
  std::vector<std::shared_ptr<Connection>> connections = s->table.Snapshot();
  // A call in flight can no longer answer, and every peer sees the end.
  for (auto& c : connections) c->Shutdown();
  s->context->loop->Stop();
  // Nobody accepts any more.
  s->listener->Remove();
  // Connections accepted up to the last moment are in the table too.
  connections = s->table.Snapshot();
  for (auto& c : connections) c->Run(Connection::kStop);
}

void StopAllAtExit() {
  std::vector<std::shared_ptr<Shared>> live;
  {
    std::lock_guard<std::mutex> lock(LiveMutex());
    live.swap(LiveServers());
  }
  for (auto& s : live) StopShared(s);
}

void AddLive(std::shared_ptr<Shared> s) {
  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit(StopAllAtExit); });
  std::lock_guard<std::mutex> lock(LiveMutex());
  LiveServers().push_back(std::move(s));
}

void RemoveLive(const std::shared_ptr<Shared>& s) {
  std::lock_guard<std::mutex> lock(LiveMutex());
  auto& v = LiveServers();
  v.erase(std::remove(v.begin(), v.end(), s), v.end());
}

}  // namespace

std::unique_ptr<SocketServer> SocketServer::Start(const std::string& component) {
  auto s = std::make_shared<Shared>();
  auto context = std::make_shared<ServerContext>();
  context->component = component;
  s->context = context;
  std::string path;
  SocketOrigin origin = SocketOrigin::kRuntimeDir;
  try {
    context->settings = ReadTransportSettings();
    // A socket the service manager handed over for the component is served as
    // it is; its directory and file are the manager's (the unit's) to set up.
    const ActivatedSocket activated = TakeActivatedSocket(component);
    const PeerGate gate = CurrentPeerGate();
    const DirAccess access =
        context->settings.allowed_uids.empty() && gate == PeerGate::kOwnAndAllowedUids
            ? DirAccess::kPrivate
            : DirAccess::kShared;
    std::string dir;
    if (activated.fd >= 0) {
      path = activated.path;
      origin = SocketOrigin::kHandedOver;
    } else {
      dir = ResolveRuntimeDir();
      path = SocketPathFor(dir, component);
      PrepareRuntimeDir(dir, access);
    }
    s->owner_pid = ::getpid();
    context->admission = std::make_shared<Admission>(context->settings, ::geteuid(), gate);
    const Admission::Limits& limits = context->admission->limits();
    if (limits.lowered_by_descriptors) {
      LogLine(component + ": at most " + std::to_string(limits.total) +
              " connections: that is what the descriptor limit (" +
              std::to_string(limits.descriptor_limit) + ") leaves");
    }
    s->listener = activated.fd >= 0 ? std::make_unique<Listener>(activated)
                                    : std::make_unique<Listener>(dir, component, access);
    std::weak_ptr<Shared> weak = s;
    context->forget = [weak](uint64_t id) {
      if (auto shared = weak.lock()) shared->table.Erase(id);
    };
    EventLoop::Options options;
    options.max_threads =
        context->settings.max_threads != 0 ? context->settings.max_threads : DefaultPoolMaximum();
    options.initial_threads = std::min(UsableCores(), options.max_threads);
    options.threads_per_shard = kServerThreadsPerShard;
    options.name = component;
    context->loop = EventLoop::Start(options, s);
    if (!context->loop->Add(kListenShard, s->listener->fd(), kListenToken,
                            EPOLLIN | EPOLLONESHOT)) {
      context->loop->Stop();
      throw std::runtime_error("epoll_ctl: cannot watch the listening socket");
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("vorn: cannot serve component \"" + component + "\"" +
                             (path.empty() ? "" : " on " + path) + ": " + e.what());
  }
  AddLive(s);
  NoteServedSocket(component, {origin, path}, s.get());
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(s)));
}

SocketServer::SocketServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

SocketServer::~SocketServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void SocketServer::Stop() {
  ForgetServedSocket(shared_->context->component, shared_.get());
  StopShared(shared_);
  RemoveLive(shared_);
}

}  // namespace brel::shelf::vorn::uds
