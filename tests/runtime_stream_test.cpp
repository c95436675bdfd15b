// Byte stream bounds and the exact bytes of the primitive marshallers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/little_endian.h"
#include "vorn/marshallers.h"

namespace vorn = brel::shelf::vorn;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies size() bytes, not capacity(), so comparisons see only what was really written.
Bytes Written(const vorn::ByteStream& s) { return Bytes(s.data(), s.data() + s.size()); }

// The capacity equals the content, so a decoder that asks for more than these bytes runs into the
// end of the stream.
std::shared_ptr<vorn::ByteStream> StreamOf(const Bytes& bytes) {
  auto s = std::make_shared<vorn::ByteStream>(bytes.size());
  s->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return s;
}

TEST(ByteStream, ReadsBackWhatWasWrittenInOrder) {
  vorn::ByteStream s(6);
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4, 5, 6};
  s.Write(a, 3);
  s.Write(b, 3);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.remaining(), 6u);
  // Read returns a pointer to the bytes it consumes. Asking for 4 spans both writes (3 + 3), so
  // this also shows that separate writes lie next to each other in storage.
  const uint8_t* p = s.Read(4);
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(s.position(), 4u);
  p = s.Read(2);
  EXPECT_EQ(Bytes(p, p + 2), (Bytes{5, 6}));
  EXPECT_EQ(s.remaining(), 0u);
}

TEST(ByteStream, WritePastCapacityThrowsAndWritesNothing) {
  vorn::ByteStream s(5);
  const uint8_t four[] = {9, 9, 9, 9};
  s.Write(four, 4);
  // 4 written plus 2 more is 6, one over the capacity of 5. One byte would have fitted, which is
  // why the size is checked next for a partial copy.
  EXPECT_THROW(s.Write(four, 2), vorn::StreamOverflowError);
  EXPECT_EQ(s.size(), 4u);  // the failed write left no partial bytes
  s.Write(four, 1);         // the last byte still fits
  EXPECT_EQ(s.size(), 5u);
  EXPECT_THROW(s.Write(four, 1), vorn::StreamOverflowError);
  // A count so large that a naive `written + n` check could wrap. The copy is
  // never reached (the bounds check throws first); the source goes through a
  // volatile pointer only so that the compiler, seeing Write inline, does not
  // warn about a 4-byte source and a huge count on a path it cannot rule out.
  const uint8_t* volatile source = four;
  // With 5 bytes written, 5 + 4294967295 wraps to 4 in 32 bits and would pass as fitting into 5.
  EXPECT_THROW(s.Write(source, std::numeric_limits<unsigned>::max()), vorn::StreamOverflowError);
}

TEST(ByteStream, ReadPastWrittenBytesThrowsNamingAskedAndLeft) {
  // Capacity beyond the written bytes must not count as readable.
  vorn::ByteStream s(8);
  const uint8_t three[] = {1, 2, 3};
  s.Write(three, 3);
  // Leaves position 1 of 3 written bytes, so 2 remain; counting up to the capacity of 8 would give
  // 7 and let Read(4) through.
  s.Read(1);
  try {
    s.Read(4);
    FAIL() << "Read(4) with 2 bytes left did not throw";
  } catch (const vorn::StreamUnderflowError& e) {
    EXPECT_EQ(e.requested(), 4u);
    EXPECT_EQ(e.remaining(), 2u);
    // The text must carry both numbers, as the message may be all that reaches a log.
    EXPECT_NE(std::string(e.what()).find("4"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("2"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.position(), 1u);  // nothing consumed by the failed read
  // Reads the byte at index 1, whose value is 2, so a read position moved by the failed call would
  // show here as well.
  EXPECT_EQ(*s.Read(2), 2);
}

TEST(ByteStream, UnderflowIsARuntimeErrorAndOverflowALogicError) {
  // The server end tells a hostile peer (runtime_error) from our own bug.
  vorn::ByteStream s(0);
  EXPECT_THROW(s.Read(1), std::runtime_error);
  // A capacity of 0 makes one byte too many in either direction, so both error types come from the
  // same stream.
  EXPECT_THROW(s.Write("x", 1), std::logic_error);
}

TEST(ByteStream, ZeroLengthStreamAndZeroLengthOperations) {
  vorn::ByteStream s(0);
  EXPECT_EQ(s.capacity(), 0u);
  // A null source is accepted with a count of 0, and the empty read below must not throw although
  // nothing is left.
  s.Write(nullptr, 0);
  s.Read(0);
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.position(), 0u);
}

TEST(ByteStream, TransportFillAndReset) {
  vorn::ByteStream s(4);
  // Fills the storage directly, as a transport receiving bytes would. The stream knows nothing of
  // them until SetWrittenForTransport states how many are valid.
  std::memcpy(s.mutable_data(), "\x01\x02\x03", 3);
  s.SetWrittenForTransport(3);
  EXPECT_EQ(s.remaining(), 3u);
  s.Read(3);
  // 5 is more than the capacity of 4, so the announced count is checked even though no bytes are
  // copied by this call.
  EXPECT_THROW(s.SetWrittenForTransport(5), vorn::StreamOverflowError);
  s.SetWrittenForTransport(2);  // resets the read position
  EXPECT_EQ(s.position(), 0u);
  EXPECT_EQ(s.remaining(), 2u);
  s.Reset();
  EXPECT_EQ(s.size(), 0u);
  const uint8_t four[] = {1, 2, 3, 4};
  // Would throw if Reset had cleared only the read position, because 2 bytes would still count as
  // written.
  s.Write(four, 4);  // the whole capacity is usable again
  EXPECT_EQ(s.size(), 4u);
}

// Capacity is the announced size, whatever storage is behind it: inline,
// borrowed from the heap tier of the buffer cache, or the large tier.
TEST(ByteStream, HoldsExactlyItsCapacityWhateverItsStorageAndWhateverItHeldBefore) {
  // Takes the sizes on both sides of the inline limit, where the storage changes, together with
  // the empty stream and two much larger ones.
  const size_t kSizes[] = {
      0, 1, vorn::ByteStream::kInlineCapacity, vorn::ByteStream::kInlineCapacity + 1, 4096, 300000};
  // Fills the stream to the last byte, proves that one more is refused, reads everything back and
  // proves that one more read is refused. It needs a stream with nothing written or read yet.
  auto fill = [](vorn::ByteStream& s, size_t n, uint8_t seed) {
    Bytes bytes(n);
    // The seed shifts the whole pattern: seed 1 gives 1, 8, 15 and seed 2 gives 2, 9, 16. Bytes
    // left from the first message therefore cannot pass for the second.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    s.Write(bytes.data(), static_cast<unsigned>(n));
    EXPECT_THROW(s.Write("x", 1), vorn::StreamOverflowError);
    // Read returns the start of the storage because nothing was read before, so data() + n is the
    // matching end.
    EXPECT_EQ(Bytes(s.Read(static_cast<unsigned>(n)), s.data() + n), bytes);
    EXPECT_THROW(s.Read(1), vorn::StreamUnderflowError);
  };
  // Tries each ordered pair, so rearming is covered for growing, shrinking and keeping the size,
  // across the changes of storage.
  for (size_t first : kSizes) {
    for (size_t second : kSizes) {
      SCOPED_TRACE(std::to_string(first) + " bytes, then rearmed for " + std::to_string(second));
      vorn::ByteStream s(first);
      EXPECT_EQ(s.capacity(), first);
      fill(s, first, 1);
      s.Rearm(second);
      EXPECT_EQ(s.capacity(), second);
      EXPECT_EQ(s.size(), 0u);
      EXPECT_EQ(s.position(), 0u);
      EXPECT_THROW(s.Read(1), vorn::StreamUnderflowError)
          << "nothing of the old message is readable";
      fill(s, second, 2);
    }
  }
}

TEST(ByteStream, AppendClaimsTheWholeFieldOrNothing) {
  vorn::ByteStream s(10);
  // Append hands out a place to write to instead of copying. The caller fills the 6 bytes later,
  // but they count at once, so the next claim starts behind them.
  uint8_t* first = s.Append(6);
  EXPECT_EQ(first, s.mutable_data());
  EXPECT_EQ(s.size(), 6u) << "claimed bytes count as written";
  // 6 + 5 is 11, one over the capacity; the 4 bytes still free must not be handed out as a shorter
  // field.
  EXPECT_THROW(s.Append(5), vorn::StreamOverflowError);
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.Append(4), first + 6);
  // The largest size_t added to the 10 bytes already claimed would wrap to 9 and look as if it
  // fitted.
  EXPECT_THROW(s.Append(static_cast<size_t>(-1)), vorn::StreamOverflowError);
}

// Keeps storing and loading apart from the expected bytes. A store and a load that share the same
// wrong byte order would agree with each other, and only the comparison with bytes reveals it.
struct LittleEndianCase {
  const char* name;
  std::function<void(uint8_t*)> store;
  std::function<bool(const uint8_t*)> loadsBack;
  Bytes bytes;
};

TEST(LittleEndian, EveryWidthLeastSignificantByteFirstAtAnyOffset) {
  const LittleEndianCase kCases[] = {
      {"uint16",
       [](uint8_t* p) { vorn::StoreLittleEndian<uint16_t>(p, 0x1234); },
       [](const uint8_t* p) { return vorn::LoadLittleEndian<uint16_t>(p) == 0x1234; },
       {0x34, 0x12}},
      {"int32 258",
       [](uint8_t* p) { vorn::StoreLittleEndian<int32_t>(p, 258); },
       [](const uint8_t* p) { return vorn::LoadLittleEndian<int32_t>(p) == 258; },
       {0x02, 0x01, 0x00, 0x00}},
      {"int32 -2",
       [](uint8_t* p) { vorn::StoreLittleEndian<int32_t>(p, -2); },
       [](const uint8_t* p) { return vorn::LoadLittleEndian<int32_t>(p) == -2; },
       {0xfe, 0xff, 0xff, 0xff}},
      {"int32 min",
       [](uint8_t* p) { vorn::StoreLittleEndian(p, std::numeric_limits<int32_t>::min()); },
       [](const uint8_t* p) {
         return vorn::LoadLittleEndian<int32_t>(p) == std::numeric_limits<int32_t>::min();
       },
       {0x00, 0x00, 0x00, 0x80}},
      {"uint32 high bit",
       [](uint8_t* p) { vorn::StoreLittleEndian<uint32_t>(p, 0x80000001u); },
       [](const uint8_t* p) { return vorn::LoadLittleEndian<uint32_t>(p) == 0x80000001u; },
       {0x01, 0x00, 0x00, 0x80}},
      {"uint64",
       [](uint8_t* p) { vorn::StoreLittleEndian<uint64_t>(p, 0x0102030405060708ull); },
       [](const uint8_t* p) {
         return vorn::LoadLittleEndian<uint64_t>(p) == 0x0102030405060708ull;
       },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : kCases) {
    // Offsets 0 to 7 put the field at each alignment an 8-byte value can have, so neither function
    // may rely on an aligned pointer.
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset));
      // The furthest byte looked at is index 15 (offset 7 plus 8 bytes), well within 24. The zero
      // fill is what lets the check behind the field notice a stray write.
      uint8_t buffer[24] = {};
      c.store(buffer + offset);
      EXPECT_EQ(Bytes(buffer + offset, buffer + offset + c.bytes.size()), c.bytes);
      EXPECT_EQ(buffer[offset + c.bytes.size()], 0) << "nothing written past the field";
      EXPECT_TRUE(c.loadsBack(buffer + offset));
    }
  }
}

struct IntCase {
  int32_t value;
  Bytes bytes;
};

TEST(IntMarshaller, WritesFourBytesLeastSignificantFirst) {
  // 258 is 1 * 256 + 2, hence 02 01 00 00. The negative values and both limits pin down two's
  // complement, with the sign bit in the last byte.
  const IntCase kCases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},
      {5, {0x05, 0x00, 0x00, 0x00}},
      {258, {0x02, 0x01, 0x00, 0x00}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {-1, {0xff, 0xff, 0xff, 0xff}},
      {-2, {0xfe, 0xff, 0xff, 0xff}},
      {std::numeric_limits<int32_t>::max(), {0xff, 0xff, 0xff, 0x7f}},
      {std::numeric_limits<int32_t>::min(), {0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vorn::IntMarshaller::SizeOf(c.value), 4);
    // Exactly as large as SizeOf says, so an encoder that writes a fifth byte throws. The
    // connection is null because plain values need none.
    auto s = std::make_shared<vorn::ByteStream>(4);
    vorn::IntMarshaller::Encode(s, c.value, nullptr);
    EXPECT_EQ(Written(*s), c.bytes);
    EXPECT_EQ(vorn::IntMarshaller::Decode(s, nullptr), c.value);
  }
}

TEST(ByteMarshaller, WritesOneByte) {
  // 0x7f and 0x80 lie on either side of the sign bit, where a detour through a signed char would
  // change the value.
  for (uint8_t v : {uint8_t{0}, uint8_t{1}, uint8_t{0x7f}, uint8_t{0x80}, uint8_t{0xff}}) {
    SCOPED_TRACE(static_cast<int>(v));
    EXPECT_EQ(vorn::ByteMarshaller::SizeOf(v), 1);
    auto s = std::make_shared<vorn::ByteStream>(1);
    vorn::ByteMarshaller::Encode(s, v, nullptr);
    EXPECT_EQ(Written(*s), Bytes{v});
    EXPECT_EQ(vorn::ByteMarshaller::Decode(s, nullptr), v);
  }
}

struct StringCase {
  const char* name;
  std::string value;
  Bytes bytes;
};

TEST(StringMarshaller, WritesLengthThenBytesAndSizeOfMatches) {
  // The length takes 4 bytes, so "1.0.0" is 4 + 5 = 9 bytes long. The case with embedded zeros
  // passes its length explicitly, since a plain literal would end at the first zero.
  const StringCase kCases[] = {
      {"empty", std::string(), {0, 0, 0, 0}},
      {"ascii", "1.0.0", {5, 0, 0, 0, '1', '.', '0', '.', '0'}},
      {"embedded zeros", std::string("a\0b\0", 4), {4, 0, 0, 0, 'a', 0, 'b', 0}},
      {"high bytes", std::string("\xff\x80", 2), {2, 0, 0, 0, 0xff, 0x80}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorn::StringMarshaller::SizeOf(c.value), static_cast<int32_t>(c.bytes.size()));
    // Sized by SizeOf alone: too small a result makes Encode throw, and too large a one fails the
    // size comparison above.
    auto s = std::make_shared<vorn::ByteStream>(vorn::StringMarshaller::SizeOf(c.value));
    vorn::StringMarshaller::Encode(s, c.value, nullptr);
    EXPECT_EQ(Written(*s), c.bytes);
    EXPECT_EQ(vorn::StringMarshaller::Decode(s, nullptr), c.value);
    EXPECT_EQ(s->remaining(), 0u);
  }
}

// The by-reference forms write and read the same bytes, and every length
// around the sizes that are copied inline (4, 8, 16, 32, 64 bytes) arrives
// byte for byte.
TEST(StringMarshaller, ByReferenceFormsCarryEveryLengthByteForByte) {
  // Kept across the rounds on purpose: it shrinks from 100 to 0 in the first round and then grows
  // by one each time, so ReadInto has to resize it in both directions.
  std::string reused(100, 'z');
  for (size_t length = 0; length <= 140; ++length) {
    SCOPED_TRACE(length);
    std::string value(length, '\0');
    // Depends on both position and length, so swapped, repeated or stale bytes from the previous
    // round do not match.
    for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>(i * 37 + length);
    const auto size = static_cast<size_t>(vorn::StringMarshaller::SizeOf(value));
    auto shared = std::make_shared<vorn::ByteStream>(size);
    vorn::StringMarshaller::Encode(shared, value, nullptr);
    // One byte more than the string needs, to make room for the marker that pushes the length
    // field off its usual start.
    vorn::ByteStream byReference(size + 1);
    byReference.Write("\xee", 1);  // the form starts at any offset
    vorn::StringMarshaller::Write(byReference, value);
    ASSERT_EQ(byReference.size(), size + 1);
    EXPECT_EQ(Bytes(byReference.data() + 1, byReference.data() + size + 1), Written(*shared));

    byReference.Read(1);
    EXPECT_EQ(vorn::StringMarshaller::Read(byReference), value);
    EXPECT_EQ(byReference.remaining(), 0u);
    // Over a string of another length (the previous round's), and in place
    // over one of the same length and other bytes.
    vorn::StringMarshaller::ReadInto(*shared, reused);
    // shared has only been written so far, so ReadInto starts at its length field.
    EXPECT_EQ(reused, value);
    // Already the right length, so nothing needs resizing, and only a real copy can replace the
    // filler.
    std::string sameLength(length, '\x5a');
    vorn::ByteStream again(size);
    vorn::StringMarshaller::Write(again, value);
    vorn::StringMarshaller::ReadInto(again, sameLength);
    EXPECT_EQ(sameLength, value);
    EXPECT_EQ(again.remaining(), 0u);
  }
}

TEST(StringMarshaller, LongStringLengthUsesAllFourBytes) {
  // 0x010203 is 66051, that is 1 * 65536 + 2 * 256 + 3. Three different non-zero bytes expose any
  // swap in the length, which shorter strings cannot do.
  const std::string value(0x010203, 'x');
  auto s = std::make_shared<vorn::ByteStream>(vorn::StringMarshaller::SizeOf(value));
  vorn::StringMarshaller::Encode(s, value, nullptr);
  EXPECT_EQ(Bytes(s->data(), s->data() + 4), (Bytes{0x03, 0x02, 0x01, 0x00}));
  EXPECT_EQ(vorn::StringMarshaller::Decode(s, nullptr), value);
}

TEST(StringMarshaller, EncodeIntoTooSmallStreamWritesNothing) {
  // "abc" needs 4 + 3 = 7 bytes. With 6 the length alone would fit, so the space has to be checked
  // for the whole string before the length is written.
  auto s = std::make_shared<vorn::ByteStream>(6);
  EXPECT_THROW(vorn::StringMarshaller::Encode(s, "abc", nullptr), vorn::StreamOverflowError);
  EXPECT_EQ(s->size(), 0u);  // no length without its bytes
}

struct LyingCase {
  const char* name;
  Bytes bytes;
};

TEST(StringMarshaller, LyingLengthThrowsUnderflow) {
  // The first two cases fail while reading the length itself, the others because the length does
  // not match what follows. A negative length must neither be taken as empty nor turned into a
  // huge count.
  const LyingCase kCases[] = {
      {"no length at all", {}},
      {"length cut short", {3, 0}},
      {"one byte more than present", {4, 0, 0, 0, 'a', 'b', 'c'}},
      {"negative", {0xff, 0xff, 0xff, 0xff, 'a'}},
      {"most negative", {0x00, 0x00, 0x00, 0x80}},
      {"huge", {0xff, 0xff, 0xff, 0x7f, 'a', 'b'}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = StreamOf(c.bytes);
    EXPECT_THROW(vorn::StringMarshaller::Decode(s, nullptr), vorn::StreamUnderflowError);
  }
}

TEST(StringMarshaller, NegativeLengthIsNamedInTheError) {
  // 0xfb is 251, and with the other bytes at 0xff the value is 251 - 256 = -5.
  auto s = StreamOf({0xfb, 0xff, 0xff, 0xff, 'a'});  // -5
  try {
    vorn::StringMarshaller::Decode(s, nullptr);
    FAIL() << "negative length accepted";
  } catch (const vorn::StreamUnderflowError& e) {
    EXPECT_NE(std::string(e.what()).find("-5"), std::string::npos) << e.what();
    // The length has been consumed by then, so only the 'a' is left.
    EXPECT_EQ(e.remaining(), 1u);
  }
}

TEST(StringMarshaller, DecodesSeveralInSequence) {
  // Three strings of 5, 4 and 6 bytes. The empty one in the middle must consume its length and
  // nothing more, or "bc" would be read from the wrong place.
  auto s = StreamOf({1, 0, 0, 0, 'a', 0, 0, 0, 0, 2, 0, 0, 0, 'b', 'c'});
  EXPECT_EQ(vorn::StringMarshaller::Decode(s, nullptr), "a");
  EXPECT_EQ(vorn::StringMarshaller::Decode(s, nullptr), "");
  EXPECT_EQ(vorn::StringMarshaller::Decode(s, nullptr), "bc");
  // All 15 bytes are used up, so a further decode fails at the length instead of returning an
  // empty string.
  EXPECT_THROW(vorn::StringMarshaller::Decode(s, nullptr), vorn::StreamUnderflowError);
}

}  // namespace
