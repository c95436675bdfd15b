#ifndef VORN_SOCKET_FRAME_H
#define VORN_SOCKET_FRAME_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "vorn/byte_stream.h"
#include "vorn/little_endian.h"

namespace brel::shelf::vorn::uds {

// Every message on a connection is one frame: this 16-byte header, then
// `length` payload bytes. Integers are little-endian.
//
//   offset  size  field
//        0     3  magic "VRN"
//        3     1  frame format version (kFrameVersion)
//        4     1  kind (FrameKind)
//        5     3  reserved, zero
//        8     4  sequence number: a request's number, echoed by its reply
//       12     4  payload length
//
// The struct is the wire layout byte for byte (byte arrays only, so neither
// padding nor host byte order can creep in).
struct WireFrameHeader {
  uint8_t magic[3];
  uint8_t version;
  uint8_t kind;
  uint8_t reserved[3];
  uint8_t sequence[4];
  uint8_t length[4];
};
static_assert(sizeof(WireFrameHeader) == 16, "the frame header is 16 bytes on the wire");
static_assert(alignof(WireFrameHeader) == 1, "the frame header has no alignment needs");

constexpr size_t kFrameHeaderBytes = sizeof(WireFrameHeader);
constexpr uint8_t kFrameMagic[3] = {'V', 'R', 'N'};
constexpr uint8_t kFrameVersion = 1;

enum class FrameKind : uint8_t {
  kHello = 1,       // client -> server, first frame of a connection
  kHelloReply = 2,  // server -> client, answers kHello
  kRequest = 3,     // client -> server, a call
  kReply = 4,       // server -> client, the reply of the request with the same sequence
  kError = 5,       // server -> client, instead of kHelloReply or kReply; payload: a message
};

// "hello", "request", ...; "unknown" for a value outside FrameKind.
const char* FrameKindName(FrameKind kind);

struct FrameHeader {
  FrameKind kind = FrameKind::kRequest;
  uint32_t sequence = 0;
  uint32_t length = 0;
};

WireFrameHeader EncodeFrameHeader(const FrameHeader& header);

// Checks magic, version, reserved bytes and kind, and the length against
// `max_payload` (before anyone allocates for it). On failure returns false and
// says why in `error`.
bool DecodeFrameHeader(const WireFrameHeader& wire, uint32_t max_payload,
                                   FrameHeader* header, std::string* error);

// What a read or write of a frame came to.
enum class IoStatus {
  kOk,
  kPeerGone,       // orderly EOF at a frame boundary, ECONNRESET or EPIPE
  kTimeout,        // the deadline passed
  kProtocolError,  // the peer sent something that is not a valid frame (or EOF inside one)
  kSystemError,    // any other errno
};

using Clock = std::chrono::steady_clock;

// A point in time after which a read gives up; Never() waits without limit.
struct Deadline {
  static Deadline Never() { return Deadline{}; }
  static Deadline After(std::chrono::milliseconds timeout) {
    return Deadline{true, Clock::now() + timeout};
  }
  // Nothing but what is there already: one recv that does not wait (a
  // loop's read after the socket was readable); kTimeout when it would.
  static Deadline Now() {
    Deadline d;
    d.once = true;
    return d;
  }
  bool finite = false;
  Clock::time_point at{};
  bool once = false;
};

// Reads frames from one stream socket through a small buffer, so that a small
// frame (header and payload) usually takes a single recv.
//
// Owned by one connection and used by one thread at a time. Does not own the
// descriptor.
class FrameReader final {
 public:
  // Holds a header and a typical small message, so most frames take one recv;
  // larger payloads are read straight into their stream past what is buffered.
  static constexpr size_t kBufferBytes = 8192;

  // `socket_timeout` is the SO_RCVTIMEO the caller set on `fd` (zero: none). A
  // read with a deadline then blocks in recv, with no poll first, when that
  // cannot overrun the deadline by more than a couple of milliseconds.
  explicit FrameReader(int fd, std::chrono::milliseconds socket_timeout = {});
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next header. EOF before its first byte is kPeerGone; EOF inside it
  // is kProtocolError. The caller must then ReadPayload or SkipPayload.
  IoStatus ReadHeader(uint32_t max_payload, Deadline deadline, FrameHeader* header,
                      std::string* error);
  // Reads the payload of the header just read into a new stream of exactly that
  // size, positioned on its first byte. After a timeout (inside the payload
  // too) the next call goes on where this one stopped.
  IoStatus ReadPayload(Deadline deadline, std::shared_ptr<ByteStream>* payload, std::string* error);
  // Consumes the payload of the header just read without allocating for it.
  IoStatus SkipPayload(Deadline deadline, std::string* error);

  // True when bytes of an unfinished frame were consumed or are buffered: after a
  // timeout the stream can then no longer be resynchronised.
  bool InsideFrame() const { return pending_payload_ > 0 || have_ > 0 || header_pending_; }

  // While set (not null), descriptors that arrive with the bytes read
  // (SCM_RIGHTS) are kept there, close-on-exec; otherwise the kernel drops
  // them. Only the hello reply may carry any.
  void CollectDescriptors(std::vector<UniqueFd>* sink) { descriptors_ = sink; }

 private:
  // Buffers more bytes (at least one). `into`/`cap` let a large payload bypass
  // the buffer; with null, bytes go to the buffer.
  IoStatus Fill(Deadline deadline, uint8_t* into, size_t cap, size_t* got, std::string* error);

  const int fd_;
  const std::chrono::milliseconds socket_timeout_;
  uint8_t buffer_[kBufferBytes];
  size_t begin_ = 0;  // first unread buffered byte
  size_t have_ = 0;   // unread buffered bytes
  uint32_t pending_payload_ = 0;
  bool header_pending_ = false;  // a header was read whose payload is not consumed yet
  // The payload being read when a read timed out inside it: the next
  // ReadPayload goes on with it.
  std::shared_ptr<ByteStream> partial_;
  size_t partial_done_ = 0;
  std::vector<UniqueFd>* descriptors_ = nullptr;
};

// Sends one frame (header and payload in one sendmsg where the socket takes
// it), with MSG_NOSIGNAL, finishing short writes and retrying EINTR. With a
// finite `deadline` every sendmsg is nonblocking and a full socket is waited
// for (poll) up to it; otherwise SO_SNDTIMEO bounds the wait. A timeout is
// kTimeout; if part of the frame was written by then the stream is broken,
// which `*partial` reports.
IoStatus WriteFrame(int fd, FrameKind kind, uint32_t sequence, const void* payload,
                    size_t length, std::string* error, bool* partial = nullptr,
                    Deadline deadline = Deadline::Never());

// Puts and gets the 32-bit little-endian integers of frames and hellos.
inline void PutU32(uint8_t* out, uint32_t v) { StoreLittleEndian(out, v); }
inline uint32_t GetU32(const uint8_t* in) { return LoadLittleEndian<uint32_t>(in); }

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_FRAME_H
