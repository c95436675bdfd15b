#include "read_parts.h"

#include <string>
#include <utility>

namespace zeb::settings_cli {

namespace zebx = brel::iface::zebx;

namespace {

// Reads of a domain begun anew after a part found it changed: a domain that
// is written to all the time fails rather than keeping the client forever.
constexpr int kAttempts = 3;

}  // namespace

zebx::Result<std::vector<zebx::EntriesSnapshot>> ReadWholeDomain(zebx::IDomain& domain,
                                                                  bool keys_only) {
  zebx::Result<std::vector<zebx::EntriesSnapshot>> failed =
      brel::shelf::vorn::Refuse("no attempt was made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<zebx::EntriesSnapshot> parts;
    zebx::ReadRequest request;
    request.keys_only = keys_only;
    std::string from;
    for (;;) {
      request.from = from;
      zebx::Result<zebx::EntriesSnapshot> part = domain.readItems(request);
      if (!part) {
        // Only a later part can find the domain changed since the first.
        if (parts.empty() ||
            part.outcome().status != brel::shelf::vorn::CallStatus::kFailedAtServer) {
          return brel::shelf::vorn::Failed{part.outcome()};
        }
        failed = brel::shelf::vorn::Failed{part.outcome()};
        break;
      }
      if (part->more() && part->empty()) {
        // A setting larger than one answer can carry: never a dump that
        // silently lacks it.
        return brel::shelf::vorn::Refuse("a setting of the domain is too large for one answer");
      }
      const bool more = part->more();
      request.at = part->mark();
      from = part->NextFrom();
      parts.push_back(std::move(*part));
      if (!more) return parts;
    }
  }
  return failed;
}

}  // namespace zeb::settings_cli
