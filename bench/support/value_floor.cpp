/*
 * Builds a callable that runs an optional round trip, asks the service for its items, writes them
 * into a byte stream and decodes them back into fresh values. The stream is sized once, from an
 * answer fetched during setup, and reused by every call, so later answers must not outgrow it. A
 * separate writer puts items of fixed string lengths straight into raw memory.
 */
#include "support/value_floor.h"

#include <benchmark/benchmark.h>
#include <vorn/vorn.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/workload.h"
#include "values/values_impl.h"
#include "vorn/little_endian.h"

namespace zeb_bench {

namespace {

using brel::iface::zeb::InterfaceBrokers;
using brel::iface::zeb::ISettings;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingItemsMarshaller;
using brel::iface::zeb::SettingKeys;
using brel::iface::zeb::detail::FieldAccess;
using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::ConnectionHandler;
using brel::shelf::vorn::StoreLittleEndian;

constexpr size_t kLengthBytes = 4;

// Returns the position just past the string: "ab" takes 4 + 2 = 6 bytes, with no terminator.
uint8_t* PutString(uint8_t* out, const std::string& s) {
  StoreLittleEndian(out, static_cast<uint32_t>(s.size()));
  std::memcpy(out + kLengthBytes, s.data(), s.size());
  return out + kLengthBytes + s.size();
}

// The items in the module's layout, written in place without any check.
void WriteItems(const std::vector<SettingItem>& items, ByteStream& out) {
  // One item with a 16-byte key and a 32-byte value comes to 4 + 8 + 48 = 60 bytes.
  size_t bytes = kLengthBytes;
  for (const SettingItem& item : items) {
    bytes += 2 * kLengthBytes + FieldAccess::Key(item).size() + FieldAccess::Value(item).size();
  }
  // The only bounds check: PutString has none, so it must come before the first write.
  if (out.capacity() < bytes) throw std::runtime_error("value floor: the reply does not fit");
  uint8_t* at = out.mutable_data();
  StoreLittleEndian(at, static_cast<uint32_t>(items.size()));
  at += kLengthBytes;
  for (const SettingItem& item : items) {
    at = PutString(at, FieldAccess::Key(item));
    at = PutString(at, FieldAccess::Value(item));
  }
  out.SetWrittenForTransport(bytes);
}

// The decoder's inputs: a reply stream sized for the items, and what the
// decoder takes besides (an item list refers to neither).
struct Decoding {
  explicit Decoding(const std::vector<SettingItem>& items)
      : stream(std::make_shared<ByteStream>(
            static_cast<size_t>(SettingItemsMarshaller::SizeOf(items)))) {}
  std::vector<SettingItem> Decode() {
    return SettingItemsMarshaller::Decode(stream, connection, brokers);
  }
  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
  std::shared_ptr<InterfaceBrokers> brokers = brel::iface::zeb::MakeInterfaceBrokers();
};

}  // namespace

std::function<void()> GetFloorCaller(std::function<void()> round_trip,
                                     std::shared_ptr<ISettings> settings, SettingKeys keys) {
  // Must run before the captures below move settings and keys away. Copies of the returned
  // function share this one stream, so they must not run at the same time.
  auto decoding = std::make_shared<Decoding>(settings->getSetting(keys));
  return [round_trip = std::move(round_trip), settings = std::move(settings),
          keys = std::move(keys), decoding] {
    if (round_trip) round_trip();
    {
      // The block drops the service's items before decoding, so the two sets of values never live
      // side by side.
      const std::vector<SettingItem> served = settings->getSetting(keys);
      WriteItems(served, *decoding->stream);
    }
    const std::vector<SettingItem> items = decoding->Decode();
    benchmark::DoNotOptimize(items.data());
    if (items.size() != keys.size()) {
      throw std::runtime_error("value floor: " + std::to_string(items.size()) + " items, not " +
                               std::to_string(keys.size()));
    }
  };
}

// Each item takes 4 + 16 + 4 + 64 = 88 bytes, so 1000 items need 88,004 bytes at out. The copies
// use the constants and ignore the real string sizes: a shorter key or value would be read past
// its end.
size_t WriteBulkItemsUnchecked(const std::vector<SettingItem>& items, uint8_t* out) {
  uint8_t* const start = out;
  StoreLittleEndian(out, static_cast<uint32_t>(items.size()));
  out += kLengthBytes;
  for (const SettingItem& item : items) {
    StoreLittleEndian(out, static_cast<uint32_t>(kKeyBytes));
    std::memcpy(out + kLengthBytes, FieldAccess::Key(item).data(), kKeyBytes);
    out += kLengthBytes + kKeyBytes;
    StoreLittleEndian(out, static_cast<uint32_t>(kBulkValueBytes));
    std::memcpy(out + kLengthBytes, FieldAccess::Value(item).data(), kBulkValueBytes);
    out += kLengthBytes + kBulkValueBytes;
  }
  return static_cast<size_t>(out - start);
}

}  // namespace zeb_bench
