#ifndef ZEB_SETTINGS_CLI_MONITOR_H
#define ZEB_SETTINGS_CLI_MONITOR_H

#include "commands.h"

namespace zeb::settings_cli {

// monitor [KEY...]: one line per change until SIGINT, SIGTERM or SIGHUP.
void RunMonitor(Invocation& in);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_MONITOR_H
