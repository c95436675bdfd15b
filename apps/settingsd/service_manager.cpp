/*
 * Sends the daemon's state to systemd, or does nothing when built without ZEB_WITH_SYSTEMD.
 */
#include "service_manager.h"

#if defined(ZEB_WITH_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace zeb::settingsd {

#if defined(ZEB_WITH_SYSTEMD)

void NotifyReady(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

// systemd counts the unit as reloading until a later NotifyReady sends READY=1.
void NotifyReloading() { sd_notify(0, "RELOADING=1\nSTATUS=reading the schema again"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

#else

void NotifyReady(const std::string&) {}
void NotifyReloading() {}
void NotifyStopping() {}

#endif

}  // namespace zeb::settingsd
