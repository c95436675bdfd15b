#include "socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../registry.h"
#include "frame.h"
#include "hello.h"
#include "log.h"
#include "runtime_dir.h"
#include "transport_settings.h"
#include "unique_fd.h"

namespace brel::shelf::vorn::uds {

namespace {

// Connections the kernel queues for us before refusing more: the traditional
// SOMAXCONN, plenty for a burst of clients starting at once.
constexpr int kListenBacklog = 128;
// Connections that may be in their hello at once. Each holds a thread for up
// to kHelloTimeout; beyond this many, a flood of silent peers would pile up
// threads, so further ones are closed at once.
constexpr int kMaxPendingHellos = 64;
// Pause after accept fails for lack of descriptors or memory, so the loop
// does not spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
constexpr mode_t kSocketMode = 0600;
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kTempSuffix = ".tmp";

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);  // length checked by the caller
  return addr;
}

struct Connection {
  std::thread thread;
  int fd = -1;  // open until its own thread closes it, under Shared::mutex
};

}  // namespace

struct SocketServer::Shared {
  std::string component;
  std::string path;
  TransportSettings settings;
  uid_t own_uid = 0;
  pid_t owner_pid = 0;
  UniqueFd lock_fd;    // flock held while we serve: a second server is told at once
  UniqueFd listen_fd;  // nonblocking; closed by Stop
  UniqueFd wake_fd;    // eventfd: Stop and ending connections wake the accept loop
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;  // the socket file we made; Stop removes only that one
  std::atomic<int> hellos_pending{0};

  std::mutex mutex;
  bool stopping = false;                       // guarded by mutex
  std::thread accept_thread;                   // guarded by mutex
  std::map<uint64_t, Connection> connections;  // guarded by mutex
  std::vector<uint64_t> finished;              // guarded by mutex: threads to join
  uint64_t next_id = 1;                        // guarded by mutex

  void Wake() {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd.get(), &one, sizeof one);
    (void)ignored;  // a full counter still wakes the loop
  }
  bool Admits(uid_t uid) const {
    return uid == own_uid || std::find(settings.allowed_uids.begin(), settings.allowed_uids.end(),
                                       uid) != settings.allowed_uids.end();
  }
};

namespace {

using Shared = SocketServer::Shared;

void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // Stop from inside a call this server serves: this thread finishes that
    // call, finds its socket shut down and ends; it holds what it needs.
    t.detach();
  } else {
    t.join();
  }
}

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
  std::thread accept;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->stopping) return;
    s->stopping = true;
    accept = std::move(s->accept_thread);
  }
  s->Wake();
  JoinOrDetach(accept);

  // Nobody accepts any more. Remove the file while we still hold the lock, so
  // a successor never has its fresh socket removed by us.
  struct stat st;
  if (::lstat(s->path.c_str(), &st) == 0 && st.st_dev == s->socket_dev &&
      st.st_ino == s->socket_ino) {
    ::unlink(s->path.c_str());
  }
  s->listen_fd.Reset();
  s->lock_fd.Reset();

  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    for (auto& entry : s->connections) {
      if (entry.second.fd >= 0) ::shutdown(entry.second.fd, SHUT_RDWR);
      if (entry.second.thread.joinable()) threads.push_back(std::move(entry.second.thread));
    }
  }
  for (auto& t : threads) JoinOrDetach(t);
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

// Called by a connection thread as its very last step.
void FinishConnection(Shared& s, uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.connections.find(id);
    if (it != s.connections.end() && it->second.fd >= 0) {
      ::close(it->second.fd);
      it->second.fd = -1;
    }
    s.finished.push_back(id);
  }
  s.Wake();
}

void ReapFinished(Shared& s) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (uint64_t id : s.finished) {
      auto it = s.connections.find(id);
      if (it == s.connections.end()) continue;
      if (it->second.thread.joinable()) done.push_back(std::move(it->second.thread));
      s.connections.erase(it);
    }
    s.finished.clear();
  }
  for (auto& t : done) t.join();
}

// Reads requests one at a time and answers each before reading the next, so
// the calls of one connection (and so of each of its stubs) never overlap.
void ServeRequests(Shared& s, int fd, FrameReader& reader, ConnectionHandler& end) {
  std::shared_ptr<ConnectionHandler> self = end.shared_from_this();
  for (;;) {
    FrameHeader header;
    std::string error;
    IoStatus status =
        reader.ReadHeader(s.settings.max_frame_bytes, Deadline::Never(), &header, &error);
    if (status == IoStatus::kOk && header.kind != FrameKind::kRequest) {
      status = IoStatus::kProtocolError;
      error = std::string("expected a request, got a ") + FrameKindName(header.kind) + " frame";
    }
    std::shared_ptr<ByteStream> request;
    if (status == IoStatus::kOk) status = reader.ReadPayload(Deadline::Never(), &request, &error);
    if (status != IoStatus::kOk) {
      if (status != IoStatus::kPeerGone) LogLine(s.component + ": closed a connection: " + error);
      return;
    }
    std::shared_ptr<ByteStream> reply = self->Dispatch(std::move(request));
    if (reply && reply->size() > s.settings.max_frame_bytes) {
      // The client would refuse the frame and lose its whole connection; failing
      // this one call keeps the connection and its other objects usable.
      LogLine(s.component + ": refused to send a reply of " + std::to_string(reply->size()) +
              " bytes, over the frame limit of " + std::to_string(s.settings.max_frame_bytes));
      reply.reset();
    }
    status = reply ? WriteFrame(fd, FrameKind::kReply, header.sequence, reply->data(),
                                reply->size(), &error)
                   : WriteErrorFrame(fd, header.sequence, "the call failed on the server");
    if (status != IoStatus::kOk) {
      if (status != IoStatus::kPeerGone) {
        LogLine(s.component + ": closed a connection: sending a reply: " + error);
      }
      return;
    }
  }
}

// Thread entry of one admitted connection; owns `fd` from here on.
void ServeConnection(std::shared_ptr<Shared> s, uint64_t id, int fd) noexcept {
  std::shared_ptr<ConnectionHandler> end;
  bool in_hello = true;
  auto hello_over = [&] {
    if (in_hello) s->hellos_pending.fetch_sub(1, std::memory_order_relaxed);
    in_hello = false;
  };
  try {
    ServerEnd server_end = Registry::Instance().MakeServerEnd(s->component);
    end = std::move(server_end.connection);
    if (!end) {
      hello_over();
      WriteErrorFrame(fd, 0, "component \"" + s->component + "\" is no longer registered");
    } else {
      FrameReader reader(fd);
      const HelloAnswer answer{s->component, server_end.checksum, end->modules()};
      ClientHello hello;
      std::string error;
      IoStatus status = IoStatus::kSystemError;
      AnswerHelloAsServer(fd, reader, answer, Deadline::After(kHelloTimeout), &hello, &error,
                          &status);
      hello_over();
      if (status == IoStatus::kOk) {
        ServeRequests(*s, fd, reader, *end);
      } else if (status != IoStatus::kPeerGone) {
        // A peer that connects and leaves at once (a liveness probe) is not news.
        LogLine(s->component + ": closed a connection in its hello: " + error);
      }
    }
  } catch (const std::exception& e) {
    LogLine(s->component + ": a connection failed: " + e.what());
  } catch (...) {
    LogLine(s->component + ": a connection failed");
  }
  hello_over();
  try {
    // The peer is gone (or we gave up on it): its stubs go with it.
    if (end) end->Close();
    end.reset();
  } catch (...) {
  }
  try {
    FinishConnection(*s, id);
  } catch (...) {
  }
}

void AcceptOne(const std::shared_ptr<Shared>& s) {
  const int raw = ::accept4(s->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (raw < 0) {
    switch (errno) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        return;  // that peer is gone already, or nothing was there
      default:
        LogLine(s->component + ": " + Errno("accept"));
        std::this_thread::sleep_for(kAcceptBackoff);
        return;
    }
  }
  UniqueFd fd(raw);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(raw, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    LogLine(s->component + ": closed a connection: " + Errno("SO_PEERCRED"));
    return;
  }
  if (!s->Admits(peer.uid)) {
    LogLine(s->component + ": refused a peer with uid " + std::to_string(peer.uid) + " (pid " +
            std::to_string(peer.pid) + "): only uid " + std::to_string(s->own_uid) +
            " and VORN_ALLOW_UIDS may connect");
    // Nothing is read from it. The reason is small enough for an empty socket
    // buffer, so this cannot block.
    WriteErrorFrame(raw, 0, "access denied for uid " + std::to_string(peer.uid));
    return;
  }
  if (s->hellos_pending.load(std::memory_order_relaxed) >= kMaxPendingHellos) {
    LogLine(s->component + ": " + std::to_string(kMaxPendingHellos) +
            " connections are still in their hello; closed a new one from pid " +
            std::to_string(peer.pid));
    return;
  }
  // A client that stops reading its replies would otherwise hold this
  // connection's thread in send for good.
  const timeval tv = ToTimeval(s->settings.call_timeout);
  ::setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  s->hellos_pending.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->stopping) {
    s->hellos_pending.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t id = s->next_id++;
  Connection& c = s->connections[id];
  c.fd = raw;
  try {
    c.thread = std::thread(ServeConnection, s, id, raw);
  } catch (const std::exception& e) {
    s->connections.erase(id);
    s->hellos_pending.fetch_sub(1, std::memory_order_relaxed);
    LogLine(s->component + ": closed a connection: no thread for it: " + e.what());
    return;
  }
  fd.Release();  // the connection thread owns it now
}

// Thread entry of the accepting thread.
void AcceptLoop(std::shared_ptr<Shared> s) noexcept {
  try {
    for (;;) {
      pollfd fds[2] = {{s->listen_fd.get(), POLLIN, 0}, {s->wake_fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        LogLine(s->component + ": " + Errno("poll"));
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      if (fds[1].revents != 0) {
        uint64_t count;
        ssize_t ignored = ::read(s->wake_fd.get(), &count, sizeof count);
        (void)ignored;
        ReapFinished(*s);
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->stopping) return;
      }
      if (fds[0].revents != 0) AcceptOne(s);
    }
  } catch (const std::exception& e) {
    LogLine(s->component + ": stopped accepting: " + e.what());
  } catch (...) {
    LogLine(s->component + ": stopped accepting");
  }
}

// One server per socket: the flock tells a second one at once, also when the
// first is between bind and listen, where a connect probe could not.
UniqueFd TakeLock(const std::string& lock_path) {
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw std::runtime_error(Errno(("cannot open " + lock_path).c_str()));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("another server is already listening there (it holds " + lock_path +
                               ")");
    }
    throw std::runtime_error(Errno(("cannot lock " + lock_path).c_str()));
  }
  return fd;
}

// What is at the socket path before we take it over. Holding the lock, any
// socket there is stale, unless a server that does not take the lock answers.
void CheckExisting(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error(Errno("lstat"));
  }
  if (!S_ISSOCK(st.st_mode)) {
    throw std::runtime_error("a file that is not a socket is in the way; refusing to replace it");
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) throw std::runtime_error(Errno("socket"));
  const sockaddr_un addr = AddressOf(path);
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    throw std::runtime_error("another server is already listening there");
  }
  if (errno != ECONNREFUSED && errno != ENOENT) throw std::runtime_error(Errno("connect"));
  // ECONNREFUSED: stale, its server is gone. It is replaced below.
}

// Binds under a temporary name and renames into place once listening, so the
// socket file appears only when connects succeed (waiters may poll for it), and
// a stale one is replaced in one step.
UniqueFd BindAndListen(const std::string& path) {
  const std::string temp = path + kTempSuffix;
  const bool via_temp = temp.size() < sizeof(sockaddr_un::sun_path);
  const std::string& bind_path = via_temp ? temp : path;
  if (::unlink(bind_path.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error(Errno("unlink"));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw std::runtime_error(Errno("socket"));
  const sockaddr_un addr = AddressOf(bind_path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(Errno("bind"));
  }
  auto fail = [&](const char* what) {
    const std::string error = Errno(what);
    ::unlink(bind_path.c_str());
    throw std::runtime_error(error);
  };
  // bind made the file with the umask's mode; the 0700 dir keeps others out
  // until this narrows it.
  if (::chmod(bind_path.c_str(), kSocketMode) != 0) fail("chmod");
  if (::listen(fd.get(), kListenBacklog) != 0) fail("listen");
  if (via_temp && ::rename(temp.c_str(), path.c_str()) != 0) fail("rename");
  return fd;
}

}  // namespace

std::unique_ptr<SocketServer> SocketServer::Start(const std::string& component) {
  auto s = std::make_shared<Shared>();
  s->component = component;
  try {
    s->settings = ReadTransportSettings();
    const std::string dir = ResolveRuntimeDir();
    PrepareRuntimeDir(dir);
    s->path = SocketPathFor(dir, component);
    s->own_uid = ::geteuid();
    s->owner_pid = ::getpid();
    s->lock_fd = TakeLock(dir + "/" + component + kLockSuffix);
    CheckExisting(s->path);
    s->listen_fd = BindAndListen(s->path);
    struct stat st;
    if (::lstat(s->path.c_str(), &st) != 0) throw std::runtime_error(Errno("lstat"));
    s->socket_dev = st.st_dev;
    s->socket_ino = st.st_ino;
    s->wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake_fd.valid()) {
      ::unlink(s->path.c_str());
      throw std::runtime_error(Errno("eventfd"));
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    try {
      s->accept_thread = std::thread(AcceptLoop, s);
    } catch (...) {
      ::unlink(s->path.c_str());
      throw;
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("vorn: cannot serve component \"" + component + "\"" +
                             (s->path.empty() ? "" : " on " + s->path) + ": " + e.what());
  }
  AddLive(s);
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
  StopShared(shared_);
  RemoveLive(shared_);
}

}  // namespace brel::shelf::vorn::uds
