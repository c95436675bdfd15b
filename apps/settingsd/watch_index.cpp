/*
 * Keeps parked watches in slots and reaches them three ways: by id, by a hash table from a
 * domain's key or prefix to a chain of watches, and by a binary heap of deadlines. Add fills a
 * slot, files each selector in its chain and pushes the slot on the heap; Remove undoes these
 * steps while the entry still exists. Concerned hashes each changed key once, looks up the prefix
 * lengths in use on the way, and walks the chains it finds. Chains and heap hold slot numbers
 * rather than pointers, so an entry must sit in its slot before it is filed or pushed.
 */
#include "watch_index.h"

#include <random>
#include <stdexcept>
#include <utility>

namespace zeb::settingsd {

namespace {

// A Ref packs a slot above a 14-bit selector number: slot 3, selector 5 is 3 * 16384 + 5 = 49157.
// The largest slot in use is 262,142, so a real Ref stays below kNone, which has all 32 bits set.
constexpr unsigned kSelectorBits = 14;
constexpr uint32_t kSelectorMask = (uint32_t{1} << kSelectorBits) - 1;
constexpr unsigned kSlotBits = 32 - kSelectorBits;
constexpr uint32_t kNone = UINT32_MAX;
static_assert(WatchIndex::kMostSelectors == kSelectorMask);
static_assert(WatchIndex::kMostWatches == (size_t{1} << kSlotBits) - 1,
              "the last slot would make a link equal to kNone");

// The table never gets smaller than this, and stays between an eighth and
// three quarters full: a probe finds its chain in a step or two, and a table
// that emptied gives its memory back.
constexpr size_t kFewestBuckets = 16;

constexpr uint64_t kMersenne61 = (uint64_t{1} << 61) - 1;

__extension__ typedef unsigned __int128 Wide;  // gcc and clang on 64-bit targets

// Both factors must be below 2^61 - 1. Because 2^61 leaves remainder 1, the bits above the low 61
// can simply be added to them. The first fold leaves less than 2^62, the second at most the
// modulus itself, and the last line turns that one case into 0.
uint64_t MultiplyModulo(uint64_t a, uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  uint64_t sum = static_cast<uint64_t>(product & kMersenne61) + static_cast<uint64_t>(product >> 61);
  sum = (sum & kMersenne61) + (sum >> 61);
  return sum >= kMersenne61 ? sum - kMersenne61 : sum;
}

// The last step of splitmix64: every input bit reaches every output bit.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Starting at 2^32 keeps out bases such as 0 and 1, under which the polynomial would lose the
// order of the bytes.
uint64_t RandomBase() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> draw(uint64_t{1} << 32, kMersenne61 - 1);
  return draw(device);
}

}  // namespace

// One watch's place in the chain of one of its selectors.
struct WatchIndex::Link {
  Ref previous = kNone;
  Ref next = kNone;
};

// A chain: the watches that share a selector, found by its tag.
struct WatchIndex::Bucket {
  uint32_t tag = 0;
  Ref head = kNone;  // kNone: a free bucket
};

struct WatchIndex::Domain {
  const std::string* name = nullptr;  // the key of its entry in domains_
  uint64_t number = 0;                // hashed with its selectors
  size_t watches = 0;
  size_t exact = 0;                   // selectors of key filters
  std::map<size_t, size_t> prefixes;  // prefix length -> watches filed under one
};

// The members are initialised in the order they are declared, so selection has to stand before
// links, whose array is sized from it.
struct WatchIndex::Entry {
  Entry(Domain* d, WatchSelection s, Parked p)
      : domain(d), selection(std::move(s)), parked(std::move(p)),
        links(new Link[selection.selectors()]) {}
  Domain* const domain;
  WatchSelection selection;
  Parked parked;
  const std::unique_ptr<Link[]> links;
  Id id = 0;
  // Where this slot stands in heap_, kept current by HeapSet, so that Remove can take it out
  // without a search.
  size_t heap_at = 0;
  uint64_t visited = 0;  // the last Concerned call that found it
};

WatchIndex::WatchIndex() : base_(RandomBase()) {}

WatchIndex::~WatchIndex() = default;

WatchIndex::Entry& WatchIndex::EntryOf(Ref ref) const { return *slots_[ref >> kSelectorBits]; }

WatchIndex::Link& WatchIndex::LinkOf(Ref ref) const {
  return EntryOf(ref).links[ref & kSelectorMask];
}

// Adding 1 to the byte makes a leading zero byte count: from 0, a zero byte gives 1 instead of
// leaving 0. The sum exceeds the modulus by at most 255, so one subtraction brings it back in
// range.
uint64_t WatchIndex::Step(uint64_t polynomial, unsigned char byte) const {
  const uint64_t next = MultiplyModulo(polynomial, base_) + byte + 1;
  return next >= kMersenne61 ? next - kMersenne61 : next;
}

// The salt joins the domain's number and the kind of filter, so the same bytes as a key, as a
// prefix or in another domain normally start their probes at different buckets. Concerned calls
// this form with a polynomial it has partly built; the result must equal what the other overload
// gives for the same bytes.
uint32_t WatchIndex::Tag(const Domain& domain, bool exact, size_t length,
                         uint64_t polynomial) const {
  const uint64_t salt = (domain.number << 1 | (exact ? 1 : 0)) * 0x9e3779b97f4a7c15ULL;
  return static_cast<uint32_t>(Mix(polynomial ^ salt ^ Mix(length)) >> 32);
}

uint32_t WatchIndex::Tag(const Domain& domain, bool exact, std::string_view bytes) const {
  uint64_t polynomial = 0;
  for (char c : bytes) polynomial = Step(polynomial, static_cast<unsigned char>(c));
  return Tag(domain, exact, bytes.size(), polynomial);
}

// Returns the bucket of the chain, or SIZE_MAX. The probe ends at the first free bucket, and the
// load limit in File guarantees there is one. Comparing the head is enough, since all links of a
// chain share one domain, kind and selector. The index holds only until the table next changes.
size_t WatchIndex::Find(uint32_t tag, const Domain& domain, bool exact,
                        std::string_view bytes) const {
  if (buckets_.empty()) return SIZE_MAX;
  const size_t mask = buckets_.size() - 1;
  for (size_t i = tag & mask; buckets_[i].head != kNone; i = (i + 1) & mask) {
    const Bucket& bucket = buckets_[i];
    if (bucket.tag != tag) continue;
    const Entry& head = EntryOf(bucket.head);
    if (head.domain == &domain && head.selection.exact() == exact &&
        head.selection.selector(bucket.head & kSelectorMask) == bytes) {
      return i;
    }
  }
  return SIZE_MAX;
}

// The count must be a power of two, or 0 to release the table. Buckets move with their stored
// tags, so nothing is hashed again, and the chains stay as they are because links name watches and
// not buckets.
void WatchIndex::Resize(size_t count) {
  std::vector<Bucket> old;
  old.swap(buckets_);
  if (count == 0) return;
  buckets_.assign(count, Bucket{});
  const size_t mask = count - 1;
  for (const Bucket& bucket : old) {
    if (bucket.head == kNone) continue;
    size_t i = bucket.tag & mask;
    while (buckets_[i].head != kNone) i = (i + 1) & mask;
    buckets_[i] = bucket;
  }
}

void WatchIndex::File(Ref ref) {
  // Growing comes first, because a resize would make the bucket found below stale. With 16
  // buckets, 12 in use gives 13 * 4 = 52 > 48 and doubles the table; an empty table gives 4 > 0
  // and gets its first 16.
  if ((used_ + 1) * 4 > buckets_.size() * 3) {
    Resize(buckets_.empty() ? kFewestBuckets : buckets_.size() * 2);
  }
  const Entry& entry = EntryOf(ref);
  const std::string_view bytes = entry.selection.selector(ref & kSelectorMask);
  const uint32_t tag = Tag(*entry.domain, entry.selection.exact(), bytes);
  Link& link = LinkOf(ref);
  const size_t found = Find(tag, *entry.domain, entry.selection.exact(), bytes);
  if (found != SIZE_MAX) {
    Bucket& bucket = buckets_[found];
    // The new watch goes to the front, which costs the same however long the chain is. The old
    // head must be linked back before the bucket forgets it.
    link = Link{kNone, bucket.head};
    LinkOf(bucket.head).previous = ref;
    bucket.head = ref;
    return;
  }
  const size_t mask = buckets_.size() - 1;
  size_t i = tag & mask;
  while (buckets_[i].head != kNone) i = (i + 1) & mask;
  buckets_[i] = Bucket{tag, ref};
  link = Link{};
  ++used_;
}

// A link inside a chain is cut out through its neighbours alone. Only a head needs the hash and
// the table, so the entry and its selection must still be intact when this is called.
void WatchIndex::Unfile(Ref ref) {
  const Link link = LinkOf(ref);
  if (link.previous != kNone) {
    LinkOf(link.previous).next = link.next;
    if (link.next != kNone) LinkOf(link.next).previous = link.previous;
    return;
  }
  // The head of its chain: its bucket names it.
  const Entry& entry = EntryOf(ref);
  const std::string_view bytes = entry.selection.selector(ref & kSelectorMask);
  size_t i = Find(Tag(*entry.domain, entry.selection.exact(), bytes), *entry.domain,
                  entry.selection.exact(), bytes);
  if (link.next != kNone) {
    buckets_[i].head = link.next;
    LinkOf(link.next).previous = kNone;
    return;
  }
  // The chain is gone: close the gap, so that no probe stops short of a
  // bucket that was placed beyond this one (linear probing's backward shift).
  const size_t mask = buckets_.size() - 1;
  for (size_t j = (i + 1) & mask; buckets_[j].head != kNone; j = (j + 1) & mask) {
    const size_t home = buckets_[j].tag & mask;
    // The bucket at j may fill the hole at i only if its probe passes i on the way from its home.
    // With the hole at 3 and j at 5, a home of 3 gives 2 >= 2 and moves; a home of 4 gives 1 < 2
    // and stays, since moving it to 3 would put it before its own start.
    if (((j - home) & mask) >= ((j - i) & mask)) {
      buckets_[i] = buckets_[j];
      i = j;
    }
  }
  buckets_[i] = Bucket{};
  --used_;
  if (used_ == 0) {
    Resize(0);
  } else if (buckets_.size() > kFewestBuckets && used_ * 8 < buckets_.size()) {
    // A table of 32 halves at 3 in use (24 < 32). The 3 of 16 that result are far from the 12 that
    // make it grow, so adding and removing one watch does not resize it back and forth.
    Resize(buckets_.size() / 2);
  }
}

WatchIndex::Id WatchIndex::Add(const std::string& domain, WatchSelection selection,
                               Parked parked) {
  // Both limits are checked before anything is changed, so these two throws leave the index as it
  // was.
  if (size_ >= kMostWatches) throw std::length_error("the watch index is full");
  if (selection.selectors() > kMostSelectors) {
    throw std::length_error("a watch selects more keys than the index files");
  }
  auto [place, made] = domains_.try_emplace(domain);
  Domain& d = place->second;
  if (made) {
    // Pointers to the elements of an unordered_map survive a rehash, so entries may keep a Domain
    // pointer and the domain a pointer to its own name.
    d.name = &place->first;
    d.number = next_domain_++;
  }
  uint32_t slot;
  if (free_slots_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  slots_[slot] = std::make_unique<Entry>(&d, std::move(selection), std::move(parked));
  Entry& entry = *slots_[slot];
  // The slot sits in the low 18 bits under a serial that is not reused: serial 1, slot 5 gives
  // 262149. A later watch in the same slot therefore has another id. Serials start at 1, which
  // leaves 0 free for Earliest to mean none.
  entry.id = next_serial_++ << kSlotBits | slot;
  const size_t selectors = entry.selection.selectors();
  for (size_t i = 0; i < selectors; ++i) File(slot << kSelectorBits | static_cast<Ref>(i));
  ++d.watches;
  if (entry.selection.exact()) {
    d.exact += selectors;
  } else {
    ++d.prefixes[entry.selection.selector(0).size()];
  }
  HeapPush(slot);
  ++size_;
  return entry.id;
}

const WatchIndex::Parked* WatchIndex::Find(Id id) const {
  const size_t slot = id & ((uint64_t{1} << kSlotBits) - 1);
  // The slot may be empty or hold a later watch by now, so the whole id is compared and not just
  // its slot.
  if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->id != id) return nullptr;
  return &slots_[slot]->parked;
}

std::optional<WatchIndex::Taken> WatchIndex::Remove(Id id) {
  const size_t slot = id & ((uint64_t{1} << kSlotBits) - 1);
  if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->id != id) return std::nullopt;
  Entry& entry = *slots_[slot];
  const size_t selectors = entry.selection.selectors();
  // Unfiling and the prefix count below read the selection, so both have to come before it is
  // moved into taken.
  for (size_t i = 0; i < selectors; ++i) {
    Unfile(static_cast<Ref>(slot << kSelectorBits | i));
  }
  Domain& d = *entry.domain;
  if (entry.selection.exact()) {
    d.exact -= selectors;
  } else {
    const auto length = d.prefixes.find(entry.selection.selector(0).size());
    // Dropping an unused length spares Concerned a lookup for it on each later key.
    if (--length->second == 0) d.prefixes.erase(length);
  }
  HeapRemove(entry.heap_at);
  Taken taken{std::move(entry.selection), std::move(entry.parked)};
  slots_[slot].reset();
  if (--d.watches == 0) domains_.erase(domains_.find(*d.name));
  free_slots_.push_back(static_cast<uint32_t>(slot));
  if (--size_ == 0) {
    // Every part sized by the most watches once parked goes with the last.
    std::vector<std::unique_ptr<Entry>>().swap(slots_);
    std::vector<uint32_t>().swap(free_slots_);
    std::vector<uint32_t>().swap(heap_);
  }
  return taken;
}

void WatchIndex::VisitChain(size_t bucket, std::vector<Id>* out) {
  if (bucket == SIZE_MAX) return;
  for (Ref ref = buckets_[bucket].head; ref != kNone; ref = LinkOf(ref).next) {
    Entry& entry = EntryOf(ref);
    // A watch on two keys that both changed is met in two chains and reported once. Entries start
    // at 0 and visit_ is at least 1 by now, so a new watch is not taken for one already seen.
    if (entry.visited == visit_) continue;
    entry.visited = visit_;
    out->push_back(entry.id);
  }
}

void WatchIndex::Concerned(const std::string& domain, const std::vector<std::string_view>& keys,
                           std::vector<Id>* out) {
  const auto found = domains_.find(domain);
  if (found == domains_.end()) return;
  const Domain& d = found->second;
  ++visit_;
  for (std::string_view key : keys) {
    // One pass over the key hashes every prefix length in use, then the key.
    uint64_t polynomial = 0;
    size_t hashed = 0;
    // The map gives the lengths in ascending order, so the hash only ever extends, and the first
    // length beyond the key ends the loop. With lengths 0 and 8 in use, "display.theme" is looked
    // up as "", as "display." and then, if the domain has key filters, as the whole 13 bytes.
    for (const auto& length : d.prefixes) {
      if (length.first > key.size()) break;
      for (; hashed < length.first; ++hashed) {
        polynomial = Step(polynomial, static_cast<unsigned char>(key[hashed]));
      }
      const std::string_view prefix = key.substr(0, length.first);
      VisitChain(Find(Tag(d, false, length.first, polynomial), d, false, prefix), out);
    }
    if (d.exact == 0) continue;
    for (; hashed < key.size(); ++hashed) {
      polynomial = Step(polynomial, static_cast<unsigned char>(key[hashed]));
    }
    VisitChain(Find(Tag(d, true, key.size(), polynomial), d, true, key), out);
  }
}

WatchIndex::Clock::time_point WatchIndex::NextDeadline() const {
  return heap_.empty() ? Clock::time_point::max() : slots_[heap_.front()]->parked.deadline;
}

WatchIndex::Id WatchIndex::Earliest() const { return heap_.empty() ? 0 : slots_[heap_.front()]->id; }

// Freed slots are null and are skipped. The ids come in slot order, not by age or deadline, and
// nothing is removed during the walk.
std::vector<WatchIndex::Id> WatchIndex::Select(const Selector& selected) const {
  std::vector<Id> ids;
  for (const std::unique_ptr<Entry>& entry : slots_) {
    if (entry && selected(*entry->domain->name, entry->selection, entry->parked)) {
      ids.push_back(entry->id);
    }
  }
  return ids;
}

void WatchIndex::HeapSet(size_t at, uint32_t slot) {
  heap_[at] = slot;
  slots_[slot]->heap_at = at;
}

// The slot is held aside while later parents move down, and is written once at the end, even if it
// did not move. HeapPush relies on that write to set heap_at. Equal deadlines stop the climb.
void WatchIndex::HeapSiftUp(size_t at) {
  const uint32_t slot = heap_[at];
  const Clock::time_point deadline = slots_[slot]->parked.deadline;
  while (at > 0) {
    const size_t parent = (at - 1) / 2;
    if (slots_[heap_[parent]]->parked.deadline <= deadline) break;
    HeapSet(at, heap_[parent]);
    at = parent;
  }
  HeapSet(at, slot);
}

void WatchIndex::HeapSiftDown(size_t at) {
  const uint32_t slot = heap_[at];
  const Clock::time_point deadline = slots_[slot]->parked.deadline;
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= heap_.size()) break;
    // The earlier of the two children has to move up, or it would end below a later one.
    if (child + 1 < heap_.size() &&
        slots_[heap_[child + 1]]->parked.deadline < slots_[heap_[child]]->parked.deadline) {
      ++child;
    }
    if (deadline <= slots_[heap_[child]]->parked.deadline) break;
    HeapSet(at, heap_[child]);
    at = child;
  }
  HeapSet(at, slot);
}

void WatchIndex::HeapPush(uint32_t slot) {
  heap_.push_back(slot);
  HeapSiftUp(heap_.size() - 1);
}

void WatchIndex::HeapRemove(size_t at) {
  const uint32_t last = heap_.back();
  heap_.pop_back();
  // The slot to remove was itself the last one, so popping it was all there was to do.
  if (at == heap_.size()) return;
  HeapSet(at, last);
  HeapSiftDown(at);
  // The last slot may come from another branch and end earlier than its new parent, so sinking
  // alone is not enough. If it did sink, the child that took its place is no later than it, and
  // this call leaves it there.
  HeapSiftUp(slots_[last]->heap_at);
}

}  // namespace zeb::settingsd
