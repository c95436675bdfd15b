#include "connect.h"

#include <vorn/call_outcome.h>
#include <vorn/connect_error.h>

#include <exception>

#include "reports.h"

namespace zeb::settings_cli {

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::shelf::vorn::ConnectFailure;
namespace zebx = brel::iface::zebx;

[[noreturn]] void ThrowNotConnected(const Invocation& in, ConnectFailure failure,
                                    const std::string& reason) {
  const std::string what = std::string(in.command) + ": ";
  switch (failure) {
    case ConnectFailure::kNoServer:
      throw NoServer{what + "no settings server answers (" + reason + "); start zeb-settingsd"};
    case ConnectFailure::kBadSetting:
      throw BadSetting{what + "a setting of the environment is malformed (" + reason + ")"};
    case ConnectFailure::kRefused:
      throw Failure{what + "the connection to the settings server was refused (" + reason + ")"};
    case ConnectFailure::kOther:
      break;
  }
  throw Failure{what + "cannot connect to the settings server (" + reason + ")"};
}

}  // namespace

std::shared_ptr<ISettings> OpenDomain(Invocation& in) {
  std::shared_ptr<IZebServer> root;
  try {
    root = IZebServer::Connect();
  } catch (const brel::shelf::vorn::ConnectError& e) {
    ThrowNotConnected(in, e.failure(), e.what());
  } catch (const std::exception& e) {
    ThrowNotConnected(in, ConnectFailure::kOther, e.what());
  }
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
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session) {
    if (const auto failure = zebx::LastConnectFailure()) {
      ThrowNotConnected(in, *failure, session.error());
    }
    throw Failure{std::string(in.command) + ": " + session.error()};
  }
  if (!session->extended) {
    throw Failure{std::string(in.command) + ": not available: " + session->unavailable};
  }
  return session->extended;
}

std::shared_ptr<zebx::IDomain> OpenExtended(const Invocation& in, const std::string& domain) {
  return Checked(ConnectExtended(in)->openDomain(domain), in);
}

}  // namespace zeb::settings_cli
