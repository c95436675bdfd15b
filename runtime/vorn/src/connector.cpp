#include "vorn/connector.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "connector_observer.h"
#include "inprocess_channel.h"
#include "registry.h"
#include "socket_hooks.h"
#include "stub_limit.h"
#include "transport_choice.h"
#include "vorn/connect_error.h"

namespace brel::shelf::vorn {

namespace {

// Serials identify a connector in the registry; unlike its address, a serial
// is never reused by a later connector.
uint64_t NextConnectorSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// ConnectImpl (`runtime_dir` null: in process when this process serves the
// component, else the environment's runtime dir) and ConnectInDirImpl (always
// over the socket in `runtime_dir`).
std::shared_ptr<ConnectionHandler> ConnectSomewhere(const std::string& component,
                                                    const std::string& connect_argument,
                                                    const std::vector<std::string>& required,
                                                    const std::vector<std::string>& optional,
                                                    const std::string* runtime_dir) {
  std::vector<std::string> modules = required;
  modules.insert(modules.end(), optional.begin(), optional.end());
  if (auto watch = CurrentConnectorWatch()) {
    if (auto substitute = watch->on_connect(component, connect_argument, modules)) {
      return substitute;
    }
  }

  const TransportKind transport = CurrentTransport();
  if (runtime_dir == nullptr && transport != TransportKind::kSocket) {
    ServerEnd end = Registry::Instance().MakeServerEnd(component);
    if (end.connection) {
      // Both ends number the modules by the server's list.
      const std::vector<std::string>& served = end.connection->modules();
      for (const std::string& module : required) {
        if (std::find(served.begin(), served.end(), module) == served.end()) {
          throw ConnectError(
              ConnectFailure::kOther,
              "vorn: component " + Quoted(component) + " does not serve module " + Quoted(module));
        }
      }
      auto client =
          std::make_shared<ConnectionHandler>(ConnectionHandler::Role::kClient, served);
      client->AttachChannel(std::make_shared<InProcessChannel>(std::move(end.connection)));
      return client;
    }
    if (transport == TransportKind::kInProcess) {
      throw ConnectError(ConnectFailure::kNoServer, "vorn: no server registered for component " +
                                                        Quoted(component) + " in this process");
    }
  }

  if (auto client =
          ConnectOverSocket(component, connect_argument, modules, required, runtime_dir)) {
    return client;
  }
  throw ConnectError(ConnectFailure::kNoServer,
                     "vorn: no server registered for component " + Quoted(component) +
                         (runtime_dir != nullptr ? " (no socket transport in this build)" : ""));
}

}  // namespace

struct Connector::State {
  const uint64_t serial = NextConnectorSerial();
  std::mutex mutex;      // guards checksum
  std::string checksum;  // announced by later registrations
};

Connector::Connector() : state_(std::make_unique<State>()) {}

Connector::~Connector() {
  // The root factories of this connector may point into it: withdraw them
  // before it is gone.
  try {
    for (auto& listener : Registry::Instance().UnregisterAll(state_->serial)) listener->Stop();
  } catch (...) {
    // A destructor must not throw; a listener that failed to stop is left to
    // the process's end.
  }
}

void Connector::LogCall(const std::string&) {}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>,
                                               std::shared_ptr<ConnectionHandler>) {
  return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected() {}

void Connector::Disconnected() {}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string component,
                                                          std::string connect_argument,
                                                          std::vector<std::string> modules) {
  return ConnectImpl(std::move(component), std::move(connect_argument), std::move(modules), {});
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string component,
                                                          std::string connect_argument,
                                                          std::vector<std::string> required,
                                                          std::vector<std::string> optional) {
  return ConnectSomewhere(component, connect_argument, required, optional, nullptr);
}

std::shared_ptr<ConnectionHandler> Connector::ConnectInDirImpl(std::string runtime_dir,
                                                               std::string component,
                                                               std::string connect_argument,
                                                               std::vector<std::string> required,
                                                               std::vector<std::string> optional) {
  return ConnectSomewhere(component, connect_argument, required, optional, &runtime_dir);
}

void Connector::RegisterServerImpl(std::string component, bool register_flag,
                                   std::string root_interface, void* object_address,
                                   StubFactory root_factory, std::vector<std::string> modules) {
  if (auto watch = CurrentConnectorWatch()) {
    watch->on_register(component, register_flag, root_interface, object_address, root_factory,
                       modules);
  }

  Registration registration;
  // Read first: a malformed value fails the registration before anything of
  // it is published.
  try {
    registration.max_stubs = ReadMaxStubsPerConnection();
  } catch (const std::exception& e) {
    throw std::runtime_error("vorn: cannot serve component " + Quoted(component) + ": " +
                             e.what());
  }
  registration.owner = state_->serial;
  registration.component = component;
  registration.register_flag = register_flag;
  registration.root_interface = std::move(root_interface);
  registration.root_address = object_address;
  registration.root_factory = std::move(root_factory);
  registration.modules = std::move(modules);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    registration.checksum = state_->checksum;
  }

  Registry& registry = Registry::Instance();
  // Replaced, or joined by a further module: already listening.
  if (!registry.Register(std::move(registration))) return;
  if (CurrentTransport() == TransportKind::kInProcess) return;

  std::unique_ptr<SocketListener> listener;
  try {
    listener = ListenOnSocket(component);
  } catch (...) {
    // Not reachable as promised: withdraw, so the caller sees one consistent
    // failure instead of a half-published component.
    registry.Unregister(state_->serial, component);
    throw;
  }
  if (!listener) return;
  // Unregistered meanwhile by another thread: stop what we just started.
  if (auto orphan = registry.AttachListener(state_->serial, component, std::move(listener))) {
    orphan->Stop();
  }
}

void Connector::UnregisterServerImpl() {
  if (auto watch = CurrentConnectorWatch()) watch->on_unregister();
  for (auto& listener : Registry::Instance().UnregisterAll(state_->serial)) listener->Stop();
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  if (auto watch = CurrentConnectorWatch()) watch->on_protocol_checksum(checksum);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->checksum = checksum;
}

}  // namespace brel::shelf::vorn
