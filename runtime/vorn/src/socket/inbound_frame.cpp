/*
 * Assembles one frame at a time: first the header in a fixed array, then the payload in a buffer
 * that grows on demand. Payload bytes are either copied in by Consume or received in place through
 * DirectRoom and then CommitDirect; both paths advance the same count and completion flag.
 * TakePayload hands the buffer over and resets that state, and has to come before the next
 * Consume.
 */
#include "inbound_frame.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace brel::shelf::vorn::uds {

size_t InboundFrame::Consume(const uint8_t* data, size_t size, uint32_t max_payload,
                             std::string* error) {
  assert(!complete_ && "the complete frame was not taken");
  size_t used = 0;
  if (!have_header_) {
    if (header_have_ == 0 && size > 0) started_at_ = std::chrono::steady_clock::now();
    const size_t take = std::min(kFrameHeaderBytes - header_have_, size);
    std::memcpy(header_bytes_ + header_have_, data, take);
    header_have_ += take;
    used += take;
    if (header_have_ < kFrameHeaderBytes) return used;
    WireFrameHeader wire;
    std::memcpy(&wire, header_bytes_, sizeof wire);
    if (!DecodeFrameHeader(wire, max_payload, &header_, error)) return used;
    have_header_ = true;
    payload_have_ = 0;
  }
  // A payload of length 0 skips the loop and completes at once. Bytes beyond this frame are not
  // taken, so the caller must offer them again after TakePayload.
  while (used < size && payload_have_ < header_.length) {
    const size_t incoming = std::min<size_t>(size - used, header_.length - payload_have_);
    size_t room = 0;
    uint8_t* dst = PayloadRoom(incoming, &room);
    const size_t take = std::min(room, incoming);
    std::memcpy(dst, data + used, take);
    payload_have_ += take;
    used += take;
  }
  complete_ = payload_have_ == header_.length;
  return used;
}

uint8_t* InboundFrame::PayloadRoom(size_t incoming, size_t* room) {
  const size_t length = header_.length;
  if (!payload_ || payload_have_ == payload_->capacity()) {
    // For a length of 100000 with 20000 bytes at hand the first buffer is 20000; once full it
    // grows to 40000, 80000 and then 100000, where the length caps it.
    const size_t grown = payload_ ? 2 * payload_->capacity() : 0;
    const size_t capacity =
        std::min(length, std::max({kFirstStep, grown, payload_have_ + incoming}));
    auto bigger = std::make_shared<ByteStream>(capacity);
    if (payload_have_ > 0) std::memcpy(bigger->mutable_data(), payload_->data(), payload_have_);
    payload_ = std::move(bigger);
  }
  *room = payload_->capacity() - payload_have_;
  return payload_->mutable_data() + payload_have_;
}

uint8_t* InboundFrame::DirectRoom(size_t min_direct, size_t* room) {
  if (!have_header_ || complete_ || header_.length - payload_have_ < min_direct) return nullptr;
  // No bytes are at hand yet, so growth follows kFirstStep and doubling alone.
  return PayloadRoom(0, room);
}

// `n` must not exceed the room DirectRoom gave: past the length, the equality below would never
// hold.
void InboundFrame::CommitDirect(size_t n) {
  payload_have_ += n;
  complete_ = payload_have_ == header_.length;
}

std::shared_ptr<ByteStream> InboundFrame::TakePayload() {
  assert(complete_);
  std::shared_ptr<ByteStream> payload =
      payload_ ? std::move(payload_) : std::make_shared<ByteStream>(0);
  payload->SetWrittenForTransport(header_.length);
  payload_.reset();
  header_have_ = 0;
  have_header_ = false;
  complete_ = false;
  payload_have_ = 0;
  return payload;
}

std::string InboundFrame::DescribeProgress() const {
  if (!have_header_) {
    return std::to_string(header_have_) + " of " + std::to_string(kFrameHeaderBytes) +
           " header bytes";
  }
  return std::to_string(payload_have_) + " of " + std::to_string(header_.length) +
         " payload bytes";
}

std::string InboundFrame::DescribeTruncation() const {
  if (!have_header_) {
    return "truncated frame header: the connection ended after " + std::to_string(header_have_) +
           " of " + std::to_string(kFrameHeaderBytes) + " bytes";
  }
  return "truncated frame: the connection ended after " + std::to_string(payload_have_) + " of " +
         std::to_string(header_.length) + " payload bytes";
}

}  // namespace brel::shelf::vorn::uds
