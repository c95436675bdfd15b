#ifndef ZEB_SRC_ZEBX_CONNECTOR_H
#define ZEB_SRC_ZEBX_CONNECTOR_H

// The extended module's connector: connects clients (asking for zeb and, as an
// optional module, zebx, in one hello) and registers servers beside the zeb
// module's registration on the same component.
//
// One exists per process, made on first use (ZebxConnector::Instance) and
// destroyed at exit, which withdraws its registration. It keeps no state of
// its own: the root factory holds the registered implementation.
//
// Threads: every member may be called from any thread; the runtime
// serialises registrations.

#include <memory>
#include <string>

#include "vorn/connector.h"
#include "zeb/zebx_interfaces.h"

namespace brel::iface::zebx {

class ZebxConnector final : public brel::shelf::vorn::Connector {
 public:
  static ZebxConnector& Instance();

  Result<Session> Connect(Service service);
  // `headers_level`: RegisterServer's (zeb/zebx_interfaces.h).
  Result<void> Register(std::shared_ptr<IZebxServer> server, int headers_level);
  void Unregister();

  ZebxConnector() = default;
};

}  // namespace brel::iface::zebx

#endif  // ZEB_SRC_ZEBX_CONNECTOR_H
