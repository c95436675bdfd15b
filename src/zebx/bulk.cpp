// The bulk forms' parts that are no byte form: the answer type, the defaults
// of a server that serves them from the base, and the client's read.

#include "zebx/bulk.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "vorn/server_info.h"
#include "zeb/zebx_interfaces.h"
#include "zebx/bulk_codec.h"
#include "zebx/proxies.h"

namespace brel::iface::zebx {

using brel::shelf::vorn::ByteStream;
using brel::shelf::vorn::Failed;
using brel::shelf::vorn::Refuse;

EntriesSnapshot::EntriesSnapshot() = default;
EntriesSnapshot::~EntriesSnapshot() = default;
EntriesSnapshot::EntriesSnapshot(const EntriesSnapshot&) = default;
EntriesSnapshot::EntriesSnapshot(EntriesSnapshot&&) noexcept = default;
EntriesSnapshot& EntriesSnapshot::operator=(const EntriesSnapshot&) = default;
EntriesSnapshot& EntriesSnapshot::operator=(EntriesSnapshot&&) noexcept = default;

EntriesSnapshot::EntriesSnapshot(Parts parts)
    : mark_(parts.mark),
      more_(parts.more),
      entries_(std::move(parts.entries)),
      bytes_(std::move(parts.bytes)) {}

std::string EntriesSnapshot::NextFrom() const {
  // Appending a zero byte gives the smallest string that sorts after the last key. After "ab" the
  // next page starts at "ab\0": serveRead's comparison skips "ab" itself and keeps "abc". With no
  // entries the result is empty, which sorts before every key and so means the start.
  if (entries_.empty()) return std::string();
  std::string next(entries_.back().key);
  next.push_back('\0');
  return next;
}

namespace detail {

size_t LargestAnswer() {
  return std::min<size_t>(brel::shelf::vorn::FrameLimitInForce(),
                          static_cast<size_t>(std::numeric_limits<int32_t>::max()));
}

Result<EntriesSnapshot> SnapshotOfReply(std::shared_ptr<ByteStream> reply) {
  EntriesSnapshot::Parts parts;
  const ReplyView view = ReadReply(*reply, parts.entries);
  if (reply->remaining() != 0) {
    return Refuse("zebx: " + std::to_string(reply->remaining()) + " bytes follow the entries");
  }
  parts.mark = view.mark;
  parts.more = view.more;
  // The stream is read before this move, which leaves `reply` null. Moving the shared_ptr does not
  // move the stream, so whatever in the entries refers to its bytes stays valid while the snapshot
  // holds it.
  parts.bytes = std::move(reply);
  return EntriesSnapshot(std::move(parts));
}

Result<EntriesSnapshot> ServeLocally(IDomain& domain, const ReadRequest& request,
                                     size_t capacity) {
  // A local read is written as bytes and read back, so that it passes through the same limits and
  // checks as a reply from a server. Finish must come after serveRead has succeeded and before the
  // bytes are read.
  auto reply = std::make_shared<ByteStream>(capacity);
  EntryWriter::State state(*reply, detail::LimitOf(request));
  EntryWriter writer(state);
  Result<void> served = domain.serveRead(request, writer);
  if (!served) return Failed{served.outcome()};
  state.Finish();
  try {
    return SnapshotOfReply(std::move(reply));
  } catch (const std::exception& e) {
    return Refuse(e.what());  // our own bytes: only a bug gets here
  }
}

std::string TooLargeForOneAnswer() {
  return "the entries asked for do not fit in one answer (the frame limit); ask for fewer keys "
         "at a time";
}

}  // namespace detail

Result<Revision> IDomain::writeItems(Span<ItemView> items) {
  return write(detail::ItemRecords(items));
}

Result<Revision> IDomain::replaceItems(Span<ItemView> items) {
  return replace(detail::ItemRecords(items));
}

Result<void> IDomain::serveRead(const ReadRequest& request, EntryWriter& answer) {
  const std::vector<std::string> keys(request.keys.begin(), request.keys.end());
  // serveRead is of a later level than readTyped: an implementation it is
  // called on has readTyped's slot.
  Result<TypedSnapshot> snapshot = readTyped(keys);
  if (!snapshot) return Failed{snapshot.outcome()};
  // A revision of 0 asks for no particular state, and a history of 0 compares the revision alone.
  // With `at` of revision 7 and history 3, a snapshot at 8, or at 7 with history 4, is refused, so
  // pages of different states are not mixed.
  if (request.at.revision != 0 &&
      (snapshot->mark.revision != request.at.revision ||
       (request.at.history != 0 && request.at.history != snapshot->mark.history))) {
    return Refuse("the settings changed since revision " + std::to_string(request.at.revision) +
                  "; read the domain again from the start");
  }
  answer.SetMark(snapshot->mark);
  for (const TypedEntry& entry : snapshot->entries) {
    // `from` counts only when no keys are named. Paging with NextFrom needs readTyped to give the
    // entries in ascending key order; an entry out of order could be skipped for good.
    if (keys.empty() && std::string_view(entry.key) < request.from) continue;
    const std::string_view value = request.keys_only ? std::string_view() : entry.value;
    if (!answer.Add(entry.key, value, entry.revision, entry.source)) {
      // Named keys cannot be continued by `from`, so a partial answer would lose entries
      // unnoticed. For a whole domain, what was added so far stands as one page.
      if (!keys.empty()) return Refuse(detail::TooLargeForOneAnswer());
      break;
    }
  }
  return Result<void>();
}

Result<EntriesSnapshot> IDomain::readItems(const ReadRequest& request) {
  if (auto* proxy = dynamic_cast<DomainProxy*>(this)) return proxy->ReadItems(request);
  return detail::ServeLocally(*this, request, detail::LargestAnswer());
}

}  // namespace brel::iface::zebx
