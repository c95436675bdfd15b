#ifndef ZEB_ZEBX_BULK_H
#define ZEB_ZEBX_BULK_H

// The extended interface's bulk forms of write, replace and read: items and
// entries as views over bytes, so that neither a client nor a server makes a
// record or a string per item. They carry the same settings as the base's
// write, replace and read (zeb/zebx_interfaces.h) and are an addition
// (kBulk, 1.4.0): against a server without it, writeItems and replaceItems
// send the base's write and replace (the same bytes, the same outcome), and
// readItems the base's read where it asks the same (named keys, or a whole
// domain that fits one answer); what the base cannot do (a read in parts)
// fails at once, unsent.
//
// Lifetimes, which is where views go wrong:
// - What a caller passes (ItemView, the keys of a ReadRequest) is read
//   during the call only; it must stay valid until the call returns.
// - What a server is handed (writeItems' and replaceItems' items, serveRead's
//   request) are views into the received message: valid until the method
//   returns, never after. A server that keeps anything copies it.
// - What readItems answers (EntriesSnapshot) owns the reply's bytes: its
//   entries' views are valid while the snapshot (or a copy of it) lives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeb/export.h"
#include "zeb/zebx_types.h"

namespace brel::iface::zebx {

// A contiguous run of T that someone else owns: a pointer and a count. Cheap
// to copy; valid as long as what it points at.
template <typename T>
class Span {
 public:
  constexpr Span() = default;
  constexpr Span(const T* data, size_t size) : data_(data), size_(size) {}
  Span(const std::vector<T>& v) : data_(v.data()), size_(v.size()) {}  // NOLINT: implicit
  constexpr const T* begin() const { return data_; }
  constexpr const T* end() const { return data_ + size_; }
  constexpr const T* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const T& operator[](size_t i) const { return data_[i]; }

 private:
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// One setting to write: its key and value bytes, owned by the caller.
struct ItemView {
  std::string_view key;
  std::string_view value;
};

// A read of one domain.
//
// With `keys`: the entries of those keys, in the order asked (a key asked
// twice is answered twice), as read answers them: the keys that are set and
// the defaults of those that are not but have one; an answer that would not
// fit one message fails. Without: the stored settings of the domain in byte
// order of their keys, beginning at `from` (the first key not below it;
// empty: from the first), at most `limit` of them (0: as many as one answer
// holds); when the answer stops before the domain's end, `more()` says so,
// and the next part begins right after the last key answered
// (NextFrom). Parts read with `at` set to the first part's mark are of one
// revision: a part whose domain changed since then fails (read again from
// the start), as does one of another history or after the server forgot the
// changes since (it keeps a bounded history).
struct ReadRequest {
  Span<std::string_view> keys;
  std::string_view from;
  uint32_t limit = 0;
  // Revision 0: the current one. History 0: whichever the server has.
  RevisionMark at;
  // Entries without their values (empty): for listing keys.
  bool keys_only = false;
};

// One entry of an answer, as views into the answer's bytes.
struct EntryView {
  std::string_view key;
  std::string_view value;
  Revision revision = 0;
  Source source = Source::kStored;
};

// What readItems answers: the entries and the revision they were read at.
// Owns the bytes its views point into; copies share them. Read only:
// safe to use from several threads at once.
class ZEB_EXPORT EntriesSnapshot {
 public:
  EntriesSnapshot();
  ~EntriesSnapshot();
  EntriesSnapshot(const EntriesSnapshot&);
  EntriesSnapshot(EntriesSnapshot&&) noexcept;
  EntriesSnapshot& operator=(const EntriesSnapshot&);
  EntriesSnapshot& operator=(EntriesSnapshot&&) noexcept;

  const RevisionMark& mark() const { return mark_; }
  // A part that stopped before the domain's end (a read without keys).
  bool more() const { return more_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const EntryView& operator[](size_t i) const { return entries_[i]; }
  const EntryView* begin() const { return entries_.data(); }
  const EntryView* end() const { return entries_.data() + entries_.size(); }

  // Where the part after this one begins: right after its last key (the key
  // with a zero byte appended, the next one in byte order).
  std::string NextFrom() const;

  // For the library (not exported): made from a reply, or a local answer,
  // that it keeps alive.
  struct Parts;
  __attribute__((visibility("hidden"))) explicit EntriesSnapshot(Parts parts);

 private:
  RevisionMark mark_;
  bool more_ = false;
  std::vector<EntryView> entries_;
  std::shared_ptr<const void> bytes_;
};

// Where a server writes the entries of a read (IDomain::serveRead), straight
// into the reply: no record per entry. Made by the library for one call;
// neither copyable nor to be kept past the call.
class ZEB_EXPORT EntryWriter {
 public:
  // The revision the entries are read at. Set it once, before or after them.
  void SetMark(const RevisionMark& mark);
  // Appends an entry (its bytes are copied into the reply). False, and
  // nothing appended, when the answer is full: it reached the request's limit
  // or the largest answer one message carries. A read of named keys then
  // fails; a read of a whole domain stops there and the answer says that
  // there is more.
  bool Add(std::string_view key, std::string_view value, Revision revision,
           Source source = Source::kStored);
  // The bytes an entry adds to the answer beyond its key's and value's.
  static constexpr size_t kBytesPerEntry = 4 + 4 + 8 + 1;

  // For the library (not exported).
  struct __attribute__((visibility("hidden"))) State;
  explicit EntryWriter(State& state) : state_(state) {}
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

 private:
  State& state_;
};

}  // namespace brel::iface::zebx

#endif  // ZEB_ZEBX_BULK_H
