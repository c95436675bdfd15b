#ifndef ZEB_ZEBX_LEVEL_H
#define ZEB_ZEBX_LEVEL_H

// What a settings server's extended interface offers.
//
// 1.0.0 is the base that every server of the extended interface serves, for
// good: IZebxServer's listDomains, openDomain and revision, IDomain's
// listKeys, read, write, remove, replace and watch (and the Watch helper over
// them) work with every server Connect finds the interface on. Whatever came
// later is an addition with a name below, which a server offers or not:
// Connect learns the server's level once per connection, Session::level()
// tells it, and an addition the server does not offer fails at once,
// without being sent (kNotSent), with a reason that names the server's
// version and what it lacks, e.g. "the settings server's extended interface
// is 1.0.0 and does not offer a load in parts (1.1.0); it is older than this
// client".

#include <algorithm>
#include <string>
#include <vector>

namespace brel::iface::zebx {

// The additions, by the names servers announce them with (and the
// interface version each came with).
// IDomain::load and ILoad: a write of one domain in parts (1.1.0).
inline constexpr char kLoadInParts[] = "load";
// IZebxServer::status and IDomain::revision: a server that keeps domains in
// more than one home (its own store, a fleet's cluster) tells of each (1.2.0).
inline constexpr char kHomes[] = "homes";
// The server's typed schema (1.3.0): IDomain::readTyped's entries say whether
// each is stored or a default (without it every entry a read answers is taken
// as stored), IDomain::describe, IZebxServer::schema and IZebxServer::check.
inline constexpr char kTypedSchema[] = "schema";
// IDomain::writeItems, replaceItems and readItems (zeb/zebx_bulk.h): items
// and entries as views, and a domain read in parts at one revision (1.4.0).
inline constexpr char kBulk[] = "bulk";
// IZebxServer::watchSet and IWatchSet: many watches of many domains on one
// connection, answered through one call (1.5.0).
inline constexpr char kWatchSet[] = "watchset";

// The level of these headers: how many additions their interfaces declare
// (one per minor step of the interface version they describe, 1.<level>.0).
// A class compiled with them has the virtual functions of those additions
// and of no later one. RegisterServer takes it from the headers its caller
// was compiled with (zeb/zebx_interfaces.h), and the library never calls a
// virtual function of an addition above it. Raised by one with each
// addition, in the same change that appends its virtual functions.
inline constexpr int kHeaderLevel = 5;

struct ServerLevel {
  // The server's interface version: "1.0.0" for a server that predates
  // additions.
  std::string version;
  // The additions it serves, by name.
  std::vector<std::string> features;

  bool Offers(const std::string& feature) const {
    return std::find(features.begin(), features.end(), feature) != features.end();
  }
  bool operator==(const ServerLevel& other) const {
    return version == other.version && features == other.features;
  }
};

}  // namespace brel::iface::zebx

#endif  // ZEB_ZEBX_LEVEL_H
