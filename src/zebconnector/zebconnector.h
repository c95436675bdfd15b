#ifndef ZEB_SRC_ZEBCONNECTOR_ZEBCONNECTOR_H
#define ZEB_SRC_ZEBCONNECTOR_ZEBCONNECTOR_H

// The process-wide connector of the module: finds the root service for clients
// (with the interface-version handshake) and publishes a server's root object.
//
// Exactly one exists, made at load time and held by zebServerConnector; the
// static entry points of IZebServer forward to it.
//
// Ownership: while registered, the connector shares ownership of the
// implementation (registeredServer). Connect keeps nothing: the connection
// lives on in the returned proxy.
//
// Threads: no lock of its own. Connect may run on several threads at once.
// registeredServer is written by (un)registration on the application's thread
// and read by the root stub factory on the runtime's threads, so every access
// is an atomic shared_ptr load or store.

#include <memory>
#include <string>

#include "vorn/connector.h"
#include "zeb/broker.h"
#include "zeb/interfaces.h"

namespace brel::iface::zeb {

// The interface version this client speaks; a root-query reply must carry
// exactly this text.
extern const std::string clientVersion;

class IZebServerConnector final : public brel::shelf::vorn::Connector {
 public:
  IZebServerConnector();
  ~IZebServerConnector() override;

  // Opens a connection to the registered server, sends the root query and
  // returns the server's root object as a proxy; null if the reply held no
  // usable reference or never came. A version mismatch is reported, not
  // refused. Runtime exceptions (no server, short reply) pass through.
  std::shared_ptr<IZebServer> Connect(std::string connectArgument,
                                      std::shared_ptr<InterfaceBrokers> brokers);
  std::shared_ptr<IZebServer> Connect(std::shared_ptr<InterfaceBrokers> brokers);

  // Replaces any earlier registration. If the runtime throws, registeredServer
  // already holds `server`.
  void RegisterServer(std::shared_ptr<IZebServer> server, bool registerFlag,
                      std::shared_ptr<InterfaceBrokers> brokers);
  // Stubs already made keep their implementation alive.
  void UnregisterServer();

  std::shared_ptr<IZebServer> RegisteredServerForTesting() const;

 private:
  std::shared_ptr<IZebServer> registeredServer;
};

// The one connector of the process.
extern std::shared_ptr<IZebServerConnector> zebServerConnector;

}  // namespace brel::iface::zeb

#endif  // ZEB_SRC_ZEBCONNECTOR_ZEBCONNECTOR_H
