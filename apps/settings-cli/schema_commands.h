#ifndef ZEB_SETTINGS_CLI_SCHEMA_COMMANDS_H
#define ZEB_SETTINGS_CLI_SCHEMA_COMMANDS_H

#include "commands.h"

namespace zeb::settings_cli {

// The commands of the daemon's schema, for the table in commands.cpp; each
// needs the extended interface of a server that has the schema's additions.
//   reset KEY...  removes the keys: each reads as its default again
//   describe KEY  what the schema says of KEY, and its value and whether it
//                 is stored
//   schema        the schema in force (--json: the document the daemon read)
//   check         the stored settings that do not fit it; Failure when any
void Reset(Invocation& in);
void Describe(Invocation& in);
void Schema(Invocation& in);
void Check(Invocation& in);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_SCHEMA_COMMANDS_H
