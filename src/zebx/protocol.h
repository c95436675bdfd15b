#ifndef ZEB_SRC_ZEBX_PROTOCOL_H
#define ZEB_SRC_ZEBX_PROTOCOL_H

// Wire constants of the extended module, shared by its proxies, its method
// tables and its connector. Its name, its interfaces' names and its version
// are with zeb's in identity/identity.h.

#include <cstdint>
#include <memory>
#include <string>

#include "identity/identity.h"
#include "zeb/zebx_interfaces.h"

namespace brel::iface::zebx::detail {

// Identifies this revision of the extended wire protocol; it changes whenever
// a method, its number or a byte form does.
inline constexpr char kProtocolChecksum[] = "E2861C6EEE0FAF5B5DC05FC3B0CA2CFC";

// Numbered across the module, as zeb's are, so that a request reaching the
// stub of the other interface is recognisably wrong.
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
  kLoad = 12,
  kLoadRelease = 13,
  kLoadAdd = 14,
  kLoadCommit = 15,
};

// What the root query answers: the root object, the interface version and the
// protocol checksum of the server's zebx.
struct RootInfo {
  std::shared_ptr<IZebxServer> root;
  std::string version;
  std::string checksum;
};

}  // namespace brel::iface::zebx::detail

#endif  // ZEB_SRC_ZEBX_PROTOCOL_H
