// zeb-settings: reads and writes the settings of a running zeb-settingsd.

#include <vorn/call_options.h>
#include <zeb/version.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "duration.h"
#include "reports.h"

namespace {

using zeb::settings_cli::BadSetting;
using zeb::settings_cli::Command;
using zeb::settings_cli::CommandLine;
using zeb::settings_cli::CommandNames;
using zeb::settings_cli::Commands;
using zeb::settings_cli::Failure;
using zeb::settings_cli::Invocation;
using zeb::settings_cli::NoServer;
using zeb::settings_cli::OptionRow;
using zeb::settings_cli::OptionRows;
using zeb::settings_cli::Reports;
using zeb::settings_cli::UsageError;
using zeb::settings_cli::UsageText;

// main turns exceptions into these: UsageError and BadSetting end with 2, NoServer with 3, Failure
// and other standard exceptions with 1.
enum ExitCode : int { kOk = 0, kFailure = 1, kUsage = 2, kNoServer = 3 };

// The command line's command, when it names one of the table's.
const Command* FindCommand(const std::string& name) {
  const std::vector<Command>& commands = Commands();
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const Command& c) { return name == c.name; });
  // The pointer goes into the table itself, and usage_command keeps it after Run has ended, so the
  // table must outlive both.
  return found == commands.end() ? nullptr : &*found;
}

// The command the line names, for a usage message's hint (nullptr: none).
const Command* usage_command = nullptr;

int Run(int argc, char** argv) {
  CommandLine line = zeb::settings_cli::SplitCommandLine(argc, argv);
  // Set before anything is parsed, so that a UsageError thrown further down finds it when main
  // prints the synopsis. An unknown name leaves it null, and main then prints no synopsis.
  usage_command = FindCommand(line.command);

  // The option parser sees only the options (SplitCommandLine): keys and
  // values are bytes, none of its business.
  CLI::App app{"zeb-settings", "zeb-settings"};
  // Declared before the Invocation that refers to it, so it is destroyed after it. When an
  // exception leaves Run, the destructor shows reports still held before main prints its own
  // message.
  Reports reports;
  Invocation in(reports);
  bool completion_table = false;
  std::vector<std::pair<const OptionRow*, CLI::Option*>> parsed;
  // Each option is bound to a field of `in`, which the parser fills during app.parse. The option
  // pointers are kept to ask afterwards which ones were given.
  for (const OptionRow& row : OptionRows()) {
    CLI::Option* option = nullptr;
    switch (row.option) {
      case zeb::settings_cli::kDomainOption:
        option = app.add_option(row.name, in.domains);
        break;
      case zeb::settings_cli::kJsonOption:
        option = app.add_flag(row.name, in.json);
        break;
      case zeb::settings_cli::kReplaceOption:
        option = app.add_flag(row.name, in.replace);
        break;
      case zeb::settings_cli::kTimeoutOption:
        option = app.add_option(row.name, in.timeout);
        break;
    }
    // A new row needs its own case above: without one the pointer stays null, and the count() call
    // after parsing goes through it.
    parsed.emplace_back(&row, option);
  }
  app.set_version_flag("--version", std::string("zeb-settings ") + ZEB_VERSION_STRING);
  // For the bash completion, which offers the commands this client has.
  app.add_flag("--completion-table", completion_table);
  bool system = false;
  bool user = false;
  // Giving both flags is a parse error. Without --system, in.service keeps its initial value.
  CLI::Option* system_option = app.add_flag("--system", system);
  app.add_flag("--user", user)->excludes(system_option);
  // CLI11 takes the arguments of a vector from its back, so they go in reversed: --domain a --json
  // is passed as --json, a, --domain.
  std::vector<std::string> options(line.options.rbegin(), line.options.rend());
  try {
    app.parse(options);
  } catch (const CLI::CallForHelp&) {
    std::cout << UsageText();
    return kOk;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n';
    return kOk;
  } catch (const CLI::ParseError& e) {
    // This handler has to come last: CLI11's help and version exceptions derive from ParseError
    // too, and would otherwise be reported as mistakes.
    throw UsageError{e.what()};
  }
  // Answered before the check for a command, so the flag works on its own.
  if (completion_table) {
    std::cout << zeb::settings_cli::CompletionTable();
    return kOk;
  }
  if (line.command.empty()) throw UsageError{"expected a command: " + CommandNames()};
  const Command* command = usage_command;
  if (command == nullptr) {
    throw UsageError{line.command + ": no such command (expected " + CommandNames() + ")"};
  }
  in.command = command->name;
  for (const auto& [row, option] : parsed) {
    if (option->count() == 0) continue;
    // A row is refused when its bit is in neither mask. With command bits 0010, common bits 1000
    // and a row of 0100, 1010 & 0100 is 0, so the option is an error.
    if (((command->options | zeb::settings_cli::kEveryCommandsOptions) & row->option) == 0) {
      throw UsageError{std::string(command->name) + ": " + row->name + " is not an option of " +
                       command->name};
    }
    in.given |= row->option;
  }
  // Only monitor watches several domains at once.
  if (in.domains.size() > 1 && std::string(command->name) != "monitor") {
    // Values are counted, not distinct names, so the same domain given twice is refused as well.
    throw UsageError{"--domain: given more than once"};
  }
  if (!in.domains.empty()) in.domain = in.domains.front();
  in.operands = std::move(line.operands);
  if (system) in.service = brel::iface::zebx::Service::kSystem;
  // Every call of the command's, its connections' too, on this thread and on
  // a watch's that it starts (zebx_watch.h).
  std::optional<brel::shelf::vorn::CallTimeoutScope> timeout;
  if (!in.timeout.empty()) {
    const std::optional<std::chrono::milliseconds> duration =
        zeb::settings_cli::ParseDuration(in.timeout);
    if (!duration) {
      throw UsageError{"--timeout: \"" + in.timeout +
                       "\" is not a duration (a whole number and ms, s, m or h, from 1ms to "
                       "24h: 500ms, 2s)"};
    }
    // The scope lives in the optional declared outside this block, so that it is still in force
    // while the command runs; a local object here would end too early.
    timeout.emplace(*duration);
  }
  command->run(in);
  // Buffered output may fail only when it is flushed. Checking afterwards turns a failed write,
  // such as on a full disk, into exit status 1 instead of a silent success.
  std::cout.flush();
  if (!std::cout) throw Failure{std::string("standard output: ") + std::strerror(errno)};
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "zeb-settings: " << e.message << '\n';
    if (usage_command != nullptr) {
      std::cerr << "Usage: zeb-settings " << zeb::settings_cli::Synopsis(*usage_command) << '\n';
    }
    std::cerr << "Try 'zeb-settings --help' for more.\n";
    return kUsage;
  } catch (const BadSetting& e) {
    std::cerr << "zeb-settings: " << e.message << '\n';
    // The same status as a usage error, but without the synopsis and the --help hint.
    return kUsage;
  } catch (const NoServer& e) {
    std::cerr << "zeb-settings: " << e.message << '\n';
    return kNoServer;
  } catch (const Failure& e) {
    std::cerr << "zeb-settings: " << e.message << '\n';
    return kFailure;
  } catch (const std::exception& e) {
    std::cerr << "zeb-settings: " << e.what() << '\n';
    // This also takes what the libraries throw, such as the JSON library's error when a strict
    // dump meets invalid UTF-8.
    return kFailure;
  }
}
