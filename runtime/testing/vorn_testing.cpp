/*
 * Gives tests their way into libvorn through its private hook table, which must match the version
 * this code was built with or the process aborts. Most calls pass straight through the table.
 * Installing an observer takes a step more: its methods are wrapped in a ConnectorWatch, a set of
 * plain functions, and that watch is what the library receives.
 */
#include "vorn/testing.h"

#include <utility>

#include "checked_hooks.h"
#include "vorn_testing_hooks.h"

namespace brel::shelf::vorn {
namespace {

const TestingHooks& Hooks() {
  // The static's initialiser runs the check once, even when threads race to the first call.
  static const TestingHooks& hooks =
      zeb_testing::CheckedHooks(vorn_private_testing_hooks(), kTestingHooksVersion, "libvorn");
  return hooks;
}

}  // namespace

ConnectorObserverForTesting::~ConnectorObserverForTesting() = default;

// The base observer ignores its arguments and answers with a null handler; the other events below
// do nothing by default.
std::shared_ptr<ConnectionHandler> ConnectorObserverForTesting::OnConnectImpl(
    const std::string&, const std::string&, const std::vector<std::string>&) {
  return nullptr;
}

void ConnectorObserverForTesting::OnSetProtocolChecksum(const std::string&) {}

void ConnectorObserverForTesting::OnRegisterServerImpl(const std::string&, bool,
                                                       const std::string&, void*,
                                                       const StubFactory&,
                                                       const std::vector<std::string>&) {}

void ConnectorObserverForTesting::OnUnregisterServerImpl() {}

void SetConnectorObserverForTesting(std::shared_ptr<ConnectorObserverForTesting> observer) {
  // Without this branch the functions below would capture a null pointer and call through it.
  if (!observer) {
    Hooks().set_connector_watch(nullptr);
    return;
  }
  auto watch = std::make_shared<ConnectorWatch>();
  // Each function captures its own copy of the shared pointer, so the observer lives as long as
  // the watch, even after the test drops its own reference.
  watch->on_connect = [observer](const std::string& component, const std::string& argument,
                                 const std::vector<std::string>& modules) {
    return observer->OnConnectImpl(component, argument, modules);
  };
  watch->on_protocol_checksum = [observer](const std::string& checksum) {
    observer->OnSetProtocolChecksum(checksum);
  };
  watch->on_register = [observer](const std::string& component, bool register_flag,
                                  const std::string& root_interface, void* object_address,
                                  const StubFactory& root_factory,
                                  const std::vector<std::string>& modules) {
    observer->OnRegisterServerImpl(component, register_flag, root_interface, object_address,
                                   root_factory, modules);
  };
  watch->on_unregister = [observer] { observer->OnUnregisterServerImpl(); };
  // Handed over last, with all four functions set, so the library does not receive a half-filled
  // watch.
  Hooks().set_connector_watch(std::move(watch));
}

void SetTransportForTesting(TransportKind kind) { Hooks().set_transport(kind); }

size_t HeldStubCountForTesting() { return Hooks().held_stub_count(); }

size_t MemoryTrimCountForTesting() { return Hooks().memory_trim_count(); }

StreamReuseForTesting ThisThreadStreamReuseForTesting() {
  return Hooks().this_thread_stream_reuse();
}

std::shared_ptr<ConnectionHandler> ConnectInProcessForTesting(
    std::shared_ptr<ConnectionHandler> server_end) {
  return Hooks().connect_in_process(std::move(server_end));
}

}  // namespace brel::shelf::vorn
