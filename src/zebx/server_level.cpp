/*
 * Keeps one server level per connection in a process-wide table and decides from it whether a
 * feature may be called. Connect or a root factory stores a level with KeepLevel; proxies then
 * reach it through Unoffered, which reads a copy and words the refusal. The levels themselves are
 * built from kAdditions, whose ascending order the code relies on. One mutex guards the table.
 */
#include "zebx/server_level.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zebx/protocol.h"

namespace brel::iface::zebx::detail {

namespace vorn = brel::shelf::vorn;

namespace {

// A version part of more digits than that is no version anyone wrote.
constexpr size_t kMaxVersionPartDigits = 9;

struct Levels {
  std::mutex mutex;
  // By connection (its control block: an address reused by a later
  // connection is another key).
  std::map<std::weak_ptr<vorn::ConnectionHandler>, ServerLevel, std::owner_less<>> kept;
};

// Never destroyed: proxies may still ask while statics go at exit.
Levels& TheLevels() {
  static Levels* const levels = new Levels;
  return *levels;
}

// The parts of a version; all zero for what is none.
struct Parts {
  long major = 0, minor = 0, patch = 0;
  bool operator<(const Parts& o) const {
    if (major != o.major) return major < o.major;
    if (minor != o.minor) return minor < o.minor;
    return patch < o.patch;
  }
};

// Takes exactly three dot-separated runs of digits, so "1.2.0" gives 1, 2, 0, while "1.2", "1..0"
// and "1.2.0b" give nothing. Leading zeros are accepted.
std::optional<Parts> Parse(const std::string& text) {
  long values[3] = {0, 0, 0};
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      values[part] = values[part] * 10 + (text[at] - '0');
      ++at;
      if (at - start > kMaxVersionPartDigits) return std::nullopt;
    }
    if (at == start) return std::nullopt;
  }
  // Text left over after the third part makes the whole string invalid.
  if (at != text.size()) return std::nullopt;
  return Parts{values[0], values[1], values[2]};
}

}  // namespace

ServerLevel OwnLevel() { return LevelOfHeaders(kHeaderLevel); }

ServerLevel BaseLevel() { return ServerLevel{kBaseVersion, {}}; }

ServerLevel LevelOfHeaders(int headers_level) {
  ServerLevel level = BaseLevel();
  for (const Addition& addition : kAdditions) {
    // Stopping at the first higher row works because the rows ascend by level. Level 2 gives
    // version 1.2.0 with two features, 0 or less leaves the base, and anything above the last row
    // gives them all.
    if (addition.level > headers_level) break;
    level.version = addition.since;
    level.features.emplace_back(addition.feature);
  }
  return level;
}

bool IsVersion(const std::string& text) { return Parse(text).has_value(); }

void KeepLevel(const vorn::ConnectionPtr& connection, ServerLevel level) {
  Levels& levels = TheLevels();
  std::lock_guard<std::mutex> lock(levels.mutex);
  // Dead connections are cleared on each store, since nothing else removes them. Expired keys
  // still order correctly because owner_less compares control blocks, and erase returns the next
  // iterator, so the walk continues past a removed entry.
  for (auto it = levels.kept.begin(); it != levels.kept.end();) {
    it = it->first.expired() ? levels.kept.erase(it) : std::next(it);
  }
  levels.kept[connection] = std::move(level);
}

ServerLevel KeptLevel(const vorn::ConnectionPtr& connection) {
  Levels& levels = TheLevels();
  std::lock_guard<std::mutex> lock(levels.mutex);
  auto it = levels.kept.find(connection);
  // Returned by value, so the caller holds nothing of the table once the lock is released.
  return it != levels.kept.end() ? it->second : BaseLevel();
}

std::optional<vorn::Failed> Unoffered(const vorn::ConnectionPtr& connection, const char* feature) {
  const ServerLevel level = KeptLevel(connection);
  if (level.Offers(feature)) return std::nullopt;
  // A name with no row in kAdditions is reported as it stands, without a version or the remark
  // about age.
  std::string what = feature;
  std::optional<Parts> since;
  for (const Addition& addition : kAdditions) {
    if (std::string(addition.feature) != feature) continue;
    what = std::string(addition.what) + " (" + addition.since + ")";
    since = Parse(addition.since);
  }
  std::string reason = "the settings server's extended interface is " + level.version +
                       " and does not offer " + what;
  // Kept versions are versions: Connect checks them.
  const std::optional<Parts> server = Parse(level.version);
  // Parts are compared as numbers, so 1.9.0 is older than 1.10.0. A 1.1.0 server asked for kHomes
  // (1.2.0) gets the remark; one at or above the feature's version does not.
  if (server && since && *server < *since) reason += "; it is older than this client";
  return vorn::Failed{vorn::CallOutcome{vorn::CallStatus::kNotSent, std::move(reason), 0}};
}

}  // namespace brel::iface::zebx::detail
