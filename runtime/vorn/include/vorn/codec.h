#ifndef VORN_CODEC_H
#define VORN_CODEC_H

// How values travel in the generic bindings (vorn/binding.h): Codec<T> sizes,
// writes and reads one T, on top of the primitive marshallers, so that byte
// order and the checks on what a peer sent live in one place.
//
//   Codec<T>::kMinBytes                   the fewest bytes any T takes
//   Codec<T>::SizeOf(value)               the exact bytes Encode appends
//   Codec<T>::Encode(stream, value, connection)
//   Codec<T>::Decode(stream, connection)  the value; throws std::runtime_error
//                                         (StreamUnderflowError among them) for
//                                         bytes no Encode could have written
//
// Given here: int32_t, uint32_t, int64_t, uint64_t, uint8_t, bool, std::string,
// std::vector<T> of any of them, enums (EnumCodec), records (FieldsCodec) and,
// in binding.h, interface references. A module adds its own records in a line:
//
//   template <> struct Codec<Change>
//       : FieldsCodec<Change, &Change::kind, &Change::key, &Change::revision> {};
//
// Decoding never trusts a count: a list announces at most as many elements as
// the bytes left could hold, so a lying count costs no memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"

namespace brel::shelf::vorn {

using StreamPtr = std::shared_ptr<ByteStream>;
using ConnectionPtr = std::shared_ptr<ConnectionHandler>;

template <typename T, typename Enable = void>
struct Codec;

template <>
struct Codec<int32_t> {
  static constexpr size_t kMinBytes = 4;
  static size_t SizeOf(int32_t) { return 4; }
  static void Encode(const StreamPtr& s, int32_t v, const ConnectionPtr& c) {
    IntMarshaller::Encode(s, v, c);
  }
  static int32_t Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return IntMarshaller::Decode(s, c);
  }
};

template <>
struct Codec<uint32_t> {
  static constexpr size_t kMinBytes = 4;
  static size_t SizeOf(uint32_t) { return 4; }
  static void Encode(const StreamPtr& s, uint32_t v, const ConnectionPtr& c) {
    IntMarshaller::Encode(s, static_cast<int32_t>(v), c);
  }
  static uint32_t Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return static_cast<uint32_t>(IntMarshaller::Decode(s, c));
  }
};

// 64 bits as two 32-bit words, the low one first: 8 bytes, least significant
// first, through the one integer codec of the runtime.
template <>
struct Codec<uint64_t> {
  static constexpr size_t kMinBytes = 8;
  static size_t SizeOf(uint64_t) { return 8; }
  static void Encode(const StreamPtr& s, uint64_t v, const ConnectionPtr& c) {
    Codec<uint32_t>::Encode(s, static_cast<uint32_t>(v), c);
    Codec<uint32_t>::Encode(s, static_cast<uint32_t>(v >> 32), c);
  }
  static uint64_t Decode(const StreamPtr& s, const ConnectionPtr& c) {
    const uint64_t low = Codec<uint32_t>::Decode(s, c);
    return low | (static_cast<uint64_t>(Codec<uint32_t>::Decode(s, c)) << 32);
  }
};

template <>
struct Codec<int64_t> {
  static constexpr size_t kMinBytes = 8;
  static size_t SizeOf(int64_t) { return 8; }
  static void Encode(const StreamPtr& s, int64_t v, const ConnectionPtr& c) {
    Codec<uint64_t>::Encode(s, static_cast<uint64_t>(v), c);
  }
  static int64_t Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return static_cast<int64_t>(Codec<uint64_t>::Decode(s, c));
  }
};

template <>
struct Codec<uint8_t> {
  static constexpr size_t kMinBytes = 1;
  static size_t SizeOf(uint8_t) { return 1; }
  static void Encode(const StreamPtr& s, uint8_t v, const ConnectionPtr& c) {
    ByteMarshaller::Encode(s, v, c);
  }
  static uint8_t Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return ByteMarshaller::Decode(s, c);
  }
};

// One byte, 0 or 1; any other byte is refused rather than read as true.
template <>
struct Codec<bool> {
  static constexpr size_t kMinBytes = 1;
  static size_t SizeOf(bool) { return 1; }
  static void Encode(const StreamPtr& s, bool v, const ConnectionPtr& c) {
    ByteMarshaller::Encode(s, v ? 1 : 0, c);
  }
  static bool Decode(const StreamPtr& s, const ConnectionPtr& c) {
    const uint8_t v = ByteMarshaller::Decode(s, c);
    if (v > 1) throw std::runtime_error("vorn: a flag of " + std::to_string(v) + " (0 or 1 expected)");
    return v == 1;
  }
};

template <>
struct Codec<std::string> {
  static constexpr size_t kMinBytes = 4;
  static size_t SizeOf(const std::string& v) { return 4 + v.size(); }
  static void Encode(const StreamPtr& s, const std::string& v, const ConnectionPtr& c) {
    StringMarshaller::Encode(s, v, c);
  }
  static std::string Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return StringMarshaller::Decode(s, c);
  }
};

// A count (4 bytes, signed), then the elements, each in the form `Element`
// gives it (a list's own form of its elements, where a module has two forms of
// one type; Codec<std::vector<T>> is the plain one).
template <typename T, typename Element = Codec<T>>
struct ListCodec {
  static constexpr size_t kMinBytes = 4;
  static size_t SizeOf(const std::vector<T>& v) {
    size_t total = 4;
    for (const T& element : v) total += Element::SizeOf(element);
    return total;
  }
  static void Encode(const StreamPtr& s, const std::vector<T>& v, const ConnectionPtr& c) {
    if (v.size() > static_cast<size_t>(INT32_MAX)) {
      throw std::length_error("vorn: a list of " + std::to_string(v.size()) +
                              " elements is too long to encode");
    }
    Codec<int32_t>::Encode(s, static_cast<int32_t>(v.size()), c);
    for (const T& element : v) Element::Encode(s, element, c);
  }
  static std::vector<T> Decode(const StreamPtr& s, const ConnectionPtr& c) {
    const int32_t count = Codec<int32_t>::Decode(s, c);
    if (count < 0) throw std::runtime_error("vorn: a list of " + std::to_string(count) + " elements");
    static_assert(Element::kMinBytes > 0, "every element takes at least one byte");
    if (static_cast<size_t>(count) > s->remaining() / Element::kMinBytes) {
      throw StreamUnderflowError("vorn: a list of " + std::to_string(count) +
                                     " elements in the " + std::to_string(s->remaining()) +
                                     " bytes left",
                                 static_cast<size_t>(count) * Element::kMinBytes, s->remaining());
    }
    std::vector<T> v;
    v.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) v.push_back(Element::Decode(s, c));
    return v;
  }
};

template <typename T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// An enum as one byte; a byte above `Last` is refused. For enums numbered
// from 0 without gaps.
template <typename E, E Last>
struct EnumCodec {
  static_assert(std::is_enum_v<E>);
  static constexpr size_t kMinBytes = 1;
  static size_t SizeOf(E) { return 1; }
  static void Encode(const StreamPtr& s, E v, const ConnectionPtr& c) {
    ByteMarshaller::Encode(s, static_cast<uint8_t>(v), c);
  }
  static E Decode(const StreamPtr& s, const ConnectionPtr& c) {
    const uint8_t v = ByteMarshaller::Decode(s, c);
    if (v > static_cast<uint8_t>(Last)) {
      throw std::runtime_error("vorn: " + std::to_string(v) + " is no known kind (the last is " +
                               std::to_string(static_cast<int>(Last)) + ")");
    }
    return static_cast<E>(v);
  }
};

namespace detail {
template <typename M>
struct MemberOf;
template <typename S, typename F>
struct MemberOf<F S::*> {
  using Type = F;
};
template <auto Member>
using MemberType = typename MemberOf<decltype(Member)>::Type;
}  // namespace detail

// A record as its fields, in the order listed. The record must be default
// constructible.
template <typename S, auto... Members>
struct FieldsCodec {
  static constexpr size_t kMinBytes = (size_t{0} + ... + Codec<detail::MemberType<Members>>::kMinBytes);
  static size_t SizeOf(const S& v) {
    return (size_t{0} + ... + Codec<detail::MemberType<Members>>::SizeOf(v.*Members));
  }
  static void Encode(const StreamPtr& s, const S& v, const ConnectionPtr& c) {
    (Codec<detail::MemberType<Members>>::Encode(s, v.*Members, c), ...);
  }
  static S Decode(const StreamPtr& s, const ConnectionPtr& c) {
    S v{};
    // A fold over the comma operator reads the fields in order.
    ((v.*Members = Codec<detail::MemberType<Members>>::Decode(s, c)), ...);
    return v;
  }
};

}  // namespace brel::shelf::vorn

#endif  // VORN_CODEC_H
