#ifndef ZEB_SETTINGS_CLI_DUMP_H
#define ZEB_SETTINGS_CLI_DUMP_H

#include <string>

#include "commands.h"

namespace zeb::settings_cli {

// A dump's key in the escape form: '=' would split its line, a leading '['
// or '#' make it a domain or a comment.
std::string EscapeDumpKey(const std::string& key);

// dump: every domain, or --domain's only, in the dump form.
void RunDump(Invocation& in);
// load [FILE]: the whole dump read and checked first, then one write (or
// replace) per domain.
void RunLoad(Invocation& in);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_DUMP_H
