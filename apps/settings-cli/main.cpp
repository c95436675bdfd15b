// zeb-settings: reads and writes the settings of a running zeb-settingsd.

#include <zeb/version.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "reports.h"

namespace {

using zeb::settings_cli::Command;
using zeb::settings_cli::CommandNames;
using zeb::settings_cli::Commands;
using zeb::settings_cli::Failure;
using zeb::settings_cli::Invocation;
using zeb::settings_cli::NoServer;
using zeb::settings_cli::Reports;
using zeb::settings_cli::UsageError;
using zeb::settings_cli::UsageText;

enum ExitCode : int { kOk = 0, kFailure = 1, kUsage = 2, kNoServer = 3 };

// Help asked for among the operands (before any "--").
struct HelpRequested {};

// The operands after the command: every argument after "--" as it stands;
// before it, an argument that looks like an option is a usage error.
std::vector<std::string> Operands(const std::vector<std::string>& args) {
  std::vector<std::string> operands;
  bool options_done = false;
  for (const std::string& arg : args) {
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "-h" || arg == "--help")) {
      throw HelpRequested{};
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else {
      operands.push_back(arg);
    }
  }
  return operands;
}

// Where the command word is: after the global options (and the value of
// --domain). Everything from there on is ours to read, byte for byte.
int CommandIndex(int argc, char** argv) {
  int i = 1;
  while (i < argc) {
    const std::string arg = argv[i];
    if (arg == "--domain") {
      i += 2;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      ++i;
    } else {
      break;
    }
  }
  return i < argc ? i : argc;
}

int Run(int argc, char** argv) {
  const int command_index = CommandIndex(argc, argv);
  // The option parser sees only the global options. Keys and values after the
  // command are bytes: they must not be split at commas or brackets, nor a
  // "--" among them taken by the parser.
  CLI::App app{"zeb-settings", "zeb-settings"};
  std::string domain = "default";
  bool json = false;
  bool replace = false;
  bool completion_table = false;
  CLI::Option* domain_option = app.add_option("--domain", domain);
  app.add_flag("--json", json);
  app.set_version_flag("--version", std::string("zeb-settings ") + ZEB_VERSION_STRING);
  app.add_flag("--replace", replace);
  // For the bash completion, which offers the commands this client has.
  app.add_flag("--completion-table", completion_table);
  try {
    app.parse(command_index, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << UsageText();
    return kOk;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n';
    return kOk;
  } catch (const CLI::ParseError& e) {
    throw UsageError{e.what()};
  }
  if (completion_table) {
    std::cout << zeb::settings_cli::CompletionTable();
    return kOk;
  }
  if (command_index >= argc) throw UsageError{"expected a command: " + CommandNames()};
  const std::string command = argv[command_index];
  std::vector<std::string> operands;
  try {
    operands = Operands(std::vector<std::string>(argv + command_index + 1, argv + argc));
  } catch (const HelpRequested&) {
    std::cout << UsageText();
    return kOk;
  }

  const std::vector<Command>& commands = Commands();
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const Command& c) { return command == c.name; });
  if (found == commands.end()) {
    throw UsageError{"unknown command " + command + " (expected " + CommandNames() + ")"};
  }
  Reports reports;
  Invocation invocation{reports, domain, domain_option->count() > 0, json, replace,
                        std::move(operands)};
  found->run(invocation);
  std::cout.flush();
  if (!std::cout) throw Failure{"cannot write to standard output"};
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "zeb-settings: " << e.message << "\n\n" << UsageText();
    return kUsage;
  } catch (const NoServer& e) {
    std::cerr << "zeb-settings: " << e.message << "; start zeb-settingsd\n";
    return kNoServer;
  } catch (const Failure& e) {
    std::cerr << "zeb-settings: " << e.message << "\n";
    return kFailure;
  } catch (const std::exception& e) {
    std::cerr << "zeb-settings: " << e.what() << "\n";
    return kFailure;
  }
}
