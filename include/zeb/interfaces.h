#ifndef ZEB_INTERFACES_H
#define ZEB_INTERFACES_H

#include <memory>
#include <string>
#include <vector>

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
class ZEB_EXPORT IZebServer {
 public:
  virtual std::shared_ptr<ISettings> getSettingsServer(const std::string& name) = 0;
  virtual ~IZebServer();

  static std::shared_ptr<IZebServer> Connect();
  static std::shared_ptr<IZebServer> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  static void RegisterServer(std::shared_ptr<IZebServer> server);
  static void RegisterServerUsingBrokers(std::shared_ptr<IZebServer> server,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  static void UnregisterServer();
};

// One settings domain: read, write and describe settings.
class ZEB_EXPORT ISettings {
 public:
  virtual std::vector<SettingItem> getSetting(const SettingKeys& keys) = 0;
  virtual void setSetting(const std::vector<SettingItem>& items) = 0;
  virtual PossibleValues getPossibleValues(const std::string& key) = 0;
  virtual ~ISettings();
};

}  // namespace brel::iface::zeb

#endif  // ZEB_INTERFACES_H
