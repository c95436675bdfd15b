#ifndef ZEB_SETTINGS_CLI_READ_PARTS_H
#define ZEB_SETTINGS_CLI_READ_PARTS_H

#include <zeb/zebx.h>

#include <vector>

namespace zeb::settings_cli {

// Every stored setting of `domain`, at one revision, read in as many parts
// as it takes (each as large as one answer holds): a domain of any size,
// against a server of the bulk forms; from one without them, in one read
// (the base's), as far as one answer holds it. A part that finds the
// domain changed since the first begins the read again, a few times at
// most; then, or on any other failure, the failure.
brel::iface::zebx::Result<std::vector<brel::iface::zebx::EntriesSnapshot>> ReadWholeDomain(
    brel::iface::zebx::IDomain& domain, bool keys_only);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_READ_PARTS_H
