#ifndef ZEB_SETTINGSD_SERVICE_MANAGER_H
#define ZEB_SETTINGSD_SERVICE_MANAGER_H

#include <string>

namespace zeb::settingsd {

// What the daemon tells systemd (Type=notify): each is a no-op when no
// NOTIFY_SOCKET is set, or when the daemon was built without libsystemd.
void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SERVICE_MANAGER_H
