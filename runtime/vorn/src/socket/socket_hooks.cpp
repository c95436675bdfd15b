// The socket transport's side of the hooks the core calls (../socket_hooks.h);
// these definitions replace the core's weak ones.
#include "../socket_hooks.h"

#include <optional>
#include <stdexcept>

#include "vorn/connect_error.h"

#include "../call_deadline.h"

#include "hello.h"
#include "runtime_dir.h"
#include "socket_channel.h"
#include "socket_server.h"
#include "transport_settings.h"

namespace brel::shelf::vorn {

std::shared_ptr<ConnectionHandler> ConnectOverSocket(const std::string& component,
                                                     const std::string& connect_argument,
                                                     const std::vector<std::string>& modules,
                                                     const std::vector<std::string>& required,
                                                     const std::string* runtime_dir) {
  std::string path;
  try {
    // Read at every connection: the environment may have changed since the last.
    uds::TransportSettings settings;
    // A dir the caller names is trusted as an operator's VORN_RUNTIME_DIR is.
    bool configured = true;
    std::string dir;
    try {
      settings = uds::ReadTransportSettings();
      // Connecting is bounded as a call made now would be: the calling
      // thread's timeout, else the process default.
      settings.call_timeout = DeadlineOfCall({}).timeout;
      dir = runtime_dir != nullptr ? *runtime_dir : uds::ResolveRuntimeDir(&configured);
    } catch (const std::runtime_error& e) {
      throw ConnectError(ConnectFailure::kBadSetting, e.what());
    }
    if (dir.empty() || dir[0] != '/') {
      // A dir the caller named itself: not a setting of the environment.
      throw std::runtime_error("the runtime dir must be an absolute path, got '" + dir + "'");
    }
    path = uds::SocketPathFor(dir, component);
    std::optional<uid_t> server_uid;
    if (!uds::CheckRuntimeDirForClient(dir, configured, &server_uid)) {
      throw ConnectError(ConnectFailure::kNoServer,
                         "the runtime dir " + dir + " does not exist (no server has registered)");
    }
    uds::ClientHello hello;
    hello.component = component;
    hello.connect_argument = connect_argument;
    hello.modules = modules;
    uds::ServerHello answer;
    std::shared_ptr<uds::SocketChannel> channel =
        uds::SocketChannel::Connect(path, hello, settings, &answer, server_uid);
    uds::RequireModules(required, answer);
    // Numbered as the server numbers them, so module ids agree on both ends.
    auto client =
        std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kClient, answer.modules);
    client->AttachChannel(std::move(channel));
    return client;
  } catch (const std::exception& e) {
    const auto* classified = dynamic_cast<const ConnectError*>(&e);
    throw ConnectError(classified != nullptr ? classified->failure() : ConnectFailure::kOther,
                       "vorn: cannot connect to component \"" + component + "\"" +
                           (path.empty() ? "" : " at " + path) + ": " + e.what());
  }
}

std::unique_ptr<SocketListener> ListenOnSocket(const std::string& component) {
  return uds::SocketServer::Start(component);
}

}  // namespace brel::shelf::vorn
