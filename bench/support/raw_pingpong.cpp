/*
 * Exchanges length-prefixed frames over a Unix stream socket with little else in the way. A frame
 * is a little-endian 32-bit payload length and the payload, and a request's payload starts with
 * the size of the reply it wants. The client sends one request and blocks for its reply; the
 * server accepts on one thread and serves each connection on a detached thread of its own, and
 * both ends parse with FrameReader. The mutex-guarded list of connections lets Stop wait for those
 * detached threads.
 */
#include "support/raw_pingpong.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "vorn/little_endian.h"

namespace zeb_bench {

namespace {

// Large enough that a medium frame arrives with one read; bigger frames grow
// the buffer once and keep it.
constexpr size_t kInitialReadBuffer = 64 * 1024;

uint32_t LoadLe32(const uint8_t* p) { return brel::shelf::vorn::LoadLittleEndian<uint32_t>(p); }

void StoreLe32(uint8_t* p, uint32_t v) { brel::shelf::vorn::StoreLittleEndian(p, v); }

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, as the terminating zero copied below needs
  // the last byte.
  if (path.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

FrameReader::FrameReader() : buffer_(kInitialReadBuffer) {}

// Makes at least n unread bytes available at begin_, where begin_ to end_ is the part read but not
// yet consumed. Returns false only if the peer closes with nothing pending, that is, between
// frames. It may move or reallocate the buffer, so pointers into it do not survive a call.
bool FrameReader::Fill(int fd, size_t n) {
  if (end_ - begin_ >= n) return true;
  // With a 65536-byte buffer and begin_ at 65000, 536 bytes of room remain: a need of 1004 moves
  // the data without growing.
  if (buffer_.size() - begin_ < n) {
    // Move the pending bytes to the front, growing only when the frame itself
    // does not fit.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buffer_.size() < n) buffer_.resize(n);
  }
  while (end_ - begin_ < n) {
    // Asks for all the free room rather than the missing bytes, so a frame usually takes one read;
    // bytes of a following frame stay for the next call.
    const ssize_t got = ::read(fd, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
    } else if (got == 0) {
      if (end_ == begin_) return false;
      throw std::runtime_error("raw ping-pong: connection closed in the middle of a frame");
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "raw ping-pong: read");
    }
  }
  return true;
}

// The payload points into the reader's buffer and is valid until the next call of Next.
bool FrameReader::Next(int fd, const uint8_t** payload, size_t* length) {
  if (!Fill(fd, kRawLengthBytes)) return false;
  const uint32_t n = LoadLe32(buffer_.data() + begin_);
  // Checked before the second Fill, which would otherwise grow the buffer to whatever length the
  // peer announced.
  if (n > kRawMaxPayloadBytes) {
    throw std::runtime_error("raw ping-pong: frame of " + std::to_string(n) +
                             " bytes exceeds the limit of " +
                             std::to_string(kRawMaxPayloadBytes));
  }
  if (!Fill(fd, kRawLengthBytes + n)) {
    throw std::runtime_error("raw ping-pong: connection closed in the middle of a frame");
  }
  *payload = buffer_.data() + begin_ + kRawLengthBytes;
  *length = n;
  begin_ += kRawLengthBytes + n;
  // Nothing is pending, so the next frame starts at the front and needs no move. The bytes
  // themselves stay, and the payload just returned is still readable.
  if (begin_ == end_) begin_ = end_ = 0;
  return true;
}

void WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // closed peer would raise SIGPIPE and by default end the process instead of giving an error to
    // throw.
    const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put > 0) {
      data += put;
      n -= static_cast<size_t>(put);
    } else if (put < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "raw ping-pong: send");
    }
  }
}

RawPingPongServer::RawPingPongServer(std::string path) : path_(std::move(path)) {
  const sockaddr_un address = AddressOf(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  ::unlink(path_.c_str());
  // bind fails if the path exists, hence the unlink above. The mode is set before listen, since no
  // client can connect until then. pipe2 comes last, so a failure at any step leaves just the
  // listening socket to close.
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), "listen on " + path_);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawPingPongServer::~RawPingPongServer() { Stop(); }

void RawPingPongServer::Stop() {
  // Lets an explicit Stop be followed by the destructor's without closing the descriptors twice.
  if (stopping_.exchange(true)) return;
  const char wake = 1;
  (void)!::write(wake_pipe_[1], &wake, 1);
  // Joined before the connections are shut down, so that none can be added after the loop below
  // has passed over the list.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Makes a read blocked in Serve return, so that its thread finishes and removes its own entry;
    // the descriptor is closed there, not here.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    all_closed_.wait(lock, [this] { return connections_.empty(); });
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  ::unlink(path_.c_str());
}

void RawPingPongServer::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  while (!stopping_.load()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("raw ping-pong: poll");
      return;
    }
    // The byte written by Stop ends the wait, which has no timeout.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer gave up before we took it; keep serving
    // Held across both steps, so the entry is in the list before Serve can look for it, however
    // short the connection.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(fd);
    std::thread([this, fd] { Serve(fd); }).detach();
  }
}

void RawPingPongServer::Serve(int fd) {
  FrameReader reader;
  std::vector<uint8_t> reply(kRawLengthBytes);
  try {
    const uint8_t* payload = nullptr;
    size_t length = 0;
    while (reader.Next(fd, &payload, &length)) {
      if (length < kRawLengthBytes) {
        throw std::runtime_error("raw ping-pong: request of " + std::to_string(length) +
                                 " bytes has no reply length");
      }
      const uint32_t wanted = LoadLe32(payload);
      if (wanted > kRawMaxPayloadBytes) {
        throw std::runtime_error("raw ping-pong: reply of " + std::to_string(wanted) +
                                 " bytes asked for, beyond the limit");
      }
      // The buffer only grows, and filler is written only then; a smaller reply sends the front
      // part of it, so repeated sizes allocate nothing.
      if (reply.size() < kRawLengthBytes + wanted) reply.resize(kRawLengthBytes + wanted, 'r');
      StoreLe32(reply.data(), wanted);
      WriteAll(fd, reply.data(), kRawLengthBytes + wanted);
    }
  } catch (const std::exception& e) {
    // Stop may cut a connection in the middle of a frame, which is not worth a message.
    if (!stopping_.load()) std::fprintf(stderr, "%s; closing that connection\n", e.what());
  }
  // Closed before the entry goes, so that Stop never shuts down a number
  // that has been reused; nothing of this object is touched after the unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (*it == fd) {
      connections_.erase(it);
      break;
    }
  }
  // Notified with the mutex still held: Stop cannot return, and the object cannot be destroyed,
  // until this thread lets go of it.
  if (connections_.empty()) all_closed_.notify_all();
}

RawPingPongClient::RawPingPongClient(const std::string& path) {
  const sockaddr_un address = AddressOf(path);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved because close may change errno. The descriptor is closed by hand, as the destructor
    // does not run when a constructor throws.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect to " + path);
  }
}

RawPingPongClient::~RawPingPongClient() { ::close(fd_); }

size_t RawPingPongClient::Call(size_t request_bytes, size_t reply_bytes) {
  // The request must have room for the reply length that the server reads from its start.
  if (request_bytes < kRawLengthBytes || request_bytes > kRawMaxPayloadBytes ||
      reply_bytes > kRawMaxPayloadBytes) {
    throw std::invalid_argument("raw ping-pong: request or reply size out of range");
  }
  if (request_.size() < kRawLengthBytes + request_bytes) {
    request_.resize(kRawLengthBytes + request_bytes, 'q');
  }
  // Call(16, 100) sends kRawLengthBytes + 16 bytes: the length 16, then the 100 wanted, then
  // filler; it returns 100. Both numbers are rewritten each time, since the buffer is reused
  // between calls.
  StoreLe32(request_.data(), static_cast<uint32_t>(request_bytes));
  StoreLe32(request_.data() + kRawLengthBytes, static_cast<uint32_t>(reply_bytes));
  WriteAll(fd_, request_.data(), kRawLengthBytes + request_bytes);
  const uint8_t* payload = nullptr;
  size_t length = 0;
  if (!reader_.Next(fd_, &payload, &length)) {
    throw std::runtime_error("raw ping-pong: the server closed the connection");
  }
  return length;
}

}  // namespace zeb_bench
