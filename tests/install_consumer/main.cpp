/*
 * Uses a setting, its marshaller and the interface brokers through one zeb header.
 */
#include <zeb/zeb.h>

#include <iostream>

int main() {
  using namespace brel::iface::zeb;
  SettingItem item("greeting", "hello");
  std::vector<SettingItem> items{item};
  auto brokers = MakeInterfaceBrokers();
  std::cout << item << " " << SettingItemsMarshaller::SizeOf(items) << " "
            << (brokers != nullptr) << "\n";
  // Only the key decides the exit status; null brokers just print 0.
  return item.getKey() == "greeting" ? 0 : 1;
}
