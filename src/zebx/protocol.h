#ifndef ZEB_SRC_ZEBX_PROTOCOL_H
#define ZEB_SRC_ZEBX_PROTOCOL_H

// Wire constants of the extended module, shared by its proxies, its method
// tables and its connector. Its name, its interfaces' names and its version
// are with zeb's in identity/identity.h.
//
// How the extended interface evolves without breaking a peer of either age:
//
// - 1.0.0 is the base, fixed for good. Its methods (0-11) keep their numbers,
//   meanings and byte forms, and the root query answers kBaseVersion and
//   kBaseChecksum whatever the server's level, so every client released with
//   1.0.0 (which compares both exactly) keeps working with every later
//   server. The hello announces the checksum of the component's first
//   registration (zeb's, in a server that registers both), which no client
//   compares; a server of zebx alone announces kBaseChecksum.
// - Every later method is an addition: it takes the next free number, keeps
//   it, and never changes meaning or byte form; a changed form is a new
//   method under a new number. An addition belongs to a named feature (a row
//   of kAdditions), the unit a server offers or not. Several can land in
//   parallel without ordering among them: a client asks for names, not for
//   a version at least as high.
// - A client learns the server's level with kQueryLevel, once per connection
//   (Connect). A 1.0.0 server has no such method and fails it; the client
//   reads that as "1.0.0, no additions". The level is what the registered
//   implementation serves: the features its headers declared (RegisterServer
//   passes their level), which are what the client decides by, and the
//   interface version of the last of them (one minor step per addition, for
//   people and messages).
// - A proxy sends an addition only to a server that offers it; otherwise the
//   call fails at once (kNotSent) with a reason naming the server's version
//   and what it lacks (server_level.h).
// - Another major version is another root query answer: an older client finds
//   the extended interface unavailable and says why, as before.

#include <cstdint>
#include <memory>
#include <string>

#include "identity/identity.h"
#include "zeb/zebx_interfaces.h"
#include "zeb/zebx_level.h"

namespace brel::iface::zebx::detail {

// The version and protocol checksum of the base (1.0.0): what the root query
// answers, and what a client requires of it.
inline constexpr char kBaseVersion[] = "1.0.0";
inline constexpr char kBaseChecksum[] = "37C30C4D709C85ADEC60EADAFCA1FD43";

// Numbered across the module, as zeb's are, so that a request reaching the
// stub of another interface is recognisably wrong. 0-11 are the base; from
// 12 on, additions, each under the next free number when it lands.
enum MethodId : int32_t {
  kRootQuery = 0,
  kZebxServerRelease = 1,
  kListDomains = 2,
  kOpenDomain = 3,
  kRevision = 4,
  kDomainRelease = 5,
  kListKeys = 6,
  kRead = 7,
  kWrite = 8,
  kRemove = 9,
  kReplace = 10,
  kWatch = 11,
  // kLoadInParts (1.1.0)
  kLoad = 12,
  kLoadRelease = 13,
  kLoadAdd = 14,
  kLoadCommit = 15,
  // The level query (1.1.0), on the root: no arguments; answers a
  // ServerLevel (version, then features).
  kQueryLevel = 16,
  // kHomes (1.2.0)
  kStatus = 17,
  kDomainRevision = 18,
  // kTypedSchema (1.3.0)
  kReadTyped = 19,
  kDescribe = 20,
  kSchema = 21,
  kCheck = 22,
  // kBulk (1.4.0): write and replace take the base's byte form of items
  // (served from views over the request); read answers BulkReadReply.
  kWriteItems = 23,
  kReplaceItems = 24,
  kReadItems = 25,
  // kWatchSet (1.5.0).
  kOpenWatchSet = 26,
  kWatchSetRelease = 27,
  kWatchSetAdd = 28,
  kWatchSetRemove = 29,
  kWatchSetNext = 30,
};

// One feature added after 1.0.0. A server offers those up to the level of
// the headers its implementation was compiled with (RegisterServer); a
// client calls one only where its server offers it.
struct Addition {
  const char* feature;  // its name on the wire (zeb/zebx_level.h)
  int level;            // the header level that declared its virtual functions
  const char* since;    // the interface version it came with: 1.<level>.0
  const char* what;     // how a refusal names it
};
inline constexpr Addition kAdditions[] = {
    {kLoadInParts, 1, "1.1.0", "a load in parts"},
    {kHomes, 2, "1.2.0", "the status of its homes and a domain's own revision"},
    {kTypedSchema, 3, "1.3.0", "a typed schema (typed reads, descriptions, checks)"},
    {kBulk, 4, "1.4.0", "bulk reads and writes (reads in parts)"},
    {kWatchSet, 5, "1.5.0", "many watches on one connection (watch sets)"},
};

namespace checks {
constexpr bool Same(const char* a, const char* b) {
  for (; *a != '\0' || *b != '\0'; ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}
// Row i is level i + 1, and the last is the headers' level and this
// library's version: an addition that took a level another had already (two
// landed side by side) fails to build here instead of letting a server
// built against the headers of the first be called through a slot of the
// second.
constexpr bool LevelsInOrder() {
  int level = 0;
  for (const Addition& addition : kAdditions) {
    if (addition.level != ++level) return false;
  }
  return level == kHeaderLevel;
}
}  // namespace checks
static_assert(checks::LevelsInOrder(), "kAdditions: levels 1, 2, ... up to kHeaderLevel");
static_assert(checks::Same(kAdditions[kHeaderLevel - 1].since, identity::kZebxInterfaceVersion),
              "the last addition's version is the interface version");

// What the root query answers: the root object, the interface version and the
// protocol checksum of the server's zebx (the base's, see above).
struct RootInfo {
  std::shared_ptr<IZebxServer> root;
  std::string version;
  std::string checksum;
};

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_PROTOCOL_H
