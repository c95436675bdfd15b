#include "socket_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "log.h"

namespace brel::shelf::vorn::uds {

namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// Connects `fd` to `path`. A full listen backlog makes connect wait up to
// SO_SNDTIMEO (set by the caller) and then fail with EAGAIN.
void ConnectTo(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    // An interrupted Unix-socket connect is left unconnected: try again.
    if (errno == EINTR) continue;
    if (errno == EISCONN) return;
    const int err = errno;
    std::string reason = std::string("connect: ") + std::strerror(err);
    if (err == ENOENT) reason += " (no server has registered there)";
    if (err == ECONNREFUSED) reason += " (a stale socket: its server is gone)";
    if (err == EAGAIN) reason += " (the server's backlog stayed full)";
    throw std::runtime_error(reason);
  }
}

}  // namespace

std::shared_ptr<SocketChannel> SocketChannel::Connect(const std::string& path,
                                                      const ClientHello& hello,
                                                      const TransportSettings& settings,
                                                      ServerHello* answer,
                                                      std::optional<uid_t> server_uid) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Both directions are bounded by the call timeout: a reply that does not
  // come, a request the server does not take, a backlog that stays full.
  const timeval tv = ToTimeval(settings.call_timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    throw std::runtime_error(std::string("setsockopt: ") + std::strerror(errno));
  }
  ConnectTo(fd.get(), path);
  if (server_uid) {
    // The dir belongs to another uid: only that uid's server is trusted there.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      throw std::runtime_error(std::string("SO_PEERCRED: ") + std::strerror(errno));
    }
    if (peer.uid != *server_uid) {
      throw std::runtime_error("the server there runs as uid " + std::to_string(peer.uid) +
                               ", but the runtime dir is owned by uid " +
                               std::to_string(*server_uid) + "; refusing it");
    }
  }
  std::shared_ptr<SocketChannel> channel(new SocketChannel(std::move(fd), path, settings));
  const auto hello_timeout =
      std::min<std::chrono::milliseconds>(settings.call_timeout, kHelloTimeout);
  std::lock_guard<std::mutex> lock(channel->call_mutex_);
  *answer = ExchangeHelloAsClient(channel->fd_.get(), channel->reader_, hello,
                                  Deadline::After(hello_timeout));
  return channel;
}

SocketChannel::SocketChannel(UniqueFd fd, std::string path, const TransportSettings& settings)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      max_frame_bytes_(settings.max_frame_bytes),
      call_timeout_(settings.call_timeout),
      reader_(fd_.get(), settings.call_timeout) {}

SocketChannel::~SocketChannel() = default;  // fd_ closes the socket

void SocketChannel::Close() {
  if (closed_.exchange(true)) return;
  // Not close(): a call in flight may still be inside recv on this descriptor,
  // and a closed number could be reused under it. shutdown wakes that call.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

std::shared_ptr<ByteStream> SocketChannel::LoseLocked(IoStatus status, const std::string& error) {
  lost_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  // A peer that went away is ordinary; one that broke the protocol is news.
  if (status == IoStatus::kProtocolError || status == IoStatus::kSystemError) {
    LogLine("connection to " + path_ + " dropped: " + error);
  }
  return nullptr;
}

std::shared_ptr<ByteStream> SocketChannel::Call(std::shared_ptr<ByteStream> request) {
  if (!request) return nullptr;
  std::lock_guard<std::mutex> lock(call_mutex_);
  if (lost_ || closed_.load(std::memory_order_acquire)) return nullptr;
  if (request->size() > max_frame_bytes_) {
    // The server would drop the connection for it; refuse just this call.
    LogLine("a request of " + std::to_string(request->size()) + " bytes to " + path_ +
            " exceeds VORN_MAX_FRAME_BYTES (" + std::to_string(max_frame_bytes_) + "); not sent");
    return nullptr;
  }
  if (++last_sequence_ == 0) last_sequence_ = 1;  // 0 stays the hello's
  const uint32_t sequence = last_sequence_;

  std::string error;
  bool partial = false;
  IoStatus status = WriteFrame(fd_.get(), FrameKind::kRequest, sequence, request->data(),
                               request->size(), &error, &partial);
  if (status == IoStatus::kTimeout && !partial) return nullptr;  // nothing went out
  if (status != IoStatus::kOk) return LoseLocked(status, error);
  request.reset();

  const Deadline deadline = Deadline::After(call_timeout_);
  for (;;) {
    FrameHeader header;
    status = reader_.ReadHeader(max_frame_bytes_, deadline, &header, &error);
    if (status == IoStatus::kOk) {
      const int32_t age = static_cast<int32_t>(header.sequence - sequence);
      if (header.kind != FrameKind::kReply && header.kind != FrameKind::kError) {
        return LoseLocked(
            IoStatus::kProtocolError,
            std::string("unexpected ") + FrameKindName(header.kind) + " frame from the server");
      }
      if (age > 0) {
        return LoseLocked(IoStatus::kProtocolError, "a reply to a call not made yet (sequence " +
                                                        std::to_string(header.sequence) + ")");
      }
      if (age < 0 || header.kind == FrameKind::kError) {
        // A late reply of a call that timed out, or the server's refusal of
        // this one: its payload is of no use to anybody.
        status = reader_.SkipPayload(deadline, &error);
        if (status == IoStatus::kOk) {
          if (age < 0) continue;
          return nullptr;
        }
      } else {
        std::shared_ptr<ByteStream> reply;
        status = reader_.ReadPayload(deadline, &reply, &error);
        if (status == IoStatus::kOk) return reply;
      }
    }
    if (status == IoStatus::kTimeout && !reader_.InsideFrame()) {
      // The reply may still come; the next call will skip it.
      return nullptr;
    }
    return LoseLocked(status, error);
  }
}

}  // namespace brel::shelf::vorn::uds
