// The bodies of the fuzz targets, as plain functions.
//
// Each function takes bytes that a hostile peer could have sent and feeds them
// to one reader of the module or its runtime. It returns normally when the
// reader handled them: decoded them, or refused them with the error a peer's
// fault is documented to raise (std::runtime_error and its subclasses, such as
// the runtime's StreamUnderflowError). Anything else leaves the function: a
// logic_error, bad_alloc or out_of_range from a reader is a bug of ours, and so
// is an OracleFailure, thrown when a decoded value does not survive a second
// trip through its marshaller.
//
// Compiled into the libFuzzer binaries (fuzz/fuzzer_main.cpp) and into the unit
// test that replays fuzz/regressions, so that every input that ever broke a
// reader keeps being run by the normal test suite.
#ifndef ZEB_FUZZ_TARGETS_H
#define ZEB_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/byte_stream.h"
#include "vorn/connection_handler.h"
#include "vorn/marshallers.h"

namespace zeb_fuzz {

namespace vorn = brel::shelf::vorn;

// Inputs beyond this are cut: larger ones find nothing that smaller ones do not
// (every reader works element by element) and only slow the fuzzer down.
constexpr size_t kMaxInputBytes = 64 * 1024;

// A decoded value broke an invariant of its marshaller.
class OracleFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void Check(bool condition, const char* what) {
  if (!condition) throw OracleFailure(what);
}

inline std::shared_ptr<vorn::ByteStream> StreamOf(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) size = kMaxInputBytes;
  auto stream = std::make_shared<vorn::ByteStream>(size);
  stream->Write(data, static_cast<unsigned>(size));
  return stream;
}

inline std::vector<uint8_t> Written(const vorn::ByteStream& stream) {
  return std::vector<uint8_t>(stream.data(), stream.data() + stream.size());
}

inline std::vector<uint8_t> Consumed(const vorn::ByteStream& stream, size_t from) {
  return std::vector<uint8_t>(stream.data() + from, stream.data() + stream.position());
}

// Decodes values of one primitive marshaller until the bytes run out. Every
// value must re-encode to exactly the bytes it was read from, in SizeOf bytes.
template <typename Marshaller>
void DecodePrimitivesUntilEnd(const uint8_t* data, size_t size) {
  auto stream = StreamOf(data, size);
  try {
    while (stream->remaining() > 0) {
      const size_t before = stream->position();
      const auto value = Marshaller::Decode(stream, nullptr);
      const auto bytes = Consumed(*stream, before);
      Check(static_cast<size_t>(Marshaller::SizeOf(value)) == bytes.size(),
            "SizeOf differs from the bytes Decode consumed");
      auto again = std::make_shared<vorn::ByteStream>(bytes.size());
      Marshaller::Encode(again, value, nullptr);
      Check(Written(*again) == bytes, "re-encoding differs from the bytes decoded");
    }
  } catch (const std::runtime_error&) {
    // A short or lying message: refused, as a peer's fault should be.
  }
}

inline void FuzzIntMarshaller(const uint8_t* data, size_t size) {
  DecodePrimitivesUntilEnd<vorn::IntMarshaller>(data, size);
}

inline void FuzzByteMarshaller(const uint8_t* data, size_t size) {
  DecodePrimitivesUntilEnd<vorn::ByteMarshaller>(data, size);
}

inline void FuzzStringMarshaller(const uint8_t* data, size_t size) {
  DecodePrimitivesUntilEnd<vorn::StringMarshaller>(data, size);
}

struct Target {
  const char* name;
  void (*run)(const uint8_t* data, size_t size);
};

// Every target, by the name its binary, seed corpus and regression folder use.
inline const std::vector<Target>& AllTargets() {
  static const std::vector<Target> targets = {
      {"int_marshaller", FuzzIntMarshaller},
      {"byte_marshaller", FuzzByteMarshaller},
      {"string_marshaller", FuzzStringMarshaller},
  };
  return targets;
}

inline const Target* FindTarget(const std::string& name) {
  for (const Target& target : AllTargets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

}  // namespace zeb_fuzz

#endif  // ZEB_FUZZ_TARGETS_H
