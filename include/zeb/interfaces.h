#ifndef ZEB_INTERFACES_H
#define ZEB_INTERFACES_H

#include <memory>
#include <string>
#include <vector>

#include "vorn/call_outcome.h"
#include "vorn/remote_object.h"
#include "zeb/export.h"
#include "zeb/values.h"

namespace brel::iface::zeb {

struct InterfaceBrokers;
class ISettings;

// The root service of a settings server.
//
// Clients obtain a proxy with Connect(). A server derives from IZebServer,
// publishes itself with RegisterServer() and withdraws with UnregisterServer().
// Calls on a proxy block the calling thread until the server answers; on the
// server, calls arrive on the runtime's threads, serialised per connection.
//
// When a call fails. No operation of a proxy throws for a failed call (an
// exception only passes through from a value too large to encode, a reply
// that does not decode, or memory running out). A failed call returns an empty result -- a null
// ISettings, an empty list, an empty PossibleValues, or for setSetting
// nothing -- and writes one fatal report through the diagnostics library
// (component "ZEB", file zebproxy; rix_set_handler in rix/rix.h routes them):
//   - the connection was lost: "The connection was lost unexpectedly during
//     method call but 'Settings.getSetting' has a return value or out params!"
//     (with the operation's name; for setSetting "The connection was lost
//     unexpectedly during method call 'Settings.setSetting'");
//   - the server could not answer (its implementation threw, the answer was
//     over the frame limit, ...): "Call 'Settings.getSetting' failed at the
//     server: <the server's reason>";
//   - no answer within the call timeout (VORN_CALL_TIMEOUT_MS, 25 s):
//     "Call '...' timed out: ...";
//   - the request was over the frame limit (VORN_MAX_FRAME_BYTES, 4 MiB) and
//     was not sent: "Call '...' was not sent: ...".
// An empty result alone does not tell a failure from an empty answer (no such
// key); the outcome of the call does. Right after an operation returns, on the
// same thread:
//
//   std::vector<SettingItem> items = settings->getSetting(keys);
//   const brel::shelf::vorn::CallOutcome& outcome = brel::shelf::vorn::LastCallOutcome();
//   if (!outcome.ok()) {
//     // outcome.status: kConnectionLost, kTimedOut, kNotSent (outcome.frame_limit
//     // is the limit), kFailedAtServer; DescribeCallOutcome(outcome) is one line
//     // for a person, with the server's reason where there is one.
//   }
//
// brel::shelf::vorn::IsConnectionAlive(proxy) answers whether a proxy's
// connection still works (false once its server is gone, also when no call
// has been made since); a lost connection stays lost: Connect() again.
class ZEB_EXPORT IZebServer {
 public:
  virtual std::shared_ptr<ISettings> getSettingsServer(const std::string& name) = 0;
  virtual ~IZebServer();

  // Connects to the settings server of this user (over the runtime's Unix
  // socket, $VORN_RUNTIME_DIR/ZEB.sock; or directly when this process
  // registered one) and returns its root service.
  //
  // When no server runs, throws std::runtime_error; its what() names the
  // component and the socket tried and why it failed, e.g.
  //   vorn: cannot connect to component "ZEB" at /run/user/1000/vorn/ZEB.sock:
  //   connect: No such file or directory (no server has registered there)
  // It throws the same type for a server that refuses this client (another
  // uid), fails the hello, or does not serve the module, and for a malformed
  // VORN_* setting. A server that answers with another interface version is
  // reported ("Server version differs from client version (...)") and its
  // proxy is returned all the same. A server that accepts the connection but
  // fails the first call makes a report and Connect returns null; its outcome
  // is in LastCallOutcome().
  static std::shared_ptr<IZebServer> Connect();
  static std::shared_ptr<IZebServer> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  static void RegisterServer(std::shared_ptr<IZebServer> server);
  static void RegisterServerUsingBrokers(std::shared_ptr<IZebServer> server,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  static void UnregisterServer();
};

// One settings domain: read, write and describe settings. On a proxy, each
// operation is one call; a failed one is reported and returns empty as
// IZebServer describes, and LastCallOutcome() tells it from an empty answer.
//
//   getSetting(keys)   the items of the keys the server has, in the order
//                      asked (the reference daemon: an empty list of keys
//                      asks for every setting). Failed: an empty list.
//   setSetting(items)  writes the items. Returns normally also when the write
//                      failed (there is nothing to return): only the outcome,
//                      and the report, say that the write was not kept.
//   getPossibleValues(key)
//                      what the server declares for the key. Failed: an empty
//                      PossibleValues.
class ZEB_EXPORT ISettings {
 public:
  virtual std::vector<SettingItem> getSetting(const SettingKeys& keys) = 0;
  virtual void setSetting(const std::vector<SettingItem>& items) = 0;
  virtual PossibleValues getPossibleValues(const std::string& key) = 0;
  virtual ~ISettings();
};

}  // namespace brel::iface::zeb

#endif  // ZEB_INTERFACES_H
