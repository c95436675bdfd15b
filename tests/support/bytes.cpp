/*
 * Converts between plain byte vectors, hex text and runtime streams, so a test can compare encoded
 * bytes with ones built by hand. StringBytes runs the real marshaller into a stream and copies out
 * what was written.
 */
#include "support/bytes.h"

#include <cstdio>

#include "vorn/little_endian.h"
#include "vorn/marshallers.h"

namespace zeb_test {

using brel::shelf::vorn::ByteStream;

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  // Two digits and the terminating zero fit, since a uint8_t is at most "ff"; a value of 5 gives
  // "05".
  char buffer[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    if (i != 0) out += ' ';
    out += buffer;
  }
  return out;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

Bytes BytesOf(const ByteStream& stream) { return Bytes(stream.data(), stream.data() + stream.size()); }

std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<ByteStream>(bytes.size());
  // An empty vector may have a null data(), so nothing is written for it.
  if (!bytes.empty()) stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return stream;
}

Bytes Le32(int32_t value) {
  Bytes bytes(4);
  brel::shelf::vorn::StoreLittleEndian(bytes.data(), value);
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes StringBytes(const std::string& text) {
  auto stream =
      std::make_shared<ByteStream>(brel::shelf::vorn::StringMarshaller::SizeOf(text));
  brel::shelf::vorn::StringMarshaller::Encode(stream, text, nullptr);
  return BytesOf(*stream);
}

}  // namespace zeb_test
