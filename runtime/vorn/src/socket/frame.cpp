/*
 * Turns a byte stream on a connected socket into frames, each a fixed-size header followed by a
 * payload, and writes frames the same way. Reading goes in pairs: ReadHeader decodes and checks a
 * header, then ReadPayload or SkipPayload must consume what it announced before the next
 * ReadHeader. All three get their bytes through Fill, which does one read under the deadline,
 * usually into a shared buffer that may also take in the start of the next frame. Progress is kept
 * in the reader, so a read that timed out can be called again and goes on where it stopped.
 * WriteFrame keeps no state between calls and reports through `partial` whether a failed frame was
 * begun.
 */
#include "frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brel::shelf::vorn::uds {

namespace {

// How far a blocking recv under SO_RCVTIMEO may run past a call's deadline
// before we poll with the exact remaining time instead. The first read of a
// reply starts microseconds after its deadline was set, so it stays on the
// one-syscall path; later reads of a slow frame take the exact one.
constexpr std::chrono::milliseconds kOverrunSlack{2};

// Takes the error number by value, so that the allocations made while building the text cannot
// change it first.
std::string Errno(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

const char* FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kHello:
      return "hello";
    case FrameKind::kHelloReply:
      return "hello-reply";
    case FrameKind::kRequest:
      return "request";
    case FrameKind::kReply:
      return "reply";
    case FrameKind::kError:
      return "error";
  }
  // Reached only by a value cast from outside the enumerators; with no default case the compiler
  // can warn about a kind left out above.
  return "unknown";
}

WireFrameHeader EncodeFrameHeader(const FrameHeader& header) {
  // Value-initialized so that the reserved bytes go out as zero: DecodeFrameHeader refuses a
  // header where they are not.
  WireFrameHeader wire{};
  std::memcpy(wire.magic, kFrameMagic, sizeof wire.magic);
  wire.version = kFrameVersion;
  wire.kind = static_cast<uint8_t>(header.kind);
  PutU32(wire.sequence, header.sequence);
  PutU32(wire.length, header.length);
  return wire;
}

// Checks run from the most general to the most specific: magic, then version, and only then the
// fields whose meaning depends on the version. `header` is written only after every check has
// passed, so on false it keeps its old contents and only `error` is set.
bool DecodeFrameHeader(const WireFrameHeader& wire, uint32_t max_payload, FrameHeader* header,
                       std::string* error) {
  if (std::memcmp(wire.magic, kFrameMagic, sizeof wire.magic) != 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "bad frame magic %02x %02x %02x (not a vorn peer)",
                  wire.magic[0], wire.magic[1], wire.magic[2]);
    *error = buf;
    return false;
  }
  if (wire.version != kFrameVersion) {
    *error = "unsupported frame version " + std::to_string(wire.version) + " (this side speaks " +
             std::to_string(kFrameVersion) + ")";
    return false;
  }
  if (wire.reserved[0] != 0 || wire.reserved[1] != 0 || wire.reserved[2] != 0) {
    *error = "reserved frame header bytes are not zero";
    return false;
  }
  if (wire.kind < static_cast<uint8_t>(FrameKind::kHello) ||
      wire.kind > static_cast<uint8_t>(FrameKind::kError)) {
    *error = "unknown frame kind " + std::to_string(wire.kind);
    return false;
  }
  // Bounded here, before ReadPayload makes a stream of this size from the peer's number. A length
  // equal to max_payload still passes.
  const uint32_t length = GetU32(wire.length);
  if (length > max_payload) {
    *error = "frame payload of " + std::to_string(length) + " bytes exceeds the limit of " +
             std::to_string(max_payload) + " bytes";
    return false;
  }
  header->kind = static_cast<FrameKind>(wire.kind);
  header->sequence = GetU32(wire.sequence);
  header->length = length;
  return true;
}

namespace {

// Up to this many descriptors are taken from one read; more are a broken
// peer, and the kernel closes the excess.
constexpr size_t kMaxDescriptorsPerRead = 4;

// Like recv, but appends any descriptors that came along to `sink`, which owns them from then on.
// Returns what recvmsg returned, with errno untouched on failure.
ssize_t RecvWithDescriptors(int fd, uint8_t* dst, size_t room, int flags,
                            std::vector<UniqueFd>* sink) {
  iovec iov{dst, room};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerRead)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Close-on-exec is set as the descriptors are received; setting it afterwards would leave a
  // moment in which another thread's fork and exec could inherit them.
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the control header as well. With two descriptors and a 16-byte header it is
    // 24, and (24 - 16) / 4 gives 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      // Copied out bytewise, since CMSG_DATA is not guaranteed to be aligned for an int.
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      sink->emplace_back(received);
    }
  }
  return n;
}

}  // namespace

// `socket_timeout` has to match the SO_RCVTIMEO of `fd`: Fill relies on it to judge whether a
// blocking recv ends in time. Zero makes every read with a finite deadline poll first.
FrameReader::FrameReader(int fd, std::chrono::milliseconds socket_timeout)
    : fd_(fd), socket_timeout_(socket_timeout) {}

// Returns kOk after one read that brought at least one byte, not when `cap` is full; callers loop.
// With `into` null the bytes are appended to the buffer and counted in have_; otherwise they go
// straight to `into` and the buffer stays as it is.
IoStatus FrameReader::Fill(Deadline deadline, uint8_t* into, size_t cap, size_t* got,
                           std::string* error) {
  uint8_t* dst = into;
  size_t room = cap;
  if (dst == nullptr) {
    if (have_ == 0) {
      begin_ = 0;
    } else if (begin_ + have_ == kBufferBytes) {
      // Unread bytes touch the end of the buffer, so they move to the front to make room behind
      // them. The two ranges may overlap, hence memmove.
      std::memmove(buffer_, buffer_ + begin_, have_);
      begin_ = 0;
    }
    dst = buffer_ + begin_ + have_;
    room = kBufferBytes - begin_ - have_;
  }
  // Callers come here only with an empty buffer or less than a header in it. A read with no room
  // would return 0 and be mistaken below for the peer closing.
  assert(room > 0);
  for (;;) {
    int flags = 0;
    if (deadline.once) {
      flags = MSG_DONTWAIT;
    } else if (deadline.finite) {
      const auto now = Clock::now();
      if (now >= deadline.at) {
        *error = "timed out";
        return IoStatus::kTimeout;
      }
      // For example, with a socket timeout of 100 ms and 99 ms left, 100 <= 99 + 2 holds and a
      // single blocking recv does. With 50 ms left, 100 > 52, so poll waits the 50 ms instead.
      const auto remaining = deadline.at - now;
      const bool blocking_recv_fits =
          socket_timeout_.count() > 0 && socket_timeout_ <= remaining + kOverrunSlack;
      if (!blocking_recv_fits) {
        // Round up: a zero timeout would spin until the deadline.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r < 0) {
          if (errno == EINTR) continue;
          *error = Errno("poll", errno);
          return IoStatus::kSystemError;
        }
        if (r == 0) continue;  // the loop head reports the timeout
        // Readiness from poll is only a hint; a blocking recv after a false one could run past the
        // deadline.
        flags = MSG_DONTWAIT;
      }
    }
    // A plain recv would discard descriptors sent with the bytes, so recvmsg is used whenever
    // there is somewhere to put them.
    const ssize_t n = descriptors_ != nullptr
                          ? RecvWithDescriptors(fd_, dst, room, flags, descriptors_)
                          : ::recv(fd_, dst, room, flags);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      if (into == nullptr) have_ += static_cast<size_t>(n);
      return IoStatus::kOk;
    }
    if (n == 0) {
      *error = "peer closed the connection";
      return IoStatus::kPeerGone;
    }
    // EAGAIN: SO_RCVTIMEO ran out, or poll woke us for nothing; the loop head
    // decides whether the deadline has passed.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline.once) {
      *error = "nothing to read yet";
      return IoStatus::kTimeout;
    }
    // Without a finite deadline this retries for as long as it takes: a socket timeout alone does
    // not end the read.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == ECONNRESET) {
      *error = "connection reset by peer";
      return IoStatus::kPeerGone;
    }
    *error = Errno("recv", errno);
    return IoStatus::kSystemError;
  }
}

// On a timeout the bytes read so far stay in the buffer, and the next call completes the header
// from them. If the peer closes between frames the result is kPeerGone; if it closes inside a
// header, kProtocolError.
IoStatus FrameReader::ReadHeader(uint32_t max_payload, Deadline deadline, FrameHeader* header,
                                 std::string* error) {
  assert(!header_pending_ && "the previous frame's payload was not consumed");
  while (have_ < kFrameHeaderBytes) {
    size_t got = 0;
    const IoStatus status = Fill(deadline, nullptr, 0, &got, error);
    if (status == IoStatus::kPeerGone && have_ > 0) {
      *error = "truncated frame header: the connection ended after " + std::to_string(have_) +
               " of " + std::to_string(kFrameHeaderBytes) + " bytes";
      return IoStatus::kProtocolError;
    }
    if (status != IoStatus::kOk) return status;
  }
  WireFrameHeader wire;
  std::memcpy(&wire, buffer_ + begin_, kFrameHeaderBytes);
  // Consumed before decoding, so a rejected header is not seen again; header_pending_ stays false,
  // as there is no payload that could be trusted to follow.
  begin_ += kFrameHeaderBytes;
  have_ -= kFrameHeaderBytes;
  if (!DecodeFrameHeader(wire, max_payload, header, error)) return IoStatus::kProtocolError;
  header_pending_ = true;
  pending_payload_ = header->length;
  return IoStatus::kOk;
}

// May be called again after a timeout, and then resumes in the same stream. `payload` is set only
// once the whole payload is there.
IoStatus FrameReader::ReadPayload(Deadline deadline, std::shared_ptr<ByteStream>* payload,
                                  std::string* error) {
  assert(header_pending_);
  std::shared_ptr<ByteStream> stream = std::move(partial_);
  size_t done = partial_done_;
  partial_done_ = 0;
  if (!stream) stream = std::make_shared<ByteStream>(pending_payload_);
  // pending_payload_ counts only the bytes still missing. If a 1000-byte payload stopped after
  // 300, this is 300 + 700, which is why both counts must move together in the loop below.
  const size_t length = done + pending_payload_;
  uint8_t* dst = stream->mutable_data();
  // Kept for the next call when this one stops early.
  struct Keep {
    // Runs on every way out, exceptions included. On success the stream has been moved into
    // `payload` and is null here, so nothing is kept.
    FrameReader& reader;
    std::shared_ptr<ByteStream>& stream;
    size_t& done;
    ~Keep() {
      if (stream) {
        reader.partial_ = std::move(stream);
        reader.partial_done_ = done;
      }
    }
  } keep{*this, stream, done};
  // An empty payload skips the loop and yields an empty stream without touching the socket.
  while (done < length) {
    if (have_ == 0) {
      const size_t want = length - done;
      size_t got = 0;
      // A remainder larger than the buffer goes straight into the stream; a
      // smaller one is buffered (with whatever follows) and copied.
      const IoStatus status = want >= kBufferBytes ? Fill(deadline, dst + done, want, &got, error)
                                                   : Fill(deadline, nullptr, 0, &got, error);
      if (status == IoStatus::kPeerGone) {
        *error = "truncated frame: the connection ended after " + std::to_string(done + got) +
                 " of " + std::to_string(length) + " payload bytes";
        return IoStatus::kProtocolError;
      }
      if (status != IoStatus::kOk) return status;
      if (want >= kBufferBytes) {
        done += got;
        pending_payload_ -= static_cast<uint32_t>(got);
        continue;
      }
    }
    // The buffer may hold more than this frame. With 500 bytes buffered and 200 missing, 200 are
    // taken and the other 300 stay for the next ReadHeader.
    const size_t take = std::min(have_, length - done);
    std::memcpy(dst + done, buffer_ + begin_, take);
    begin_ += take;
    have_ -= take;
    done += take;
    pending_payload_ -= static_cast<uint32_t>(take);
  }
  stream->SetWrittenForTransport(length);
  header_pending_ = false;
  *payload = std::move(stream);
  return IoStatus::kOk;
}

// Drops the payload through the buffer without allocating for it. pending_payload_ falls with each
// piece, so a call that timed out can simply be repeated.
IoStatus FrameReader::SkipPayload(Deadline deadline, std::string* error) {
  assert(header_pending_);
  while (pending_payload_ > 0) {
    if (have_ == 0) {
      size_t got = 0;
      const IoStatus status = Fill(deadline, nullptr, 0, &got, error);
      if (status == IoStatus::kPeerGone) {
        *error = "truncated frame: the connection ended inside a payload";
        return IoStatus::kProtocolError;
      }
      if (status != IoStatus::kOk) return status;
    }
    const size_t take = std::min<size_t>(have_, pending_payload_);
    begin_ += take;
    have_ -= take;
    pending_payload_ -= static_cast<uint32_t>(take);
  }
  header_pending_ = false;
  return IoStatus::kOk;
}

// Sends header and payload together, without copying the payload. When a failure leaves `partial`
// true, the peer holds the beginning of a frame, and another frame sent after it would be read as
// the rest of this one.
IoStatus WriteFrame(int fd, FrameKind kind, uint32_t sequence, const void* payload, size_t length,
                    std::string* error, bool* partial, Deadline deadline) {
  if (partial != nullptr) *partial = false;
  if (length > UINT32_MAX) {
    *error = "frame payload of " + std::to_string(length) + " bytes cannot be framed";
    return IoStatus::kProtocolError;
  }
  const WireFrameHeader header =
      EncodeFrameHeader(FrameHeader{kind, sequence, static_cast<uint32_t>(length)});
  iovec iov[2];
  iov[0].iov_base = const_cast<WireFrameHeader*>(&header);
  iov[0].iov_len = kFrameHeaderBytes;
  iov[1].iov_base = const_cast<void*>(payload);
  iov[1].iov_len = length;
  msghdr msg{};
  msg.msg_iov = iov;
  // An empty payload is left out altogether, so `payload` may then be null.
  msg.msg_iovlen = length > 0 ? 2 : 1;
  size_t left = kFrameHeaderBytes + length;
  bool sent_any = false;
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would by
  // default end the process.
  const int flags = MSG_NOSIGNAL | (deadline.finite ? MSG_DONTWAIT : 0);
  while (left > 0) {
    const ssize_t n = ::sendmsg(fd, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline.finite) {
        // The deadline matters only once the socket is full: a frame the kernel takes at once is
        // sent even if the deadline has passed.
        const auto remaining = deadline.at - Clock::now();
        if (remaining.count() > 0) {
          // Round up: a zero timeout would spin until the deadline.
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
          pollfd p{fd, POLLOUT, 0};
          // A poll that timed out also goes back to sendmsg; if that still finds no room, no time
          // remains and the timeout is reported below.
          if (::poll(&p, 1, static_cast<int>(ms)) >= 0 || errno == EINTR) continue;
        }
      }
      if (partial != nullptr) *partial = sent_any;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *error = "timed out sending a frame";
        return IoStatus::kTimeout;
      }
      if (errno == EPIPE || errno == ECONNRESET) {
        *error = "peer closed the connection";
        return IoStatus::kPeerGone;
      }
      *error = Errno("sendmsg", errno);
      return IoStatus::kSystemError;
    }
    sent_any = true;
    size_t sent = static_cast<size_t>(n);
    left -= sent;
    // Step past what went out; the kernel may take part of an iovec.
    while (sent > 0 && msg.msg_iovlen > 0) {
      // If the kernel took the header and 100 bytes of a 300-byte payload, the header's entry is
      // dropped here and the payload's then moves on by 100, leaving one entry of 200 bytes for
      // the next sendmsg.
      if (sent >= msg.msg_iov[0].iov_len) {
        sent -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      } else {
        msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + sent;
        msg.msg_iov[0].iov_len -= sent;
        sent = 0;
      }
    }
  }
  return IoStatus::kOk;
}

}  // namespace brel::shelf::vorn::uds
