#ifndef ZEB_BENCH_WORKLOAD_H
#define ZEB_BENCH_WORKLOAD_H

// The workloads every figure is measured on, and the byte counts of their
// messages. A baseline carries exactly as many content bytes as the call it
// stands beside, so the sizes here are derived from the module's wire layout
// (9-byte call header; a list is a 4-byte count then its elements; a string is
// a 4-byte length then its bytes) and checked against the marshallers' SizeOf
// wherever the module is linked.

#include <cstddef>
#include <string>
#include <vector>

namespace zeb_bench {

// 16 bytes: one more than libstdc++ keeps inline, so every key costs the heap
// allocation that real keys of this length cost.
constexpr size_t kKeyBytes = 16;
// What getSetting answers per key.
constexpr size_t kValueBytes = 32;
// What the bulk setSetting writes per item.
constexpr size_t kBulkValueBytes = 64;

constexpr int kSmallKeys = 1;
constexpr int kMediumKeys = 10;
constexpr int kBulkItems = 1000;
// getSetting of this many keys: an application reading its whole domain.
constexpr int kBulkKeys = 1000;
constexpr int kConcurrentThreads = 8;
// Many clients at once, each on its own connection: more than the server has
// cores, so its pool, not one thread per connection, is what is measured.
constexpr int kManyConcurrentThreads = 64;
// The large bulk list: a hundred times the bulk list, the same items, to see
// whether the cost per item stays flat as a list grows (an import).
constexpr int kLargeBulkItems = 100000;
// Its request is 8.8 MB, beyond the runtime's default frame limit of 4 MiB:
// the bench server and its clients raise VORN_MAX_FRAME_BYTES to this.
constexpr size_t kBenchMaxFrameBytes = 16u << 20;

// How many settings the bench server holds: enough that lookups are not all
// in one bucket, few enough that the map stays in cache (storage is not what
// is measured); getSetting of kBulkKeys keys asks for every one of them.
constexpr int kStoredKeys = 1000;
static_assert(kBulkKeys <= kStoredKeys, "the bulk get must find every key it asks for");

constexpr size_t kCallHeaderBytes = 9;
constexpr size_t kCountBytes = 4;
constexpr size_t StringBytes(size_t length) { return 4 + length; }

constexpr size_t GetSettingRequestBytes(int keys) {
  return kCallHeaderBytes + kCountBytes + keys * StringBytes(kKeyBytes);
}
constexpr size_t ItemListBytes(int items, size_t value_bytes) {
  return kCountBytes + items * (StringBytes(kKeyBytes) + StringBytes(value_bytes));
}
constexpr size_t GetSettingReplyBytes(int items) { return ItemListBytes(items, kValueBytes); }
constexpr size_t SetSettingRequestBytes(int items) {
  return kCallHeaderBytes + ItemListBytes(items, kBulkValueBytes);
}
constexpr size_t kSetSettingReplyBytes = 0;

// Key i of the stored settings: "key-" and 12 digits (exactly kKeyBytes).
std::string MakeKey(int i);
// Key i of the bulk list; distinct from the stored keys so that a bulk write
// never changes what getSetting answers.
std::string MakeBulkKey(int i);
// A value of `length` bytes that depends on i, so that a mixed-up reply shows.
std::string MakeValue(int i, size_t length);

// Keys 0 .. count-1.
std::vector<std::string> MakeKeys(int count);

}  // namespace zeb_bench

#endif  // ZEB_BENCH_WORKLOAD_H
