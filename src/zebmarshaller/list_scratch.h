#ifndef ZEB_SRC_ZEBMARSHALLER_LIST_SCRATCH_H
#define ZEB_SRC_ZEBMARSHALLER_LIST_SCRATCH_H

// Lists kept per thread from call to call, for the lists a call decodes.
//
// A stub hands its implementation the argument by const reference and drops it
// when the call is done, so the list's own storage can outlive the call: a
// thread that serves lists of a thousand items allocates room for a thousand
// once, not once per call. (Allocating it per call costs more than the room:
// in glibc a large allocation first merges every small chunk the previous
// call's values freed, which sends all of this call's per-item allocations
// down the slow path.) The elements are destroyed after every call, once its
// answer is on its way (vorn/after_answer.h), each value still owning its
// record and strings as the value types require; only the storage stays. What
// an implementation returns is kept the same way until the answer is out, then
// freed whole. A decoder whose list goes to its caller stages the elements
// in such a list first (see wire::DecodeItems), for the same reason.
//
// A list of strings (the keys of getSetting) may keep its strings as well, to
// be decoded over next time (wire::DecodeStringsReusing): a key costs no
// allocation once a key as long has been seen. Items are never kept: each
// decoded value gets a record and strings of its own.
//
// Bounded: storage for up to kMaxKeptElements elements stays; storage for up
// to kMaxKeptLargeElements stays only while calls keep filling at least a
// quarter of it, and goes after kShrinkAfterCalls calls in a row that did not.
// Larger lists get storage of their own that goes with the call. Strings stay
// only while there are at most kMaxKeptStrings of them holding at most
// kMaxKeptStringBytes.
//
// Threads: one list per thread, list type and Use. A scratch taken while the
// thread's list is already in use (an implementation serving a nested call on
// the same thread, as the in-process transport allows) uses a list of its own.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "vorn/after_answer.h"

#include "zeb/values.h"
#include "zebmarshaller/value_codec.h"

namespace brel::iface::zeb::detail {

// 8192 settings: 192 KiB of item storage, 256 KiB of key storage.
inline constexpr size_t kMaxKeptElements = 8192;
// An import of 100,000 settings fits: up to 3 MiB of item storage (4 MiB of
// key storage) per serving thread while such calls continue.
inline constexpr size_t kMaxKeptLargeElements = 131072;
// A few seconds of ordinary calls on a busy thread after the last bulk call.
inline constexpr unsigned kShrinkAfterCalls = 256;
// The keys of the gets an application makes over and over (a screenful of
// settings) stay; a whole domain's keys do not.
inline constexpr size_t kMaxKeptStrings = 256;
inline constexpr size_t kMaxKeptStringBytes = size_t{16} * 1024;

// Empties a list whose elements do not stay.
template <typename List>
void Clear(List& list) {
  list.clear();
}

template <>
inline void Clear(std::vector<SettingItem>& items) {
  wire::ClearItems(items);
}

// Whether a list's elements may stay for the next call: strings within the
// bounds above; nothing else.
template <typename List>
bool KeepElements(const List&) {
  return false;
}

template <>
inline bool KeepElements(const SettingKeys& keys) {
  if (keys.size() > kMaxKeptStrings) return false;
  size_t bytes = 0;
  for (const std::string& key : keys) bytes += key.capacity();
  return bytes <= kMaxKeptStringBytes;
}

// What a kept list is for: uses of the same list type keep lists of their own.
// An argument list keeps its storage for the next call; a result list (what
// an implementation returned, moved in whole) gives it back with the
// elements; a staging list is emptied before the decoder returns.
struct ArgumentUse {};
struct ResultUse {};
struct StagingUse {};

template <typename List, typename Use = ArgumentUse>
class ListScratch {
 public:
  ListScratch() : slot_(ThisThread()), leased_(slot_ != nullptr && !slot_->busy) {
    if (leased_) slot_->busy = true;
  }
  // A served call's argument and result go once its answer is on its way
  // (freeing their values costs about what decoding them did), the thread's
  // list staying taken until then; a staging list holds nothing to free.
  ~ListScratch() {
    if (!leased_) return;
    if (std::is_same_v<Use, StagingUse>) {
      Release(slot_);
    } else {
      brel::shelf::vorn::DeferUntilAnswered(&Release, slot_);
    }
  }
  ListScratch(const ListScratch&) = delete;
  ListScratch& operator=(const ListScratch&) = delete;

  // Empty, or holding kept strings to decode over.
  List& list() { return leased_ ? slot_->list : own_; }

 private:
  struct Slot {
    List list;
    bool busy;
    unsigned smallCalls;
  };

  // What a use reaches: a plain pointer and flag, trivially destructible and
  // zero-initialised, so one thread-local access and no guard variable. The
  // slot itself lives in `Owner`, made on the thread's first use, whose
  // destructor registers as the thread's and leaves the slot unreachable.
  struct Reach {
    Slot* slot;
    bool gone;
  };
  struct Owner {
    Slot slot{List(), false, 0};
    ~Owner() {
      Reach& reach = reach_;
      reach.slot = nullptr;
      reach.gone = true;
    }
  };
  static thread_local Reach reach_;

  // Null once the thread's slot is destroyed (a call served from another
  // thread-local's destructor at thread exit).
  static Slot* ThisThread() {
    Reach& reach = reach_;
    if (reach.slot != nullptr || reach.gone) return reach.slot;
    return FirstUse(reach);
  }
  static Slot* FirstUse(Reach& reach) {
    thread_local Owner owner;
    reach.slot = &owner.slot;
    return reach.slot;
  }

  static void Release(void* context) noexcept {
    Slot& slot = *static_cast<Slot*>(context);
    List& list = slot.list;
    if (std::is_same_v<Use, ResultUse>) {
      Clear(list);
      List().swap(list);
      slot.busy = false;
      return;
    }
    const size_t used = list.size();
    if (!KeepElements(list)) Clear(list);
    const size_t kept = list.capacity();
    if (kept > kMaxKeptElements) {
      slot.smallCalls = used < kept / 4 ? slot.smallCalls + 1 : 0;
      if (kept > kMaxKeptLargeElements || slot.smallCalls >= kShrinkAfterCalls) {
        List().swap(list);
        slot.smallCalls = 0;
      }
    }
    slot.busy = false;
  }

  Slot* const slot_;
  const bool leased_;
  List own_;
};

template <typename List, typename Use>
thread_local typename ListScratch<List, Use>::Reach ListScratch<List, Use>::reach_;

}  // namespace brel::iface::zeb::detail

#endif  // ZEB_SRC_ZEBMARSHALLER_LIST_SCRATCH_H
