#ifndef ZEB_SRC_ZEBX_BULK_CODEC_H
#define ZEB_SRC_ZEBX_BULK_CODEC_H

// The byte forms of the bulk methods (protocol.h, kBulk), read in place.
//
//   items    the base's list of items: count (4), then each item as zeb
//            writes it: key, value (4-byte length, then the bytes)
//   request  keys (count, strings), from (string), limit (4), at (history 8,
//            revision 8), keys_only (1)
//   reply    mark (history 8, revision 8), more (1), count (4), then each
//            entry: key, value (strings), revision (8), source (1)
//
// Readers of these keep views into the stream they read: they read every
// length once, check it against what is left before looking at the bytes,
// and never read a byte twice; the views are valid while the stream is.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/codec.h"
#include "zeb/zebx_bulk.h"
#include "zeb/zebx_types.h"

namespace brel::iface::zebx::detail {

using brel::shelf::vorn::ByteStream;

// The fixed part of a reply before its first entry.
inline constexpr size_t kReplyHeaderBytes = 8 + 8 + 1 + 4;
// The fewest bytes of an item and of an entry: their lengths (and fields).
inline constexpr size_t kItemMinBytes = 8;
inline constexpr size_t kEntryMinBytes = EntryWriter::kBytesPerEntry;

// Writes a string's length and bytes at `p` (room for both claimed); past them.
uint8_t* PutString(uint8_t* p, std::string_view bytes);

size_t ItemsBytes(Span<ItemView> items);
void WriteItems(ByteStream& stream, Span<ItemView> items);
// Replaces `out` with views of the items `stream` holds.
void ReadItems(ByteStream& stream, std::vector<ItemView>& out);

size_t RequestBytes(const ReadRequest& request);
void WriteRequest(ByteStream& stream, const ReadRequest& request);
// `keys` holds the request's keys, which `request.keys` then spans.
void ReadRequestIn(ByteStream& stream, std::vector<std::string_view>& keys, ReadRequest* request);

// A reply read in place: its header, and its entries appended to `entries`.
struct ReplyView {
  RevisionMark mark;
  bool more = false;
};
ReplyView ReadReply(ByteStream& stream, std::vector<EntryView>& entries);

}  // namespace brel::iface::zebx::detail

namespace brel::iface::zebx {

// What an EntryWriter writes into: the reply being built, its header
// claimed first and filled in by Finish.
struct __attribute__((visibility("hidden"))) EntryWriter::State {
  State(brel::shelf::vorn::ByteStream& reply, uint32_t limit);
  // Fills in the header; the reply is complete.
  void Finish();

  brel::shelf::vorn::ByteStream& reply;
  uint8_t* header;
  const uint32_t limit;  // entries at most; 0: no limit but the bytes
  uint32_t count = 0;
  bool more = false;
  RevisionMark mark;
};

// What an EntriesSnapshot is made of.
struct EntriesSnapshot::Parts {
  RevisionMark mark;
  bool more = false;
  std::vector<EntryView> entries;
  std::shared_ptr<const void> bytes;
};

}  // namespace brel::iface::zebx

namespace brel::shelf::vorn {

// Items as an argument of a typed call: the base's form.
template <>
struct Codec<brel::iface::zebx::Span<brel::iface::zebx::ItemView>> {
  using Items = brel::iface::zebx::Span<brel::iface::zebx::ItemView>;
  static constexpr size_t kMinBytes = 4;
  static size_t SizeOf(const Items& items) { return brel::iface::zebx::detail::ItemsBytes(items); }
  static void Encode(const StreamPtr& s, const Items& items, const ConnectionPtr&) {
    brel::iface::zebx::detail::WriteItems(*s, items);
  }
};

template <>
struct Codec<brel::iface::zebx::ReadRequest> {
  static constexpr size_t kMinBytes = 4 + 4 + 4 + 16 + 1;
  static size_t SizeOf(const brel::iface::zebx::ReadRequest& r) {
    return brel::iface::zebx::detail::RequestBytes(r);
  }
  static void Encode(const StreamPtr& s, const brel::iface::zebx::ReadRequest& r,
                     const ConnectionPtr&) {
    brel::iface::zebx::detail::WriteRequest(*s, r);
  }
};

}  // namespace brel::shelf::vorn

#endif  // ZEB_SRC_ZEBX_BULK_CODEC_H
