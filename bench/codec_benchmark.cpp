// Encoding and decoding beside memcpy of the same number of bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "support/workload.h"

namespace zeb_bench {
namespace {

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

void BM_MemcpyMediumReply(benchmark::State& state) { RunMemcpy(state, kMediumReplyBytes); }
void BM_MemcpyBulkList(benchmark::State& state) { RunMemcpy(state, kBulkListBytes); }

BENCHMARK(BM_MemcpyMediumReply);
BENCHMARK(BM_MemcpyBulkList);

}  // namespace
}  // namespace zeb_bench

BENCHMARK_MAIN();
