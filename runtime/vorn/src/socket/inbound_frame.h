#ifndef VORN_SOCKET_INBOUND_FRAME_H
#define VORN_SOCKET_INBOUND_FRAME_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame.h"
#include "vorn/byte_stream.h"

namespace brel::shelf::vorn::uds {

// The frame a server connection is receiving, assembled from whatever bytes
// arrive, in any split. A length prefix allocates nothing by itself: the
// payload buffer is made when payload bytes arrive, as large as what is there
// (at least kFirstStep, at most the announced length) and grown by doubling
// as more comes, so what a peer makes us hold stays within twice what it has
// sent. A frame that arrives whole gets one buffer of its exact size.
//
// Owned by one connection; used by the thread serving it.
class InboundFrame final {
 public:
  // The smallest payload buffer: a typical request in one allocation, and a
  // dribbling peer holds no more than this per connection.
  static constexpr size_t kFirstStep = size_t{16} * 1024;

  // Takes bytes of [data, data + size) until the frame is complete or the
  // bytes run out; returns how many it took. A header that fails its checks
  // (DecodeFrameHeader against `max_payload`) sets `*error` and stops.
  size_t Consume(const uint8_t* data, size_t size, uint32_t max_payload, std::string* error);

  // When at least `min_direct` payload bytes are still missing: where the next
  // ones may be received straight into (at most `*room`), else null.
  uint8_t* DirectRoom(size_t min_direct, size_t* room);
  void CommitDirect(size_t n);

  bool empty() const { return header_have_ == 0; }  // no byte of a frame yet
  bool complete() const { return complete_; }
  const FrameHeader& header() const { return header_; }
  // When the first byte of this frame arrived.
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }

  // The complete frame's payload, positioned on its first byte; starts over.
  std::shared_ptr<ByteStream> TakePayload();

  // How far the frame got: "X of Y payload bytes" (or header bytes).
  std::string DescribeProgress() const;
  // For the log when the connection ended inside it: "truncated frame ...".
  std::string DescribeTruncation() const;

 private:
  // The one place the payload buffer is allocated and grown; `incoming` is
  // how many payload bytes are at hand right now. Returns where the next
  // bytes go and how many fit.
  uint8_t* PayloadRoom(size_t incoming, size_t* room);

  uint8_t header_bytes_[kFrameHeaderBytes];
  size_t header_have_ = 0;
  bool have_header_ = false;
  bool complete_ = false;
  FrameHeader header_;
  std::shared_ptr<ByteStream> payload_;
  size_t payload_have_ = 0;
  std::chrono::steady_clock::time_point started_at_{};
};

}  // namespace brel::shelf::vorn::uds

#endif  // VORN_SOCKET_INBOUND_FRAME_H
