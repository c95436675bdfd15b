#ifndef ZEB_SETTINGS_CLI_CONNECT_H
#define ZEB_SETTINGS_CLI_CONNECT_H

#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <memory>
#include <string>
#include <utility>

#include "commands.h"

namespace zeb::settings_cli {

// The connections of a command, each ending it (UsageError, NoServer, Failure)
// when it cannot be made: exit 3 only when no server answers at the socket
// tried, 2 for a malformed setting of the runtime (the message names the
// variable), 1 for a refusal (permission) or anything else, with the
// runtime's reason.

// The zeb module's settings of `domain`.
std::shared_ptr<brel::iface::zeb::ISettings> OpenDomain(Invocation& in);

// The extended interface of the server, for the commands zeb alone lacks.
std::shared_ptr<brel::iface::zebx::IZebxServer> ConnectExtended(const Invocation& in);
std::shared_ptr<brel::iface::zebx::IDomain> OpenExtended(const Invocation& in,
                                                         const std::string& domain);

// The value of an extended call, or Failure "COMMAND: <why>".
template <typename T>
T Checked(brel::iface::zebx::Result<T> result, const Invocation& in) {
  if (!result) throw Failure{std::string(in.command) + ": " + result.error()};
  return std::move(*result);
}

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_CONNECT_H
