// The calling half of the bulk forms: one message each, or the base's call
// of the same meaning where the server lacks them.

#include <string>
#include <utility>
#include <vector>

#include "zebx/bulk.h"
#include "zebx/bulk_codec.h"
#include "zebx/codecs.h"
#include "zebx/protocol.h"
#include "zebx/proxies.h"
#include "zebx/server_level.h"

namespace brel::iface::zebx {

namespace vorn = brel::shelf::vorn;
using vorn::ByteStream;

namespace {

// Whether the base's read answers `request` exactly: named keys, or a whole
// domain from its first key, at whatever revision is current.
bool BaseReadDoes(const ReadRequest& request) {
  return request.from.empty() && request.limit == 0 && request.at.revision == 0;
}

// A base read's answer in the bulk form (a copy: the base has no other).
Result<EntriesSnapshot> FromSnapshot(const TypedSnapshot& snapshot, bool keys_only) {
  size_t bytes = detail::kReplyHeaderBytes;
  for (const TypedEntry& e : snapshot.entries) {
    bytes += EntryWriter::kBytesPerEntry + e.key.size() + (keys_only ? 0 : e.value.size());
  }
  auto reply = std::make_shared<ByteStream>(bytes);
  EntryWriter::State state(*reply, 0);
  EntryWriter writer(state);
  writer.SetMark(snapshot.mark);
  for (const TypedEntry& e : snapshot.entries) {
    writer.Add(e.key, keys_only ? std::string_view() : std::string_view(e.value), e.revision,
               e.source);
  }
  state.Finish();
  return detail::SnapshotOfReply(std::move(reply));
}

}  // namespace

Result<Revision> DomainProxy::writeItems(Span<ItemView> items) {
  // The base's write carries the same bytes.
  const bool bulk = !detail::Unoffered(connection(), kBulk);
  return Call<Revision>(bulk ? detail::kWriteItems : detail::kWrite, items);
}

Result<Revision> DomainProxy::replaceItems(Span<ItemView> items) {
  const bool bulk = !detail::Unoffered(connection(), kBulk);
  return Call<Revision>(bulk ? detail::kReplaceItems : detail::kReplace, items);
}

Result<EntriesSnapshot> DomainProxy::ReadItems(const ReadRequest& request) {
  if (auto refused = detail::Unoffered(connection(), kBulk)) {
    if (!BaseReadDoes(request)) return std::move(*refused);
    Result<TypedSnapshot> snapshot =
        readTyped(std::vector<std::string>(request.keys.begin(), request.keys.end()));
    if (!snapshot) return vorn::Failed{snapshot.outcome()};
    return FromSnapshot(*snapshot, request.keys_only);
  }
  const vorn::detail::CallTarget target = TargetOf(detail::kReadItems);
  vorn::CallOutcome failure;
  vorn::StreamPtr reply =
      vorn::detail::Exchange(connection(), target, vorn::Codec<ReadRequest>::SizeOf(request),
                             &vorn::detail::WriteAs<ReadRequest>, &request, &failure);
  if (!reply) return vorn::Failed{std::move(failure)};
  std::string problem;
  try {
    // The snapshot keeps the reply, so it is not given back.
    Result<EntriesSnapshot> snapshot = detail::SnapshotOfReply(reply);
    if (snapshot) return snapshot;
    problem = snapshot.outcome().reason;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  return vorn::Failed{vorn::detail::BadReply(connection(), reply, target, problem)};
}

}  // namespace brel::iface::zebx
