#ifndef ZEB_TESTS_SUPPORT_BYTES_H
#define ZEB_TESTS_SUPPORT_BYTES_H

// Building and showing wire bytes in tests.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"

namespace zeb_test {

using Bytes = std::vector<uint8_t>;

// "05 00 00 00": bytes in hex, lower case, separated by single blanks.
std::string Hex(const Bytes& bytes);
std::string Hex(const uint8_t* data, size_t size);
// The written bytes of a stream (all of them, whatever has been read).
Bytes BytesOf(const brel::shelf::vorn::ByteStream& stream);
// A stream holding exactly `bytes`, positioned on the first.
std::shared_ptr<brel::shelf::vorn::ByteStream> StreamOf(const Bytes& bytes);
// Concatenation helpers for building expected wire bytes.
Bytes Le32(int32_t value);
Bytes Concat(std::initializer_list<Bytes> parts);
// The runtime's string form of `text`, as its StringMarshaller writes it.
Bytes StringBytes(const std::string& text);

}  // namespace zeb_test

#endif  // ZEB_TESTS_SUPPORT_BYTES_H
