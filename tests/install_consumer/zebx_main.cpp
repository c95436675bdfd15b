// An application of the extended interface: its header leans on C++17
// (std::optional, std::variant), which the installed targets must ask for.
#include <zeb/zebx.h>

#include <cstring>

int main() {
  namespace zebx = brel::iface::zebx;
  const zebx::WatchFilter filter = zebx::WatchFilter::Prefix("theme.");
  return filter.Matches("theme.dark") && !filter.Matches("volume") &&
                 std::strlen(zebx::InterfaceVersion()) > 0
             ? 0
             : 1;
}
