#ifndef ZEB_SETTINGSD_WRITABLE_H
#define ZEB_SETTINGSD_WRITABLE_H

#include <zeb/zeb.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "settings_store.h"

namespace zeb::settingsd {

// The daemon keeps no empty key nor a setting of the domain with the empty
// name, which no client could name again (a typo such as `set =x` or
// `--domain ''`). Every write path (setSetting, write, replace, load) refuses
// the whole write with one of these reasons, writing nothing; what a store
// kept from before can still be read, removed or replaced away.
inline constexpr char kEmptyDomainRefusal[] = "the domain name is empty; nothing was written";
inline constexpr char kEmptyKeyRefusal[] = "a key is empty; nothing was written";

// The reason a write of `item` into `domain` is refused, or nullptr.
inline const char* EmptyNameRefusal(std::string_view domain, std::string_view key) {
  if (domain.empty()) return kEmptyDomainRefusal;
  if (key.empty()) return kEmptyKeyRefusal;
  return nullptr;
}

// `item` as the store keeps it; throws std::invalid_argument with the
// refusal. Called inside the write's transaction, which then keeps nothing.
inline StoredSetting Writable(const std::string& domain,
                              const brel::iface::zeb::SettingItem& item) {
  StoredSetting setting{item.getKey(), item.getValue()};
  if (const char* refusal = EmptyNameRefusal(domain, setting.key)) {
    throw std::invalid_argument(refusal);
  }
  return setting;
}

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_WRITABLE_H
