#ifndef VORN_SRC_CONNECTOR_OBSERVER_H
#define VORN_SRC_CONNECTOR_OBSERVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/connection_handler.h"
#include "vorn/remote_object.h"

namespace brel::shelf::vorn {

// What the test library's ConnectorObserverForTesting is to the runtime: plain
// callbacks, so that libvorn needs nothing of that class (no typeinfo, which a
// sanitizer's virtual-call check would otherwise want from libvorn).
struct ConnectorWatch {
  std::function<std::shared_ptr<ConnectionHandler>(
      const std::string& component, const std::string& connect_argument,
      const std::vector<std::string>& modules)>
      on_connect;
  std::function<void(const std::string& checksum)> on_protocol_checksum;
  std::function<void(const std::string& component, bool register_flag,
                     const std::string& root_interface, void* object_address,
                     const StubFactory& root_factory, const std::vector<std::string>& modules)>
      on_register;
  std::function<void()> on_unregister;
};

// The watch installed through the test library, or empty. Taken once per
// Connector call; the call is made without any runtime lock held.
std::shared_ptr<const ConnectorWatch> CurrentConnectorWatch();

}  // namespace brel::shelf::vorn

#endif  // VORN_SRC_CONNECTOR_OBSERVER_H
