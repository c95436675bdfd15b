#ifndef ZEB_SETTINGSD_WATCH_INDEX_H
#define ZEB_SETTINGSD_WATCH_INDEX_H

#include <zeb/zebx.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "watch_selection.h"

namespace zeb::settingsd {

struct WatchScope;  // what a watcher may be told of (access_control.h)

// Where the answers of a watch the daemon parks for itself go (a watch set's
// watch), instead of to a client's call.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // Once per parking, outside every lock of the feed, on any thread.
  virtual void Answer(const brel::iface::zebx::Result<brel::iface::zebx::WatchBatch>& answer) = 0;
};

// Who a parked watch answers: a client's call, or a sink.
class WatchTarget final {
 public:
  WatchTarget(brel::iface::zebx::WatchAnswer answer)  // NOLINT: a call's answer is the usual one
      : answer_(std::move(answer)) {}
  explicit WatchTarget(std::shared_ptr<WatchSink> sink) : sink_(std::move(sink)) {}
  void Answer(const brel::iface::zebx::Result<brel::iface::zebx::WatchBatch>& answer) const {
    if (sink_) {
      sink_->Answer(answer);
    } else {
      answer_->Answer(answer);
    }
  }

 private:
  std::optional<brel::iface::zebx::WatchAnswer> answer_;
  std::shared_ptr<WatchSink> sink_;
};

// The parked watches, filed by what they select, and by when their hold ends.
//
// Every selector of a watch (a key of a key filter, the prefix of a prefix
// filter, the empty prefix for a whole domain) is a link in the chain of the
// watches that share it, and a hash table finds the chain of a domain's key or
// prefix. A change of a key visits the chain of that key, and the chain of
// each prefix length in use in its domain that the key is long enough for:
// only watches it concerns, however many others are parked. Parking and
// dropping a watch cost its selectors and a step of the deadline heap; a hold
// that ends is found at the top of the heap.
//
// The table's hash is a polynomial one over the key's bytes with a base drawn
// when the index is made, so that all prefixes of a key are hashed in one
// pass and a client cannot choose keys that collide; every hit is compared
// byte for byte, so a collision costs a comparison and never a wrong answer.
//
// Memory: a watch costs its selection (its bytes and 4 per key), 8 bytes per
// selector for its links, about 14 per distinct selector in the table, and a
// fixed part; everything goes with the watch (the table shrinks, and the
// index lets go of its arrays once empty).
//
// Thread-safety: none; the change feed calls it under its lock.
class WatchIndex final {
 public:
  using Clock = std::chrono::steady_clock;
  // Names one parked watch; never used again for another.
  using Id = uint64_t;

  // Watches parked at once: links name a watch in 18 bits.
  static constexpr size_t kMostWatches = (size_t{1} << 18) - 1;
  // Selectors of one watch: links name a selector in 14 bits.
  static constexpr size_t kMostSelectors = (size_t{1} << 14) - 1;

  // What the feed keeps with a parked watch.
  struct Parked {
    WatchTarget answer;
    Clock::time_point deadline;  // max() for a watch without a hold
    const void* client = nullptr;  // the connection it came on
    // Where a policy decides what its caller may read; null: everything.
    std::shared_ptr<WatchScope> scope = nullptr;
    // Bytes charged to the budget while parked (its filter's and its domain
    // name's, which the index keeps a copy of); 0 for a watch charged apart
    // for as long as it exists (a watch set's).
    size_t charged = 0;
  };
  // A watch taken out of the index.
  struct Taken {
    WatchSelection selection;
    Parked parked;
  };

  WatchIndex();
  ~WatchIndex();
  WatchIndex(const WatchIndex&) = delete;
  WatchIndex& operator=(const WatchIndex&) = delete;

  // Throws std::length_error past kMostWatches or kMostSelectors.
  Id Add(const std::string& domain, WatchSelection selection, Parked parked);
  // Takes the watch out; nothing when it is no longer parked.
  std::optional<Taken> Remove(Id id);
  // The watch, left in place; null when it is no longer parked.
  const Parked* Find(Id id) const;

  // Appends to `out` each watch that a change of one of `keys` of `domain`
  // concerns, each once per call.
  void Concerned(const std::string& domain, const std::vector<std::string_view>& keys,
                 std::vector<Id>* out);

  // The end of the earliest hold (max() when none is parked), and its watch.
  Clock::time_point NextDeadline() const;
  Id Earliest() const;

  // The watches for which `selected(domain, selection, parked)` holds, for
  // ending them (a reload that takes a right, a stop). Walks every watch.
  using Selector =
      std::function<bool(const std::string&, const WatchSelection&, const Parked&)>;
  std::vector<Id> Select(const Selector& selected) const;

  size_t size() const { return size_; }
  // Distinct selectors filed, for tests.
  size_t SelectorsForTesting() const { return used_; }

 private:
  struct Entry;
  struct Domain;
  struct Link;
  struct Bucket;
  using Ref = uint32_t;  // slot << 14 | selector

  Entry& EntryOf(Ref ref) const;
  Link& LinkOf(Ref ref) const;
  uint32_t Tag(const Domain& domain, bool exact, std::string_view bytes) const;
  uint32_t Tag(const Domain& domain, bool exact, size_t length, uint64_t polynomial) const;
  uint64_t Step(uint64_t polynomial, unsigned char byte) const;
  size_t Find(uint32_t tag, const Domain& domain, bool exact, std::string_view bytes) const;
  void File(Ref ref);
  void Unfile(Ref ref);
  void VisitChain(size_t bucket, std::vector<Id>* out);
  void Resize(size_t buckets);
  void HeapPush(uint32_t slot);
  void HeapRemove(size_t at);
  void HeapSiftUp(size_t at);
  void HeapSiftDown(size_t at);
  void HeapSet(size_t at, uint32_t slot);

  const uint64_t base_;  // of the polynomial hash, drawn at random
  std::vector<std::unique_ptr<Entry>> slots_;
  std::vector<uint32_t> free_slots_;
  std::unordered_map<std::string, Domain> domains_;
  std::vector<Bucket> buckets_;  // a power of two, or none
  size_t used_ = 0;              // buckets in use
  std::vector<uint32_t> heap_;   // slots, the earliest deadline first
  size_t size_ = 0;
  uint64_t next_serial_ = 1;
  uint64_t next_domain_ = 1;
  uint64_t visit_ = 0;  // numbers each Concerned call
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_WATCH_INDEX_H
