#ifndef ZEB_SRC_IDENTITY_IDENTITY_H
#define ZEB_SRC_IDENTITY_IDENTITY_H

// Who the modules are: the component they are served on, their names on a
// connection, the names their stubs are known by and their interface
// versions (zeb's is what its root query answers; zebx's is what its level
// query answers, above the base its root query names: zebx/protocol.h).
// Everything that names either module (its connectors, stubs, proxies,
// method tables and reports) takes the name from here, so that no two places
// can disagree.

namespace brel::iface::identity {

// The component both modules are served on, and of every report and trace
// of the module.
inline constexpr char kComponent[] = "ZEB";

// The runtime dir of the system's settings service (the packaged system
// units listen there), and its socket.
inline constexpr char kSystemRuntimeDir[] = "/run/zeb/vorn";
inline constexpr char kSystemSocket[] = "/run/zeb/vorn/ZEB.sock";

// zeb: its name on a connection, its interfaces' names and its version.
inline constexpr char kZebModuleName[] = "zeb";
inline constexpr char kZebServerInterfaceName[] = "ZebServer";
inline constexpr char kSettingsInterfaceName[] = "Settings";
inline constexpr char kZebInterfaceVersion[] = "1.0.0";

// zebx, the extended module beside it.
inline constexpr char kZebxModuleName[] = "zebx";
inline constexpr char kZebxServerInterfaceName[] = "ZebxServer";
inline constexpr char kDomainInterfaceName[] = "Domain";
inline constexpr char kLoadInterfaceName[] = "Load";
inline constexpr char kWatchSetInterfaceName[] = "WatchSet";
// One minor step per addition to the base (zebx/protocol.h).
inline constexpr char kZebxInterfaceVersion[] = "1.5.0";

}  // namespace brel::iface::identity

#endif  // ZEB_SRC_IDENTITY_IDENTITY_H
