#ifndef VORN_LITTLE_ENDIAN_H
#define VORN_LITTLE_ENDIAN_H

// The one place that converts integers to and from their wire bytes.
//
// Every fixed-width integer on the wire (frame headers, hellos, call headers,
// counts, lengths, object ids) is little-endian with no alignment: a field may
// start at any byte. The loads and stores go through memcpy, which compilers
// turn into a single unaligned move on little-endian hosts, and swap the bytes
// on big-endian ones. Signed values travel as their two's complement bits.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brel::shelf::vorn {

namespace little_endian_detail {

template <typename U>
constexpr U FromHostOrder(U value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof(U) == 2) return __builtin_bswap16(value);
  if constexpr (sizeof(U) == 4) return __builtin_bswap32(value);
  if constexpr (sizeof(U) == 8) return __builtin_bswap64(value);
#endif
  return value;
}

template <typename T>
using Bits = std::make_unsigned_t<T>;

}  // namespace little_endian_detail

// Writes the sizeof(T) little-endian bytes of `value` to `out`.
template <typename T>
inline void StoreLittleEndian(void* out, T value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
  const auto bits =
      little_endian_detail::FromHostOrder(static_cast<little_endian_detail::Bits<T>>(value));
  std::memcpy(out, &bits, sizeof bits);
}

// Reads a T from the sizeof(T) little-endian bytes at `in`.
template <typename T>
inline T LoadLittleEndian(const void* in) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
  little_endian_detail::Bits<T> bits;
  std::memcpy(&bits, in, sizeof bits);
  bits = little_endian_detail::FromHostOrder(bits);
  // Same-width integers share their object representation (two's complement
  // for the exact-width types), so copying the bits is the defined conversion.
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace brel::shelf::vorn

#endif  // VORN_LITTLE_ENDIAN_H
