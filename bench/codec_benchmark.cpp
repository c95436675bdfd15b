// Encoding and decoding beside memcpy of the same number of bytes.
//
// Encode is what a writer does once it holds the stream: SizeOf, then Encode
// (the stream is allocated once and reused, so the figure is the marshaller's
// own). Decode reads the value back from a stream and then drops it, so its
// figure includes freeing what it built, as every decoded value is freed.

#include <benchmark/benchmark.h>
#include <vorn/vorn.h>
#include <zeb/zeb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/bench_service.h"
#include "support/value_floor.h"
#include "support/workload.h"

namespace zeb_bench {
namespace {

using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingItemsMarshaller;
using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::ConnectionHandler;

// What the encoded medium reply and the encoded bulk list occupy (the list
// alone, without a call header).
constexpr size_t kMediumReplyBytes = GetSettingReplyBytes(kMediumKeys);
constexpr size_t kBulkListBytes = ItemListBytes(kBulkItems, kBulkValueBytes);

void RunMemcpy(benchmark::State& state, size_t bytes) {
  std::vector<char> source(bytes, 's');
  std::vector<char> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The marshallers take a connection and the brokers as a call passes them.
struct Context {
  std::shared_ptr<ConnectionHandler> connection = std::make_shared<ConnectionHandler>();
  std::shared_ptr<brel::iface::zeb::InterfaceBrokers> brokers =
      brel::iface::zeb::MakeInterfaceBrokers();
};

bool CheckSize(benchmark::State& state, const std::vector<SettingItem>& items, size_t bytes) {
  const int32_t size = SettingItemsMarshaller::SizeOf(items);
  if (size < 0 || static_cast<size_t>(size) != bytes) {
    state.SkipWithError(("SizeOf says " + std::to_string(size) + " bytes, the workload expects " +
                         std::to_string(bytes))
                            .c_str());
    return false;
  }
  return true;
}

void RunEncode(benchmark::State& state, const std::vector<SettingItem>& items, size_t bytes) {
  if (!CheckSize(state, items, bytes)) return;
  Context context;
  auto stream = std::make_shared<ByteStream>(bytes);
  for (auto _ : state) {
    stream->Reset();
    int32_t size = SettingItemsMarshaller::SizeOf(items);
    benchmark::DoNotOptimize(size);
    SettingItemsMarshaller::Encode(stream, items, context.connection, context.brokers);
    benchmark::DoNotOptimize(stream->data());
    benchmark::ClobberMemory();
  }
  if (stream->size() != bytes) state.SkipWithError("Encode wrote a different size than SizeOf");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Also reports the time per item (seconds, CPU), so that lists of different
// lengths compare.
void RunDecode(benchmark::State& state, const std::vector<SettingItem>& items, size_t bytes) {
  if (!CheckSize(state, items, bytes)) return;
  Context context;
  auto stream = std::make_shared<ByteStream>(bytes);
  SettingItemsMarshaller::Encode(stream, items, context.connection, context.brokers);
  stream->SetWrittenForTransport(bytes);
  if (SettingItemsMarshaller::Decode(stream, context.connection, context.brokers) != items) {
    state.SkipWithError("Decode does not give back what Encode wrote");
    return;
  }
  for (auto _ : state) {
    stream->SetWrittenForTransport(bytes);  // back to the first byte
    std::vector<SettingItem> decoded =
        SettingItemsMarshaller::Decode(stream, context.connection, context.brokers);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["seconds_per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations() * items.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MemcpyMediumReply(benchmark::State& state) { RunMemcpy(state, kMediumReplyBytes); }
void BM_EncodeMediumReply(benchmark::State& state) {
  RunEncode(state, ExpectedItems(kMediumKeys), kMediumReplyBytes);
}
void BM_DecodeMediumReply(benchmark::State& state) {
  RunDecode(state, ExpectedItems(kMediumKeys), kMediumReplyBytes);
}

void BM_MemcpyBulkList(benchmark::State& state) { RunMemcpy(state, kBulkListBytes); }
void BM_EncodeBulkList(benchmark::State& state) {
  RunEncode(state, MakeBulkItems(), kBulkListBytes);
}
// The same list through an encoder with no checks and compile-time lengths
// (value_floor.h): how far the layout itself lets an encoder go.
void BM_EncodeBulkListFloor(benchmark::State& state) {
  const std::vector<SettingItem> items = MakeBulkItems();
  if (!CheckSize(state, items, kBulkListBytes)) return;
  for (const SettingItem& item : items) {
    if (item.getKey().size() != kKeyBytes || item.getValue().size() != kBulkValueBytes) {
      state.SkipWithError("the bulk items are not of the lengths the floor encoder assumes");
      return;
    }
  }
  std::vector<uint8_t> out(kBulkListBytes);
  for (auto _ : state) {
    const size_t written = WriteBulkItemsUnchecked(items, out.data());
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkListBytes));
}
void BM_DecodeBulkList(benchmark::State& state) {
  RunDecode(state, MakeBulkItems(), kBulkListBytes);
}
// A hundred times the bulk list: what building and freeing the values costs
// per item once they no longer fit the caches, beside BM_DecodeBulkList.
void BM_DecodeLargeBulkList(benchmark::State& state) {
  RunDecode(state, MakeBulkItems(kLargeBulkItems), ItemListBytes(kLargeBulkItems, kBulkValueBytes));
}

BENCHMARK(BM_MemcpyMediumReply);
BENCHMARK(BM_EncodeMediumReply);
BENCHMARK(BM_DecodeMediumReply);
BENCHMARK(BM_MemcpyBulkList);
BENCHMARK(BM_EncodeBulkList);
BENCHMARK(BM_EncodeBulkListFloor);
BENCHMARK(BM_DecodeBulkList);
BENCHMARK(BM_DecodeLargeBulkList);

}  // namespace
}  // namespace zeb_bench

BENCHMARK_MAIN();
