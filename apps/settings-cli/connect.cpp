/*
 * Connects a command to the settings server and turns each way of failing into the exception that
 * fixes the exit status. The zeb calls go through ConnectZeb and OpenDomain, the extended ones
 * through ConnectExtended and OpenExtended. Connected serves the extended path and, for the
 * system's service, the zeb path too. Nothing is cached: each call makes a connection of its own.
 */
#include "connect.h"

#include <vorn/call_outcome.h>
#include <vorn/connect_error.h>

#include <sys/stat.h>

#include <exception>

#include "reports.h"

namespace zeb::settings_cli {

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::shelf::vorn::ConnectFailure;
namespace zebx = brel::iface::zebx;

// After "no settings server answers (...)": the user's own daemon to start, or
// the system's service where that is the one listening.
std::string WhatToStart(const Invocation& in) {
  if (in.service == zebx::Service::kSystem) {
    return "start the system's service (systemctl start zeb-settingsd.socket)";
  }
  const char* system_socket = zebx::SystemServiceSocket();
  struct stat st {};
  // The path must exist and be a socket; a failed stat or another kind of file leads to the
  // general advice.
  if (::stat(system_socket, &st) == 0 && S_ISSOCK(st.st_mode)) {
    return std::string("the system's settings service listens at ") + system_socket +
           ": try --system";
  }
  return "start zeb-settingsd";
}

// Being noreturn, it lets the handlers in ConnectZeb end without a return value.
[[noreturn]] void ThrowNotConnected(const Invocation& in, ConnectFailure failure,
                                    const std::string& reason) {
  const std::string what = std::string(in.command) + ": ";
  switch (failure) {
    case ConnectFailure::kNoServer:
      throw NoServer{what + "no settings server answers (" + reason + "); " + WhatToStart(in)};
    case ConnectFailure::kBadSetting:
      throw BadSetting{what + "a setting of the environment is malformed (" + reason + ")"};
    case ConnectFailure::kRefused:
      throw Failure{what + "the connection to the settings server was refused (" + reason + ")"};
    // Leaves the switch for the general throw below, which also takes a value that no case names.
    case ConnectFailure::kOther:
      break;
  }
  throw Failure{what + "cannot connect to the settings server (" + reason + ")"};
}

}  // namespace

// A session of the extended module with `in`'s service, or the end of the
// command.
zebx::Session Connected(const Invocation& in) {
  zebx::Result<zebx::Session> session = zebx::Connect(in.service);
  if (!session) {
    // Asked right after Connect, before another attempt is made. Without a kind of failure the
    // error ends as a plain Failure, exit status 1.
    if (const auto failure = zebx::LastConnectFailure()) {
      ThrowNotConnected(in, *failure, session.error());
    }
    throw Failure{std::string(in.command) + ": " + session.error()};
  }
  return std::move(*session);
}

// The zeb module's root: the user's through the module's own Connect(), whose
// meaning is fixed; the system's through the extended module's session.
std::shared_ptr<IZebServer> ConnectZeb(const Invocation& in) {
  if (in.service == zebx::Service::kSystem) return Connected(in).settings;
  // Handlers are tried in order, so ConnectError stands before std::exception: it alone carries
  // the kind of failure, and other exceptions count as kOther.
  try {
    return IZebServer::Connect();
  } catch (const brel::shelf::vorn::ConnectError& e) {
    ThrowNotConnected(in, e.failure(), e.what());
  } catch (const std::exception& e) {
    ThrowNotConnected(in, ConnectFailure::kOther, e.what());
  }
}

std::shared_ptr<ISettings> OpenDomain(Invocation& in) {
  std::shared_ptr<IZebServer> root = ConnectZeb(in);
  // The outcome is checked before the pointer, so a failed call reports its own reason and the
  // message below is left for a null root without one. `root` stays held until both calls are
  // checked.
  CheckCall(in.reports, in.command);
  if (!root)
    throw Failure{std::string(in.command) + ": the settings server's answer could not be read"};
  std::shared_ptr<ISettings> settings = root->getSettingsServer(in.domain);
  CheckCall(in.reports, in.command);
  if (!settings) {
    throw Failure{std::string(in.command) + ": the settings server gave no settings for domain " +
                  in.domain};
  }
  return settings;
}

std::shared_ptr<zebx::IZebxServer> ConnectExtended(const Invocation& in) {
  zebx::Session session = Connected(in);
  // A session may be good for zeb and still lack the extended interface; get, set and possible
  // work then, and the commands that come here end with the session's reason.
  if (!session.extended) {
    throw Failure{std::string(in.command) + ": not available: " + session.unavailable};
  }
  return session.extended;
}

// Connects anew each time; RunDump and RunLoad, which open several domains, hold one server
// instead.
std::shared_ptr<zebx::IDomain> OpenExtended(const Invocation& in, const std::string& domain) {
  return Checked(ConnectExtended(in)->openDomain(domain), in);
}

}  // namespace zeb::settings_cli
