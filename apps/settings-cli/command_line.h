#ifndef ZEB_SETTINGS_CLI_COMMAND_LINE_H
#define ZEB_SETTINGS_CLI_COMMAND_LINE_H

#include <string>
#include <vector>

namespace zeb::settings_cli {

// The arguments, told apart before any of them is parsed. Options may stand
// before or after the command, up to a "--"; everything after "--", and every
// argument that is not an option, is an operand, byte for byte: keys and
// values are never split at commas or brackets, nor taken for options.
struct CommandLine {
  // The option arguments in their order, each with its value joined by '='
  // ("--domain=NAME"), for the option parser.
  std::vector<std::string> options;
  std::string command;  // empty when there is none
  std::vector<std::string> operands;
};

// Throws UsageError for an option this client does not have, or one that
// needs a value and has none, an empty one, or is given twice.
CommandLine SplitCommandLine(int argc, char** argv);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_COMMAND_LINE_H
