#include "zebx/bulk_codec.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "vorn/little_endian.h"
#include "vorn/marshallers.h"

namespace brel::iface::zebx::detail {

using brel::shelf::vorn::IntMarshaller;
using brel::shelf::vorn::LoadLittleEndian;
using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::StoreLittleEndian;
using brel::shelf::vorn::StreamUnderflowError;
using brel::shelf::vorn::StringMarshaller;

namespace {

constexpr size_t kLength = 4;
constexpr size_t kMostCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());

void CheckLength(size_t n, const char* what) {
  if (n > kMostCount) {
    throw std::length_error(std::string("zebx: ") + what + " of " + std::to_string(n) +
                            " bytes is too long to encode");
  }
}

void WriteCount(ByteStream& s, size_t count) {
  if (count > kMostCount) {
    throw std::length_error("zebx: a list of " + std::to_string(count) +
                            " elements is too long to encode");
  }
  IntMarshaller::Write(s, static_cast<int32_t>(count));
}

// A count the bytes left could hold, each element at least `min_bytes`.
size_t ReadCount(ByteStream& s, size_t min_bytes) {
  const int32_t count = IntMarshaller::Read(s);
  if (count < 0) throw std::runtime_error("zebx: a list of " + std::to_string(count) + " elements");
  if (static_cast<size_t>(count) > s.remaining() / min_bytes) {
    throw StreamUnderflowError("zebx: a list of " + std::to_string(count) + " elements in the " +
                                   std::to_string(s.remaining()) + " bytes left",
                               static_cast<size_t>(count) * min_bytes, s.remaining());
  }
  return static_cast<size_t>(count);
}

template <typename T>
T ReadFixed(ByteStream& s) {
  return LoadLittleEndian<T>(s.Read(sizeof(T)));
}

bool ReadFlag(ByteStream& s) {
  const uint8_t v = *s.Read(1);
  if (v > 1) throw std::runtime_error("zebx: a flag of " + std::to_string(v) + " (0 or 1 expected)");
  return v == 1;
}

RevisionMark ReadMark(ByteStream& s) {
  RevisionMark mark;
  mark.history = ReadFixed<uint64_t>(s);
  mark.revision = ReadFixed<int64_t>(s);
  return mark;
}

}  // namespace

uint8_t* PutString(uint8_t* p, std::string_view bytes) {
  StoreLittleEndian<int32_t>(p, static_cast<int32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(p + kLength, bytes.data(), bytes.size());
  return p + kLength + bytes.size();
}

size_t ItemsBytes(Span<ItemView> items) {
  size_t total = kLength;
  for (const ItemView& item : items) total += kItemMinBytes + item.key.size() + item.value.size();
  return total;
}

void WriteItems(ByteStream& stream, Span<ItemView> items) {
  WriteCount(stream, items.size());
  for (const ItemView& item : items) {
    CheckLength(item.key.size(), "a key");
    CheckLength(item.value.size(), "a value");
    // One claim per item: its two lengths and bytes are written in place.
    uint8_t* p = stream.Append(kItemMinBytes + item.key.size() + item.value.size());
    PutString(PutString(p, item.key), item.value);
  }
}

void ReadItems(ByteStream& stream, std::vector<ItemView>& out) {
  const size_t count = ReadCount(stream, kItemMinBytes);
  out.clear();
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view key = StringMarshaller::Read(stream);
    out.push_back(ItemView{key, StringMarshaller::Read(stream)});
  }
}

size_t RequestBytes(const ReadRequest& request) {
  size_t total = kLength;
  for (std::string_view key : request.keys) total += kLength + key.size();
  return total + kLength + request.from.size() + 4 + 16 + 1;
}

void WriteRequest(ByteStream& stream, const ReadRequest& request) {
  WriteCount(stream, request.keys.size());
  for (std::string_view key : request.keys) {
    CheckLength(key.size(), "a key");
    StringMarshaller::Write(stream, key);
  }
  CheckLength(request.from.size(), "a key");
  StringMarshaller::Write(stream, request.from);
  uint8_t* p = stream.Append(4 + 16 + 1);
  StoreLittleEndian<uint32_t>(p, request.limit);
  StoreLittleEndian<uint64_t>(p + 4, request.at.history);
  StoreLittleEndian<int64_t>(p + 12, request.at.revision);
  p[20] = request.keys_only ? 1 : 0;
}

void ReadRequestIn(ByteStream& stream, std::vector<std::string_view>& keys, ReadRequest* request) {
  const size_t count = ReadCount(stream, kLength);
  keys.clear();
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back(StringMarshaller::Read(stream));
  request->keys = Span<std::string_view>(keys.data(), keys.size());
  request->from = StringMarshaller::Read(stream);
  request->limit = ReadFixed<uint32_t>(stream);
  request->at = ReadMark(stream);
  request->keys_only = ReadFlag(stream);
}

ReplyView ReadReply(ByteStream& stream, std::vector<EntryView>& entries) {
  ReplyView view;
  view.mark = ReadMark(stream);
  view.more = ReadFlag(stream);
  const size_t count = ReadCount(stream, kEntryMinBytes);
  entries.reserve(entries.size() + count);
  for (size_t i = 0; i < count; ++i) {
    EntryView entry;
    entry.key = StringMarshaller::Read(stream);
    entry.value = StringMarshaller::Read(stream);
    entry.revision = ReadFixed<int64_t>(stream);
    const uint8_t source = *stream.Read(1);
    if (source > static_cast<uint8_t>(Source::kDefault)) {
      throw std::runtime_error("zebx: " + std::to_string(source) + " is no known source");
    }
    entry.source = static_cast<Source>(source);
    entries.push_back(entry);
  }
  return view;
}

}  // namespace brel::iface::zebx::detail

namespace brel::iface::zebx {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::StoreLittleEndian;

EntryWriter::State::State(ByteStream& reply_stream, uint32_t most)
    : reply(reply_stream), header(reply_stream.Append(detail::kReplyHeaderBytes)), limit(most) {}

void EntryWriter::State::Finish() {
  StoreLittleEndian<uint64_t>(header, mark.history);
  StoreLittleEndian<int64_t>(header + 8, mark.revision);
  header[16] = more ? 1 : 0;
  StoreLittleEndian<int32_t>(header + 17, static_cast<int32_t>(count));
}

void EntryWriter::SetMark(const RevisionMark& mark) { state_.mark = mark; }

bool EntryWriter::Add(std::string_view key, std::string_view value, Revision revision,
                      Source source) {
  State& s = state_;
  const size_t left = s.reply.capacity() - s.reply.size();
  // Compared piecewise, so that no sum of a caller's sizes can wrap.
  if ((s.limit != 0 && s.count == s.limit) || key.size() > left || value.size() > left ||
      kBytesPerEntry + key.size() + value.size() > left) {
    s.more = true;
    return false;
  }
  uint8_t* p = s.reply.Append(kBytesPerEntry + key.size() + value.size());
  p = detail::PutString(p, key);
  p = detail::PutString(p, value);
  StoreLittleEndian<int64_t>(p, revision);
  p[8] = static_cast<uint8_t>(source);
  ++s.count;
  return true;
}

}  // namespace brel::iface::zebx
