/*
 * Sorts the arguments in one pass from left to right into options, a command and operands. An
 * option is looked up by the text before its '=', first in OptionRows(), then among the program's
 * own options; a name in neither place throws UsageError. Options with a value leave here as
 * NAME=VALUE, whichever way they were typed.
 */
#include "command_line.h"

#include <algorithm>

#include "commands.h"

namespace zeb::settings_cli {

namespace {

// Options of the program rather than of a command.
constexpr const char* kProgramOptions[] = {"-h",       "--help",   "--version",
                                           "--system", "--user",   "--completion-table"};

const OptionRow* FindOptionRow(const std::string& name) {
  for (const OptionRow& row : OptionRows()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// A lone "-" is no option, so it can reach RunLoad as an operand meaning standard input.
bool IsOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

CommandLine SplitCommandLine(int argc, char** argv) {
  CommandLine line;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (options_done || !IsOption(arg)) {
      if (line.command.empty()) {
        line.command = arg;
      } else {
        line.operands.push_back(arg);
      }
      continue;
    }
    // Without a '=' find() gives npos and the whole argument is the name; "--domain=a=b" gives
    // "--domain", with "a=b" as its value.
    const std::string name = arg.substr(0, arg.find('='));
    const OptionRow* row = FindOptionRow(name);
    if (row == nullptr) {
      const auto program_option =
          std::find_if(std::begin(kProgramOptions), std::end(kProgramOptions),
                       [&](const char* o) { return name == o; });
      if (program_option == std::end(kProgramOptions)) {
        throw UsageError{name + ": no such option"};
      }
      line.options.push_back(arg);
    } else if (row->value == nullptr) {
      line.options.push_back(arg);
    } else {
      std::string value;
      if (name.size() < arg.size()) {
        value = arg.substr(name.size() + 1);
      } else if (i + 1 < argc) {
        // Like getopt: the next argument is the value, whatever it looks like.
        value = argv[++i];
      } else {
        throw UsageError{name + ": needs a value (" + row->value + ")"};
      }
      if (value.empty()) throw UsageError{name + ": an empty " + row->value};
      // Earlier values are already stored as NAME=VALUE; comparing the '=' too keeps a longer name
      // with the same beginning from matching.
      if (!row->repeats &&
          std::find_if(line.options.begin(), line.options.end(), [&](const std::string& o) {
            return o.compare(0, name.size() + 1, name + "=") == 0;
          }) != line.options.end()) {
        throw UsageError{name + ": given more than once"};
      }
      line.options.push_back(name + "=" + value);
    }
  }
  return line;
}

}  // namespace zeb::settings_cli
