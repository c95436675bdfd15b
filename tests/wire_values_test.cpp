#include "zeb/marshallers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "vorn/byte_stream.h"
#include "wire/count_field.h"
#include "zebmarshaller/value_codec.h"

namespace brel::iface::zeb {
namespace {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::StreamUnderflowError;
using zeb_testing::ScopedAllocationCounter;
using zeb_testing::ThreadAllocationState;

using Bytes = std::vector<uint8_t>;

// "02000000 61" -> {0x02, 0x00, 0x00, 0x00, 0x61}; blanks are ignored.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

// A stream holding exactly these bytes, ready to be read.
Stream StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<ByteStream>(bytes.size());
  stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return stream;
}

// Encodes into a stream allocated with exactly SizeOf bytes, as every writer
// does: an Encode that writes more throws, one that writes less is caught by
// comparing what was written with SizeOf.
template <typename Marshaller, typename T>
Bytes Encode(const T& value, Brokers brokers = nullptr) {
  const int32_t size = Marshaller::SizeOf(value);
  EXPECT_GE(size, 0);
  auto stream = std::make_shared<ByteStream>(static_cast<size_t>(size));
  Marshaller::Encode(stream, value, nullptr, brokers);
  EXPECT_EQ(stream->size(), static_cast<size_t>(size)) << "SizeOf disagrees with Encode";
  return Bytes(stream->data(), stream->data() + stream->size());
}

struct WireCase {
  std::string name;
  std::string hex;
  std::function<Bytes()> encode;
  std::function<int32_t()> size;
  // Decodes from the stream and tells whether the result equals the value.
  std::function<bool(const Stream&)> decodesEqual;
};

template <typename Marshaller, typename T>
WireCase MakeCase(std::string name, T value, std::string hex) {
  return WireCase{
      std::move(name), std::move(hex), [value] { return Encode<Marshaller>(value); },
      [value] { return Marshaller::SizeOf(value); },
      [value](const Stream& s) { return Marshaller::Decode(s, nullptr, nullptr) == value; }};
}

std::vector<WireCase> GoldenCases() {
  return {
      MakeCase<SettingKeysMarshaller>("empty keys", SettingKeys{}, "00000000"),
      MakeCase<SettingValuesMarshaller>("empty values", SettingValues{}, "00000000"),
      MakeCase<SettingItemsMarshaller>("no items", std::vector<SettingItem>{}, "00000000"),
      MakeCase<SettingValuesListMarshaller>("no value lists", std::vector<SettingValues>{},
                                            "00000000"),
      MakeCase<PossibleValuesMarshaller>("default possible values", PossibleValues(),
                                         "00000000 00000000"),
      MakeCase<SettingValuesListMarshaller>("one empty value list",
                                            std::vector<SettingValues>{{}},
                                            "01000000 00000000"),
      // An item has no count: just its two strings.
      MakeCase<SettingItemMarshaller>("empty item", SettingItem(), "00000000 00000000"),
      MakeCase<SettingItemsMarshaller>("one empty item", std::vector<SettingItem>{SettingItem()},
                                       "01000000 00000000 00000000"),
      MakeCase<SettingItemMarshaller>("item", SettingItem("k", "v"), "01000000 6b 01000000 76"),
      MakeCase<SettingKeysMarshaller>("keys keep order, duplicates and empty strings",
                                      SettingKeys{"a", "", "a"},
                                      "03000000 01000000 61 00000000 01000000 61"),
      MakeCase<SettingValuesMarshaller>("values keep every byte",
                                        SettingValues{std::string("\0\xff", 2)},
                                        "01000000 02000000 00 ff"),
      MakeCase<SettingItemsMarshaller>(
          "items in vector order",
          std::vector<SettingItem>{SettingItem("b", "1"), SettingItem("a", "")},
          "02000000 01000000 62 01000000 31 01000000 61 00000000"),
      MakeCase<SettingValuesListMarshaller>("value lists each with a count",
                                            std::vector<SettingValues>{{"x", "y"}, {}, {""}},
                                            "03000000 02000000 01000000 78 01000000 79 "
                                            "00000000 01000000 00000000"),
      // Sub-keys first, then the values.
      MakeCase<PossibleValuesMarshaller>(
          "possible values", PossibleValues({"a", "b"}, {{"1"}, {}}),
          "02000000 01000000 61 01000000 62 02000000 01000000 01000000 31 00000000"),
  };
}

TEST(WireValuesTest, GoldenEncodings) {
  for (const WireCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    const Bytes expected = FromHex(c.hex);
    EXPECT_EQ(ToHex(c.encode()), ToHex(expected));
    EXPECT_EQ(c.size(), static_cast<int32_t>(expected.size()));
  }
}

TEST(WireValuesTest, GoldenEncodingsDecodeBackReadingExactlyTheirBytes) {
  const Bytes trailer = {0xAB, 0xCD};
  for (const WireCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    Bytes bytes = FromHex(c.hex);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    Stream stream = StreamOf(bytes);
    EXPECT_TRUE(c.decodesEqual(stream));
    EXPECT_EQ(stream->remaining(), trailer.size());
  }
}

TEST(WireValuesTest, EveryTruncationOfAGoldenEncodingIsAnUnderflow) {
  for (const WireCase& c : GoldenCases()) {
    const Bytes bytes = FromHex(c.hex);
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(c.name + ", first " + std::to_string(length) + " bytes");
      Stream stream = StreamOf(Bytes(bytes.begin(), bytes.begin() + length));
      EXPECT_THROW(c.decodesEqual(stream), StreamUnderflowError);
    }
  }
}

// Larger values than the golden rows: multi-byte counts and lengths, every
// byte value, empty strings and lists in between.
std::string Pattern(size_t length, size_t seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((seed * 131 + i * 7) & 0xFF);
  return s;
}

SettingValues Strings(size_t count, size_t seed) {
  SettingValues values;
  for (size_t i = 0; i < count; ++i) values.push_back(Pattern((i * 37 + seed) % 300, seed + i));
  return values;
}

template <typename Marshaller, typename T>
void ExpectRoundTrip(const T& value, const Brokers& brokers = nullptr) {
  const Bytes bytes = Encode<Marshaller>(value, brokers);
  Stream stream = StreamOf(bytes);
  EXPECT_TRUE(Marshaller::Decode(stream, nullptr, brokers) == value);
  EXPECT_EQ(stream->remaining(), 0u);
}

TEST(WireValuesTest, LargerValuesRoundTripWithExactSizes) {
  const SettingValues many = Strings(300, 1);
  const SettingKeys keys(many.begin(), many.end());
  std::vector<SettingItem> items;
  for (size_t i = 0; i < 260; ++i) items.emplace_back(Pattern(i, i), Pattern(300 - i, i + 5));
  items.push_back(items.front());  // a duplicate
  std::vector<SettingValues> lists;
  for (size_t i = 0; i < 40; ++i) lists.push_back(Strings(i * 3, i));
  const PossibleValues possible(keys, lists);
  const Brokers brokers = std::make_shared<InterfaceBrokers>();

  ExpectRoundTrip<SettingKeysMarshaller>(keys);
  ExpectRoundTrip<SettingValuesMarshaller>(many);
  ExpectRoundTrip<SettingItemMarshaller>(items[100]);
  ExpectRoundTrip<SettingItemsMarshaller>(items);
  ExpectRoundTrip<SettingValuesListMarshaller>(lists);
  ExpectRoundTrip<PossibleValuesMarshaller>(possible);
  ExpectRoundTrip<PossibleValuesMarshaller>(possible, brokers);

  // 300 elements: the count is little-endian over more than one byte.
  const Bytes encoded = Encode<SettingValuesMarshaller>(many);
  EXPECT_EQ(ToHex(Bytes(encoded.begin(), encoded.begin() + 4)), "2c 01 00 00");
}

// Long lists are walked another way (fetching records ahead): the bytes are
// still the count followed by each item's own encoding, and read back equal.
TEST(WireValuesTest, ALongListEncodesAsItsItemsOneAfterAnother) {
  std::vector<SettingItem> items;
  for (size_t i = 0; i < 5000; ++i) items.emplace_back(Pattern(i % 40, i), Pattern(i % 70, i + 1));
  Bytes expected = Encode<SettingValuesMarshaller>(SettingValues{});  // 4-byte count, patched:
  const auto count = static_cast<uint32_t>(items.size());
  for (int b = 0; b < 4; ++b) expected[b] = static_cast<uint8_t>(count >> (8 * b));
  for (const SettingItem& item : items) {
    const Bytes one = Encode<SettingItemMarshaller>(item);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(Encode<SettingItemsMarshaller>(items), expected);
  ExpectRoundTrip<SettingItemsMarshaller>(items);
}

struct ListDecoder {
  const char* name;
  // Decodes one list and answers its element count.
  std::function<size_t(const Stream&)> decodeCount;
};

const ListDecoder kListDecoders[] = {
    {"keys", [](const Stream& s) { return SettingKeysMarshaller::Decode(s, nullptr, nullptr).size(); }},
    {"values",
     [](const Stream& s) { return SettingValuesMarshaller::Decode(s, nullptr, nullptr).size(); }},
    {"items",
     [](const Stream& s) { return SettingItemsMarshaller::Decode(s, nullptr, nullptr).size(); }},
    {"value lists",
     [](const Stream& s) {
       return SettingValuesListMarshaller::Decode(s, nullptr, nullptr).size();
     }},
};

TEST(WireValuesTest, NegativeCountIsAnEmptyListAndConsumesOnlyTheCount) {
  for (const char* count : {"ffffffff", "00000080"}) {
    for (const ListDecoder& decoder : kListDecoders) {
      SCOPED_TRACE(std::string(decoder.name) + ", count " + count);
      Stream stream = StreamOf(FromHex(std::string(count) + " 01020304"));
      EXPECT_EQ(decoder.decodeCount(stream), 0u);
      EXPECT_EQ(stream->position(), 4u);
    }
  }

  // The next field starts right after a negative count, also inside a value.
  Stream lists = StreamOf(FromHex("02000000 ffffffff 01000000 01000000 61"));
  EXPECT_EQ(SettingValuesListMarshaller::Decode(lists, nullptr, nullptr),
            (std::vector<SettingValues>{{}, {"a"}}));
  EXPECT_EQ(lists->remaining(), 0u);

  Stream possible = StreamOf(FromHex("ffffffff 01000000 00000000"));
  EXPECT_EQ(PossibleValuesMarshaller::Decode(possible, nullptr, nullptr),
            PossibleValues({}, {{}}));
  EXPECT_EQ(possible->remaining(), 0u);
}

// A hostile count costs nothing before its elements arrive: no capacity is
// reserved from it, and the missing bytes end in the runtime's underflow error.
TEST(WireValuesTest, LyingCountEndsInUnderflowWithoutAllocatingFromIt) {
  // Enough for a handful of elements and the exception; far below what any
  // reservation from the counts below would take.
  constexpr size_t kSmallAllocation = 4096;
  struct LyingCount {
    const char* name;
    std::string hex;
  };
  const LyingCount counts[] = {
      {"largest count, nothing after it", "ffffff7f"},
      {"a million, then two strings' worth of bytes", "40420f00 00000000 00000000"},
      // Within what an items decoder stages per thread before giving the list
      // room: the staging list must not be sized from the count either.
      {"a thousand, then two strings' worth of bytes", "e8030000 00000000 00000000"},
  };
  for (const LyingCount& count : counts) {
    for (const ListDecoder& decoder : kListDecoders) {
      SCOPED_TRACE(std::string(decoder.name) + ", " + count.name);
      Stream stream = StreamOf(FromHex(count.hex));
      bool underflow = false;
      {
        ScopedAllocationCounter counter;
        try {
          decoder.decodeCount(stream);
        } catch (const StreamUnderflowError&) {
          underflow = true;
        }
      }
      EXPECT_TRUE(underflow);
      EXPECT_LT(ThreadAllocationState().largest, kSmallAllocation);
    }
  }
}

// Once every element a count announces is in the stream, a list costs one
// allocation for its storage and what its values need by themselves (records,
// strings beyond the small-string buffer): no growth, no intermediate copies.
TEST(WireValuesTest, ADecodedListCostsItsStorageAndWhatItsValuesNeed) {
  const size_t inlineBytes = std::string().capacity();
  const std::string longText(inlineBytes + 1, 'l');
  std::vector<SettingItem> items;
  SettingValues strings;
  for (size_t i = 0; i < 100; ++i) {
    items.emplace_back(i % 2 ? longText : "k", i % 3 ? longText : "");
    strings.push_back(i % 2 ? longText : "s");
  }
  const size_t longStrings = 50;
  const std::vector<SettingValues> lists = {strings, {}, strings};
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<size_t(const Stream&)> decode;  // answers the element count
    size_t expected;
  };
  const Case kCases[] = {
      {"keys", Encode<SettingKeysMarshaller>(SettingKeys(strings.begin(), strings.end())),
       [](const Stream& s) { return SettingKeysMarshaller::Decode(s, nullptr, nullptr).size(); },
       1 + longStrings},
      {"items", Encode<SettingItemsMarshaller>(items),
       [](const Stream& s) { return SettingItemsMarshaller::Decode(s, nullptr, nullptr).size(); },
       1 + items.size() + 50 + 66},
      {"value lists", Encode<SettingValuesListMarshaller>(lists),
       [](const Stream& s) {
         return SettingValuesListMarshaller::Decode(s, nullptr, nullptr).size();
       },
       1 + 2 * (1 + longStrings)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.decode(StreamOf(c.bytes));  // one-time set-up of the process stays out of the count
    Stream stream = StreamOf(c.bytes);
    size_t elements = 0;
    const auto counted = zeb_testing::CountAllocations([&] { elements = c.decode(stream); });
    EXPECT_GT(elements, 0u);
    EXPECT_EQ(counted.count, c.expected);
  }
}

// Lists of items long enough to be staged in the thread's kept list before
// getting room of their own: each decode gives exactly its own list, appended
// after what the target already holds, whatever the previous decode on the
// thread left (a longer list, a failure halfway); a failure leaves the target
// as it was.
TEST(WireValuesTest, StagedItemListsDecodeIndependentlyOfThePreviousOne) {
  const auto itemsOf = [](size_t n, size_t seed) {
    std::vector<SettingItem> items;
    for (size_t i = 0; i < n; ++i) items.emplace_back(Pattern(i % 30, seed + i), Pattern(i % 50, i));
    return items;
  };
  const std::vector<SettingItem> before = {SettingItem("kept", "as it was")};
  const std::vector<SettingItem> thousand = itemsOf(1000, 1);
  Bytes halfSent = Encode<SettingItemsMarshaller>(itemsOf(600, 2));
  halfSent.resize(halfSent.size() / 2);
  struct Step {
    const char* name;
    Bytes bytes;
    std::vector<SettingItem> expected;  // appended after `before`; empty: underflow
  };
  const Step kSteps[] = {
      {"a thousand", Encode<SettingItemsMarshaller>(thousand), thousand},
      {"a hundred after a longer list", Encode<SettingItemsMarshaller>(itemsOf(100, 3)),
       itemsOf(100, 3)},
      {"half of a list", halfSent, {}},
      {"a thousand again after a failure", Encode<SettingItemsMarshaller>(thousand), thousand},
      {"ten thousand: beyond what is staged", Encode<SettingItemsMarshaller>(itemsOf(10000, 4)),
       itemsOf(10000, 4)},
      {"sixty after all of them", Encode<SettingItemsMarshaller>(itemsOf(60, 5)), itemsOf(60, 5)},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    std::vector<SettingItem> out = before;
    Stream stream = StreamOf(step.bytes);
    if (step.expected.empty()) {
      EXPECT_THROW(wire::DecodeItems(*stream, out), StreamUnderflowError);
      EXPECT_EQ(out, before);
      continue;
    }
    wire::DecodeItems(*stream, out);
    std::vector<SettingItem> expected = before;
    expected.insert(expected.end(), step.expected.begin(), step.expected.end());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(stream->remaining(), 0u);
  }
}

// The keys a stub decodes over the strings of its previous call: every mix of
// longer, shorter and empty lists ends up holding exactly what was sent.
TEST(WireValuesTest, DecodingOverAnotherListGivesExactlyTheDecodedOne) {
  const std::vector<std::string> kLists[] = {
      {}, {"a"}, {"a", std::string(40, 'b'), ""}, {std::string(20, 'c')}, {"d", "e", "f", "g"}};
  for (const auto& before : kLists) {
    for (const auto& sent : kLists) {
      std::vector<std::string> list = before;
      Stream stream =
          StreamOf(Encode<SettingValuesMarshaller>(SettingValues(sent.begin(), sent.end())));
      wire::DecodeStringsReusing(*stream, list);
      EXPECT_EQ(list, sent);
      EXPECT_EQ(stream->remaining(), 0u);
    }
  }
  // A negative count empties the list as well.
  std::vector<std::string> list = {"old"};
  Stream negative = StreamOf(FromHex("ffffffff"));
  wire::DecodeStringsReusing(*negative, list);
  EXPECT_TRUE(list.empty());
}

// Strings that fit the storage they are decoded over cost nothing.
TEST(WireValuesTest, DecodingOverStringsLongEnoughAllocatesNothing) {
  std::vector<std::string> list = {std::string(40, 'x'), std::string(40, 'y')};
  const SettingValues sent = {std::string(30, 'a'), std::string(40, 'b')};
  Stream stream = StreamOf(Encode<SettingValuesMarshaller>(sent));
  const auto counted =
      zeb_testing::CountAllocations([&] { wire::DecodeStringsReusing(*stream, list); });
  EXPECT_EQ(counted.count, 0u);
  EXPECT_EQ(list, std::vector<std::string>(sent.begin(), sent.end()));
}

// An item whose key and value do not both fit is not begun: the stream keeps
// the items before it whole.
TEST(WireValuesTest, AnItemTooLargeForWhatIsLeftWritesNothingOfIt) {
  const std::vector<SettingItem> items = {SettingItem("a", "1"), SettingItem("key", "value")};
  const int32_t size = SettingItemsMarshaller::SizeOf(items);
  auto stream = std::make_shared<ByteStream>(static_cast<size_t>(size - 1));
  EXPECT_THROW(SettingItemsMarshaller::Encode(stream, items, nullptr, nullptr),
               brel::shelf::vorn::StreamOverflowError);
  EXPECT_EQ(ToHex(Bytes(stream->data(), stream->data() + stream->size())),
            "02 00 00 00 01 00 00 00 61 01 00 00 00 31");
}

TEST(WireValuesTest, CountFieldLimits) {
  auto stream = std::make_shared<ByteStream>(8);
  wire::WriteCount(*stream, wire::kMaxCount);
  EXPECT_EQ(ToHex(Bytes(stream->data(), stream->data() + stream->size())), "ff ff ff 7f");
  // A longer list has no wire form: refused before anything is written.
  EXPECT_THROW(wire::WriteCount(*stream, wire::kMaxCount + 1), std::length_error);
  EXPECT_EQ(stream->size(), 4u);

  Stream smallest = StreamOf(FromHex("00000080"));
  EXPECT_EQ(wire::ReadCount(*smallest), std::numeric_limits<int32_t>::min());

  // Sizes beyond an int32 never wrap into small or negative figures.
  wire::SizeSum sum(wire::kCountBytes);
  sum.Add(std::numeric_limits<int32_t>::max());
  EXPECT_EQ(sum.Result(), wire::kNoWireFormSize);
  sum.Add(1);
  EXPECT_EQ(sum.Result(), wire::kNoWireFormSize);
  wire::SizeSum wrapped;
  wrapped.Add(-5);  // a string size that did not fit an int32 itself
  wrapped.Add(10);
  EXPECT_EQ(wrapped.Result(), wire::kNoWireFormSize);
  // Strings are sized from their length: one beyond the string form's limit
  // has no wire form, where its int32 size would have wrapped to a small one.
  wire::SizeSum strings(wire::kCountBytes);
  strings.AddString(brel::shelf::vorn::StringMarshaller::kMaxLength);
  EXPECT_EQ(strings.Result(), wire::kNoWireFormSize);
  wire::SizeSum beyond;
  beyond.AddString(size_t{1} << 32);
  EXPECT_EQ(beyond.Result(), wire::kNoWireFormSize);
  wire::SizeSum ordinary;
  ordinary.AddString(5);
  EXPECT_EQ(ordinary.Result(), 9);
}

}  // namespace
}  // namespace brel::iface::zeb
