#include "zebmarshaller/value_codec.h"

#include <algorithm>
#include <iterator>

#include "values/values_impl.h"
#include "vorn/little_endian.h"
#include "vorn/marshallers.h"
#include "wire/count_field.h"
#include "zebmarshaller/list_scratch.h"

namespace brel::iface::zeb::wire {

using brel::shelf::vorn::StringMarshaller;
using detail::FieldAccess;

namespace {

// Walks the bytes a stream still holds, without consuming any, to learn
// whether the elements a count announces have really arrived.
class Lookahead {
 public:
  explicit Lookahead(const ByteStream& stream)
      : next_(stream.data() + stream.position()), end_(stream.data() + stream.size()) {}

  bool SkipString() {
    if (Left() < StringMarshaller::kLengthBytes) return false;
    const int32_t length = brel::shelf::vorn::LoadLittleEndian<int32_t>(next_);
    next_ += StringMarshaller::kLengthBytes;
    if (length < 0 || static_cast<size_t>(length) > Left()) return false;
    next_ += length;
    return true;
  }

  bool SkipItem() { return SkipString() && SkipString(); }

  bool SkipStrings() {
    if (Left() < kCountBytes) return false;
    const int32_t count = brel::shelf::vorn::LoadLittleEndian<int32_t>(next_);
    next_ += kCountBytes;
    for (int32_t i = 0; i < count; ++i) {
      if (!SkipString()) return false;
    }
    return true;
  }

 private:
  size_t Left() const { return static_cast<size_t>(end_ - next_); }
  const uint8_t* next_;
  const uint8_t* end_;
};

// Lists decode element by element. The count comes from the peer, so it
// reserves nothing by itself: only once every element it announces is seen to
// be in the stream is room made for them all at once (growing element by
// element would allocate and move the list about log2(n) times, and each
// allocation of a large list costs glibc a pass over its free chunks). A list
// whose elements have not all arrived is decoded as it comes and ends in the
// runtime's StreamUnderflowError, having cost memory only for what arrived.
// `kept` elements of `out` come before the decoded ones: its size when
// appending, none when decoding over what it holds.
template <typename Vector, typename Skip, typename DecodeElement>
void DecodeList(ByteStream& stream, Vector& out, size_t kept, Skip skip,
                DecodeElement decodeElement) {
  const int32_t count = ReadCount(stream);
  if (count <= 0) return;
  const size_t needed = kept + static_cast<size_t>(count);
  if (out.capacity() < needed) {
    Lookahead ahead(stream);
    bool present = true;
    for (int32_t i = 0; i < count && present; ++i) present = skip(ahead);
    if (present) out.reserve(needed);
  }
  for (int32_t i = 0; i < count; ++i) decodeElement();
}

}  // namespace

// --- Lists of strings ---------------------------------------------------------------

int32_t SizeOfStrings(const std::vector<std::string>& strings) {
  SizeSum size(kCountBytes);
  for (const std::string& s : strings) size.AddString(s.size());
  return size.Result();
}

void EncodeStrings(ByteStream& stream, const std::vector<std::string>& strings) {
  WriteCount(stream, strings.size());
  for (const std::string& s : strings) StringMarshaller::Write(stream, s);
}

void DecodeStrings(ByteStream& stream, std::vector<std::string>& out) {
  DecodeList(
      stream, out, out.size(), [](Lookahead& ahead) { return ahead.SkipString(); },
      [&] { out.emplace_back(StringMarshaller::Read(stream)); });
}

void DecodeStringsReusing(ByteStream& stream, std::vector<std::string>& out) {
  const size_t reusable = out.size();
  size_t decoded = 0;
  DecodeList(
      stream, out, 0, [](Lookahead& ahead) { return ahead.SkipString(); },
      [&] {
        if (decoded < reusable) {
          StringMarshaller::ReadInto(stream, out[decoded]);
        } else {
          out.emplace_back(StringMarshaller::Read(stream));
        }
        ++decoded;
      });
  if (decoded < out.size())
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(decoded), out.end());
}

// --- Items ----------------------------------------------------------------------------

namespace {
// The two length fields of an item's key and value.
constexpr size_t kItemLengthBytes = size_t{2} * StringMarshaller::kLengthBytes;
// Lists longer than this (their records and strings no longer fit the
// caches) are walked asking for the records kFetchAhead items ahead: far
// enough to hide a miss to memory behind the work on the items in between.
// Shorter lists are walked without: the requests would only cost.
constexpr size_t kFetchAheadFromItems = 4096;
constexpr size_t kFetchAhead = 8;

// Asks for the record of items[i + kFetchAhead] (and, if `strings`, for the
// bytes of its strings) to be brought into the cache.
void FetchAhead(const std::vector<SettingItem>& items, size_t i, bool strings) {
  if (i + kFetchAhead >= items.size()) return;
  const SettingItem& ahead = items[i + kFetchAhead];
  if (strings) {
    __builtin_prefetch(FieldAccess::Key(ahead).data());
    __builtin_prefetch(FieldAccess::Value(ahead).data());
  } else {
    __builtin_prefetch(FieldAccess::RecordAddress(ahead));
  }
}
}  // namespace
// Written from and read into the record itself: the public getters copy both
// strings and the setters move them in once more.

int32_t SizeOfItem(const SettingItem& item) {
  SizeSum size;
  size.AddString(FieldAccess::Key(item).size());
  size.AddString(FieldAccess::Value(item).size());
  return size.Result();
}

// Key and value are claimed at once: one bounds check per item, and a stream
// too short for the item gets none of it.
void EncodeItem(ByteStream& stream, const SettingItem& item) {
  const std::string& key = FieldAccess::Key(item);
  const std::string& value = FieldAccess::Value(item);
  if (key.size() > StringMarshaller::kMaxLength) StringMarshaller::ThrowTooLong(key.size());
  if (value.size() > StringMarshaller::kMaxLength) StringMarshaller::ThrowTooLong(value.size());
  uint8_t* out = stream.Append(kItemLengthBytes + key.size() + value.size());
  StringMarshaller::Put(StringMarshaller::Put(out, key), value);
}

// Both strings are read (and checked) before anything is allocated; the
// record is then made with them in one go.
SettingItem DecodeItem(ByteStream& stream) {
  const std::string_view key = StringMarshaller::Read(stream);
  const std::string_view value = StringMarshaller::Read(stream);
  return FieldAccess::WithRecord(std::make_shared<SettingItemImpl>(key, value));
}

// Summed in 64 bits without a check per item: no list in memory comes near
// overflowing that, and a string too long for the wire makes the whole list
// have no wire form.
int32_t SizeOfItems(const std::vector<SettingItem>& items) {
  uint64_t bytes = kCountBytes;
  size_t longest = 0;
  const size_t n = items.size();
  const bool fetchAhead = n > kFetchAheadFromItems;
  for (size_t i = 0; i < n; ++i) {
    if (fetchAhead) FetchAhead(items, i, false);
    const SettingItem& item = items[i];
    const size_t key = FieldAccess::Key(item).size();
    const size_t value = FieldAccess::Value(item).size();
    bytes += kItemLengthBytes + key + value;
    longest = std::max(longest, std::max(key, value));
  }
  if (longest > StringMarshaller::kMaxLength || bytes > static_cast<uint64_t>(kNoWireFormSize)) {
    return kNoWireFormSize;
  }
  return static_cast<int32_t>(bytes);
}

void ClearItems(std::vector<SettingItem>& items) {
  if (items.size() > kFetchAheadFromItems) {
    for (size_t i = 0; i < items.size(); ++i) {
      FetchAhead(items, i, false);
      FieldAccess::DropRecord(items[i]);
    }
  }
  items.clear();
}

// The items go through a cursor of our own over the stream's free room, and
// the bytes are claimed once at the end. Through the stream, every item would
// reload its members: a byte written through uint8_t* may alias anything, so
// the compiler cannot keep them in registers across a copy. An item that does
// not fit is not begun: the items before it count as written, then the
// stream's overflow is thrown.
namespace {
template <bool kFetchAheadOn>
void EncodeItemsThroughCursor(ByteStream& stream, const std::vector<SettingItem>& items) {
  uint8_t* const start = stream.mutable_data() + stream.size();
  const size_t room = stream.capacity() - stream.size();
  uint8_t* out = start;
  const SettingItem* const first = items.data();
  const size_t n = items.size();
  for (size_t i = 0; i < n; ++i) {
    if (kFetchAheadOn) FetchAhead(items, i, true);
    const std::string& key = FieldAccess::Key(first[i]);
    const std::string& value = FieldAccess::Value(first[i]);
    const size_t keySize = key.size();
    const size_t valueSize = value.size();
    if (keySize > StringMarshaller::kMaxLength) StringMarshaller::ThrowTooLong(keySize);
    if (valueSize > StringMarshaller::kMaxLength) StringMarshaller::ThrowTooLong(valueSize);
    const size_t used = static_cast<size_t>(out - start);
    const size_t need = kItemLengthBytes + keySize + valueSize;
    if (need > room - used) {
      // The items before it stay whole, as with writes one at a time; then
      // the stream's own overflow.
      stream.Append(used);
      stream.Append(need);
    }
    out = StringMarshaller::Put(StringMarshaller::Put(out, key), value);
  }
  stream.Append(static_cast<size_t>(out - start));
}
}  // namespace

// Long lists fetch ahead; the choice is made once per list, not per item.
void EncodeItems(ByteStream& stream, const std::vector<SettingItem>& items) {
  WriteCount(stream, items.size());
  if (items.size() > kFetchAheadFromItems) {
    EncodeItemsThroughCursor<true>(stream, items);
  } else {
    EncodeItemsThroughCursor<false>(stream, items);
  }
}

namespace {
void DecodeItemsInto(ByteStream& stream, std::vector<SettingItem>& out) {
  DecodeList(
      stream, out, out.size(), [](Lookahead& ahead) { return ahead.SkipItem(); },
      [&] { out.push_back(DecodeItem(stream)); });
}

// Room for this many items is a large allocation for glibc (1 KiB and more),
// and a large allocation first merges every small chunk freed since the last
// one: typically all the records and strings of the list the caller dropped
// after the previous call, which leaves this call's per-item allocations
// nothing to reuse but the slow path.
constexpr size_t kStageFromItems = 1024 / sizeof(SettingItem);
}  // namespace

// A list that needs room of its own is decoded into this thread's kept
// staging list first, and only then given room and moved over: the items'
// allocations reuse the chunks the previous list freed, and the one large
// allocation comes after them, with little left to merge. Lists longer than
// the staging list keeps are decoded in place.
void DecodeItems(ByteStream& stream, std::vector<SettingItem>& out) {
  const size_t announced = PeekCount(stream);
  if (announced < kStageFromItems || announced > detail::kMaxKeptElements ||
      out.capacity() - out.size() >= announced) {
    DecodeItemsInto(stream, out);
    return;
  }
  detail::ListScratch<std::vector<SettingItem>, detail::StagingUse> staging;
  std::vector<SettingItem>& staged = staging.list();
  DecodeItemsInto(stream, staged);
  out.reserve(out.size() + staged.size());
  std::move(staged.begin(), staged.end(), std::back_inserter(out));
}

// --- Lists of value lists ---------------------------------------------------------------

int32_t SizeOfValueLists(const std::vector<SettingValues>& lists) {
  SizeSum size(kCountBytes);
  for (const SettingValues& values : lists) size.Add(SizeOfStrings(values));
  return size.Result();
}

void EncodeValueLists(ByteStream& stream, const std::vector<SettingValues>& lists) {
  WriteCount(stream, lists.size());
  for (const SettingValues& values : lists) EncodeStrings(stream, values);
}

void DecodeValueLists(ByteStream& stream, std::vector<SettingValues>& out) {
  DecodeList(
      stream, out, out.size(), [](Lookahead& ahead) { return ahead.SkipStrings(); },
      [&] { DecodeStrings(stream, out.emplace_back()); });
}

// --- Possible values ----------------------------------------------------------------------

int32_t SizeOfPossibleValues(const PossibleValues& value) {
  SizeSum size;
  size.Add(SizeOfStrings(FieldAccess::SubKeys(value)));
  size.Add(SizeOfValueLists(FieldAccess::Values(value)));
  return size.Result();
}

void EncodePossibleValues(ByteStream& stream, const PossibleValues& value) {
  EncodeStrings(stream, FieldAccess::SubKeys(value));
  EncodeValueLists(stream, FieldAccess::Values(value));
}

void DecodePossibleValues(ByteStream& stream, PossibleValues& out) {
  PossibleValuesImpl& record = FieldAccess::Record(out);
  DecodeStrings(stream, record.subKeys);
  DecodeValueLists(stream, record.values);
}

}  // namespace brel::iface::zeb::wire
