/*
 * Turns item lists, read requests and read replies into bytes on a ByteStream and back. The
 * writers check sizes before narrowing them to the 4-byte lengths sent. The list readers take a
 * count, hold it against the bytes left, then let a Cursor hand out views into the stream's own
 * buffer and move the stream once at the end. On the serving side EntryWriter fills a reply of
 * fixed capacity: State claims the header, Add appends entries, and Finish goes back to write the
 * header that ReadReply expects.
 */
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

// The size of the int32 ahead of a string's bytes, and of the count ahead of a list.
constexpr size_t kLength = 4;
constexpr size_t kMostCount = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Needed before PutString, which narrows the size to int32_t without looking: a larger size would
// go out as a wrong or negative length.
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
  // Dividing keeps the check free of overflow, and a count that passes is small enough to reserve
  // for. With 20 bytes left and elements of at least 8, a count of 2 passes and 3 throws before
  // memory is claimed for it.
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

// Takes one byte and throws on 2 to 255, rather than reading them as true.
bool ReadFlag(ByteStream& s) {
  const uint8_t v = *s.Read(1);
  if (v > 1) throw std::runtime_error("zebx: a flag of " + std::to_string(v) + " (0 or 1 expected)");
  return v == 1;
}

// History comes first, then revision, 16 bytes in all; WriteRequest and EntryWriter::State::Finish
// store them in this order.
RevisionMark ReadMark(ByteStream& s) {
  RevisionMark mark;
  mark.history = ReadFixed<uint64_t>(s);
  mark.revision = ReadFixed<int64_t>(s);
  return mark;
}

// The bytes a reader has left, read through a pointer: each field checked
// against what is left as it is read, nothing read twice. Lists of views are
// read this way rather than field by field through the stream, which costs
// a call and two checks per field; the stream is advanced past what was read
// at the end (Finish).
class Cursor {
 public:
  // p_ and end_ are worked out from begin_, so begin_ must stay declared ahead of them. The
  // stream's own position does not move until Finish, so nothing else may read the stream while a
  // Cursor is in use.
  explicit Cursor(ByteStream& s) : stream_(s), begin_(s.data() + s.position()), p_(begin_),
                                   end_(begin_ + s.remaining()) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  std::string_view String() {
    Need(kLength);
    const int32_t n = LoadLittleEndian<int32_t>(p_);
    p_ += kLength;
    // The sign is tested before the cast, and left() no longer counts the length itself. With 10
    // bytes left, a length of 6 passes and leaves 0; a length of 7 throws.
    if (n < 0 || static_cast<size_t>(n) > left()) BadLength(n, left());
    const std::string_view bytes(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return bytes;
  }
  template <typename T>
  T Fixed() {
    Need(sizeof(T));
    const T v = LoadLittleEndian<T>(p_);
    p_ += sizeof(T);
    return v;
  }
  uint8_t Byte() {
    Need(1);
    return *p_++;
  }
  // Moves the stream past what was read.
  void Finish() { stream_.Read(static_cast<unsigned>(p_ - begin_)); }

 private:
  void Need(size_t n) {
    // Compares sizes instead of forming p_ + n, which could point past the end of the buffer.
    if (n > left()) throw StreamUnderflowError(n, left());
  }
  // Kept out of line so that building the message stays out of String's usual path. A negative
  // length is reported as the unsigned number its bits make: -1 is given as 4294967295 bytes
  // wanted.
  [[noreturn]] __attribute__((noinline)) static void BadLength(int32_t n, size_t left) {
    if (n < 0) {
      throw StreamUnderflowError("zebx: string length " + std::to_string(n) + " is negative (" +
                                     std::to_string(left) + " bytes left)",
                                 static_cast<uint32_t>(n), left);
    }
    throw StreamUnderflowError(static_cast<size_t>(n), left);
  }

  ByteStream& stream_;
  const uint8_t* const begin_;
  const uint8_t* p_;
  const uint8_t* const end_;
};

}  // namespace

uint8_t* PutString(uint8_t* p, std::string_view bytes) {
  StoreLittleEndian<int32_t>(p, static_cast<int32_t>(bytes.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p + kLength, bytes.data(), bytes.size());
  return p + kLength + bytes.size();
}

// Has to agree with what WriteItems writes, as the codec gives this as the encoded size. One item
// with key "ab" and value "xyz" takes 4 + 8 + 2 + 3 = 17 bytes.
size_t ItemsBytes(Span<ItemView> items) {
  size_t total = kLength;
  for (const ItemView& item : items) total += kItemMinBytes + item.key.size() + item.value.size();
  return total;
}

// Lengths are checked item by item, so a length_error leaves the count and the earlier items
// already in the stream.
void WriteItems(ByteStream& stream, Span<ItemView> items) {
  WriteCount(stream, items.size());
  for (const ItemView& item : items) {
    CheckLength(item.key.size(), "a key");
    CheckLength(item.value.size(), "a value");
    // One claim per item: its two lengths and bytes are written in place.
    uint8_t* p = stream.Append(kItemMinBytes + item.key.size() + item.value.size());
    // The inner call writes the key and returns the place just past it, where the value's length
    // goes.
    PutString(PutString(p, item.key), item.value);
  }
}

void ReadItems(ByteStream& stream, std::vector<ItemView>& out) {
  const size_t count = ReadCount(stream, kItemMinBytes);
  // Filled as read, not made first and then overwritten: for a large list
  // the second pass over its views cost as much as reading them.
  out.clear();
  out.reserve(count);
  // Made only after the count is read, because a Cursor starts from the stream's position at that
  // moment.
  Cursor in(stream);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view key = in.String();
    out.push_back(ItemView{key, in.String()});
  }
  in.Finish();
}

// An empty request takes 4 + 4 + 0 + 21 = 29 bytes, which is the codec's kMinBytes. Keys "a" and
// "bc" add 5 and 6.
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
  // The fixed tail is claimed once: limit at 0, history at 4, revision at 12 and keys_only at 20,
  // 21 bytes together.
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
  {
    Cursor in(stream);
    for (size_t i = 0; i < count; ++i) keys.push_back(in.String());
    // The fields below are read through the stream itself, so it must first be moved past the
    // keys.
    in.Finish();
  }
  // Taken once the list has stopped growing. The span points into the caller's vector, which must
  // outlive the request and not be changed meanwhile.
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
  // Entries are added after those already in the list, unlike ReadItems, which clears first.
  entries.reserve(entries.size() + count);
  Cursor in(stream);
  for (size_t i = 0; i < count; ++i) {
    EntryView entry;
    entry.key = in.String();
    entry.value = in.String();
    entry.revision = in.Fixed<int64_t>();
    const uint8_t source = in.Byte();
    // Checked while still a plain number, so that no value beyond the last known source becomes a
    // Source.
    if (source > static_cast<uint8_t>(Source::kDefault)) {
      throw std::runtime_error("zebx: " + std::to_string(source) + " is no known source");
    }
    entry.source = static_cast<Source>(source);
    entries.push_back(entry);
  }
  in.Finish();
  return view;
}

}  // namespace brel::iface::zebx::detail

namespace brel::iface::zebx {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::StoreLittleEndian;

// The header goes first, but its count and more flag are known only after the last Add. Finish
// writes through this pointer, so the buffer must not move before then.
EntryWriter::State::State(ByteStream& reply_stream, uint32_t most)
    : reply(reply_stream), header(reply_stream.Append(detail::kReplyHeaderBytes)), limit(most) {}

void EntryWriter::State::Finish() {
  StoreLittleEndian<uint64_t>(header, mark.history);
  StoreLittleEndian<int64_t>(header + 8, mark.revision);
  header[16] = more ? 1 : 0;
  StoreLittleEndian<int32_t>(header + 17, static_cast<int32_t>(count));
}

// Only stored until Finish, so it may come before or after the entries.
void EntryWriter::SetMark(const RevisionMark& mark) { state_.mark = mark; }

// Writes an entry whole or not at all; a refusal sets more, which is never cleared again. With a
// limit of 2, the third call returns false and writes nothing, even if bytes are left.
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
  // p now stands past both strings, with 9 claimed bytes left: 8 for the revision and 1 for the
  // source.
  StoreLittleEndian<int64_t>(p, revision);
  p[8] = static_cast<uint8_t>(source);
  ++s.count;
  return true;
}

}  // namespace brel::iface::zebx
