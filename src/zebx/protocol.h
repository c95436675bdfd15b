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
//   reads that as "1.0.0, no additions". The level is the server's interface
//   version (identity::kZebxInterfaceVersion, one minor step per addition,
//   for people and messages) and the names of the features it serves, which
//   are what the client decides by.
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
};

// The answer of kReadTyped: a snapshot whose entries carry their source.
struct TypedSnapshot {
  Snapshot snapshot;
};

// One feature added after 1.0.0. A server offers every one of this table
// (its method tables serve them all); a client calls one only where its
// server offers it.
struct Addition {
  const char* feature;  // its name on the wire (zeb/zebx_level.h)
  const char* since;    // the interface version it came with
  const char* what;     // how a refusal names it
};
inline constexpr Addition kAdditions[] = {
    {kLoadInParts, "1.1.0", "a load in parts"},
    {kHomes, "1.2.0", "the status of its homes and a domain's own revision"},
    {kTypedSchema, "1.3.0", "a typed schema (typed reads, descriptions, checks)"},
};

// What the root query answers: the root object, the interface version and the
// protocol checksum of the server's zebx (the base's, see above).
struct RootInfo {
  std::shared_ptr<IZebxServer> root;
  std::string version;
  std::string checksum;
};

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_PROTOCOL_H
