#include "zebx/connector.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "rootquery/zeb_root_query.h"
#include "vorn/binding.h"
#include "vorn/connect_error.h"
#include "zeb/broker.h"
#include "zeb/marshallers.h"
#include "zebx/codecs.h"
#include "zebx/protocol.h"
#include "zebx/proxies.h"
#include "zebx/server_level.h"

namespace brel::iface::zebx {

namespace vorn = brel::shelf::vorn;

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Why the thread's last Connect made no connection. Trivially destructible
// and zero-initialised, so reaching it costs no guard (docs/architecture.md,
// the per-thread state).
thread_local std::optional<vorn::ConnectFailure> last_connect_failure;

// Asks the server behind `root` what it adds to the base and keeps that with
// the connection; what went wrong, when the interface cannot be used.
std::optional<std::string> LearnLevel(const vorn::ConnectionPtr& connection,
                                      const std::shared_ptr<IZebxServer>& root) {
  auto* proxy = dynamic_cast<ZebxServerProxy*>(root.get());
  if (proxy == nullptr) return "the extended interface's root query answered no proxy";
  Result<ServerLevel> level = proxy->queryLevel();
  if (level.ok()) {
    if (!detail::IsVersion(level->version)) {
      return std::string("the extended interface's level query answered no version");
    }
    detail::KeepLevel(connection, std::move(*level));
    return std::nullopt;
  }
  // A server that answered its root query and failed this one predates the
  // level query: it serves the base alone. Any other failure (the connection
  // went, no answer in time) leaves the level unknown.
  if (level.outcome().status != vorn::CallStatus::kFailedAtServer) {
    return "the extended interface failed its level query: " + level.error();
  }
  detail::KeepLevel(connection, detail::BaseLevel());
  return std::nullopt;
}

}  // namespace

}  // namespace brel::iface::zebx

namespace brel::shelf::vorn {
// The zeb module's answer, read as zeb's own connector reads it.
template <>
struct Codec<brel::iface::zeb::detail::ZebRoot> {
  static brel::iface::zeb::detail::ZebRoot Decode(const StreamPtr& s, const ConnectionPtr& c) {
    return brel::iface::zeb::detail::ReadZebRoot(s, c, brel::iface::zeb::MakeInterfaceBrokers());
  }
};
}  // namespace brel::shelf::vorn

namespace brel::iface::zebx {

ZebxConnector& ZebxConnector::Instance() {
  static const std::shared_ptr<ZebxConnector> connector = std::make_shared<ZebxConnector>();
  return *connector;
}

Result<Session> ZebxConnector::Connect(Service service) {
  vorn::ConnectionPtr connection;
  std::optional<vorn::ConnectFailure>& failure = last_connect_failure;
  failure.reset();
  try {
    connection = service == Service::kSystem
                     ? ConnectInDirImpl(identity::kSystemRuntimeDir, identity::kComponent, "",
                                        {identity::kZebModuleName}, {identity::kZebxModuleName})
                     : ConnectImpl(identity::kComponent, "", {identity::kZebModuleName},
                                   {identity::kZebxModuleName});
  } catch (const vorn::ConnectError& e) {
    failure = e.failure();
    const bool no_server = e.failure() == vorn::ConnectFailure::kNoServer;
    return vorn::Failed{vorn::CallOutcome{
        no_server ? vorn::CallStatus::kConnectionLost : vorn::CallStatus::kNotSent, e.what(), 0}};
  } catch (const std::exception& e) {
    failure = vorn::ConnectFailure::kOther;
    return vorn::Failed{vorn::CallOutcome{vorn::CallStatus::kNotSent, e.what(), 0}};
  }

  Result<zeb::detail::ZebRoot> zeb =
      vorn::detail::TypedCall<zeb::detail::ZebRoot>(connection, zeb::detail::kZebRootQuery);
  if (!zeb) return vorn::Failed{zeb.outcome()};
  if (!zeb->root) return vorn::Refuse("the settings server's root query answered no object");
  if (zeb->version != identity::kZebInterfaceVersion) {
    return vorn::Refuse("the settings server speaks zeb interface version " + Quoted(zeb->version) +
                        ", this client " + Quoted(identity::kZebInterfaceVersion));
  }
  Session session;
  session.settings = std::move(zeb->root);

  const auto& modules = connection->modules();
  if (std::find(modules.begin(), modules.end(), identity::kZebxModuleName) == modules.end()) {
    session.unavailable =
        "the settings server does not offer the extended interface (module \"zebx\"); it is "
        "older than this client";
    return session;
  }
  Result<detail::RootInfo> root =
      vorn::QueryRoot<detail::RootInfo>(connection, identity::kZebxModuleName);
  if (!root) {
    session.unavailable = "the extended interface failed its root query: " + root.error();
    return session;
  }
  if (!root->root) {
    session.unavailable = "the extended interface's root query answered no object";
    return session;
  }
  if (root->version != detail::kBaseVersion || root->checksum != detail::kBaseChecksum) {
    session.unavailable = "the settings server's extended interface is version " +
                          Quoted(root->version) + " (protocol " + root->checksum +
                          "), this client speaks " + Quoted(detail::kBaseVersion) +
                          " (protocol " + detail::kBaseChecksum + ")";
    return session;
  }
  std::optional<std::string> problem = LearnLevel(connection, root->root);
  if (problem) {
    session.unavailable = std::move(*problem);
  } else {
    session.extended = std::move(root->root);
  }
  return session;
}

Result<void> ZebxConnector::Register(std::shared_ptr<IZebxServer> server, int headers_level) {
  if (!server) return vorn::Refuse("no server to register");
  SetProtocolChecksum(detail::kBaseChecksum);
  // Called by the runtime, on its threads, whenever a connection needs the
  // root of this module; it holds the implementation for as long as the
  // registration stands. Every object of the connection comes from this
  // implementation, so the connection serves its level.
  vorn::StubFactory root_factory = [server, level = detail::LevelOfHeaders(headers_level)](
                                       void* address, int32_t id, vorn::ConnectionPtr connection) {
    detail::KeepLevel(connection, level);
    return vorn::MakeStub<IZebxServer>(address, id, std::move(connection), server);
  };
  try {
    RegisterServerImpl(identity::kComponent, false, identity::kZebxServerInterfaceName,
                       static_cast<void*>(server.get()), std::move(root_factory),
                       {identity::kZebxModuleName});
  } catch (const std::exception& e) {
    return vorn::Refuse(e.what());
  }
  return {};
}

void ZebxConnector::Unregister() { UnregisterServerImpl(); }

Result<Session> Connect() { return ZebxConnector::Instance().Connect(Service::kUser); }

Result<Session> Connect(Service service) { return ZebxConnector::Instance().Connect(service); }

const char* SystemServiceSocket() { return identity::kSystemSocket; }

std::optional<vorn::ConnectFailure> LastConnectFailure() noexcept { return last_connect_failure; }

Result<void> RegisterServer(std::shared_ptr<IZebxServer> server, int headers_level) {
  return ZebxConnector::Instance().Register(std::move(server), headers_level);
}

// The entry of 1.0.0, which its servers call: their classes have the base's
// virtual functions alone. Not in the headers: beside the form above, a call
// with one argument would be ambiguous.
ZEB_EXPORT Result<void> RegisterServer(std::shared_ptr<IZebxServer> server);
Result<void> RegisterServer(std::shared_ptr<IZebxServer> server) {
  return ZebxConnector::Instance().Register(std::move(server), 0);
}

void UnregisterServer() { ZebxConnector::Instance().Unregister(); }

}  // namespace brel::iface::zebx
