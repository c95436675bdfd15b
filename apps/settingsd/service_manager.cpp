/*
 * Reports the daemon's state changes to systemd as sd_notify messages and looks up inherited
 * sockets by name; without ZEB_WITH_SYSTEMD the same functions become stubs, so callers need no
 * conditional code.
 */
#include "service_manager.h"

#if defined(ZEB_WITH_SYSTEMD)
#include <systemd/sd-daemon.h>

#include <cstdlib>
#endif

namespace zeb::settingsd {

#if defined(ZEB_WITH_SYSTEMD)

void NotifyReady(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void NotifyReloading() { sd_notify(0, "RELOADING=1\nSTATUS=reading the schema again"); }

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

bool SocketHandedOver(const std::string& name) {
  char** names = nullptr;
  // The 0 leaves the LISTEN_ variables in the environment, so a later lookup still works. An error
  // gives a negative count, which skips both loops.
  const int count = sd_listen_fds_with_names(0, &names);
  bool found = false;
  for (int i = 0; i < count && names != nullptr; ++i) {
    if (names[i] != nullptr && name == names[i]) found = true;
  }
  if (names != nullptr) {
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  return found;
}

#else

void NotifyReady(const std::string&) {}
void NotifyReloading() {}
void NotifyStopping() {}
bool SocketHandedOver(const std::string&) { return false; }

#endif

}  // namespace zeb::settingsd
