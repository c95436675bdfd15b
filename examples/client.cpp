// The smallest zeb settings client: writes two settings, reads them back and
// prints them. Needs a running server (zeb-settingsd or zeb-example-server).

#include <zeb/zeb.h>
#include <exception>
#include <iostream>

using namespace brel::iface::zeb;

int main() {
  std::shared_ptr<IZebServer> server;
  try {
    server = IZebServer::Connect();
  } catch (const std::exception& e) {  // no server is running
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::shared_ptr<ISettings> settings = server->getSettingsServer("example");
  if (!settings) return 1;

  settings->setSetting({SettingItem("greeting", "hello"), SettingItem("colour", "blue")});
  for (const SettingItem& item : settings->getSetting(SettingKeys{"greeting", "colour"})) {
    std::cout << item.getKey() << "=" << item.getValue() << "\n";
  }
  return 0;
}
