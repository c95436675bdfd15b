// zeb-settings: reads and writes the settings of a running zeb-settingsd.

#include <rix/rix.h>
#include <rix/rix_line.h>
#include <vorn/call_outcome.h>
#include <zeb/version.h>
#include <zeb/zeb.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "output.h"

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;

enum ExitCode : int { kOk = 0, kFailure = 1, kUsage = 2, kNoServer = 3 };

constexpr const char* kUsageText =
    R"(Usage: zeb-settings [--domain NAME] [--json] get [KEY...]
       zeb-settings [--domain NAME] [--json] set KEY=VALUE...
       zeb-settings [--domain NAME] [--json] possible KEY
       zeb-settings --help | --version

Talks to the running settings daemon (start zeb-settingsd first).

  get [KEY...]        print the settings of the keys that are set, in the order
                      given; without keys, every setting of the domain, by key
  set KEY=VALUE...    write the settings, all or none (split at the first '=')
  possible KEY        print the sub-keys and value lists the daemon's schema
                      declares for KEY

  --domain NAME       settings domain (default: "default")
  --json              print JSON instead of key=value lines; bytes that are not
                      UTF-8 are shown as U+FFFD (use text output for exact bytes)
  -h, --help          print this help
  --version           print the program's name and version

Options go before the command. Put "--" before keys that begin with '-'.
Exit status: 0 success (a key that is not set is no failure: get prints
nothing for it), 1 a call failed (the reason is printed), 2 bad usage,
3 no server answers.
)";

// A bad command line: the caller prints `message` and the usage text.
struct UsageError {
  std::string message;
};

// The server stopped answering (or never did): exit status 3.
struct NoServer {
  std::string message;
};

// Anything else that went wrong: exit status 1.
struct Failure {
  std::string message;
};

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

// The library's reports while the client runs. A failed call is reported by
// the library and then by us, in the user's terms and with the same reason, so
// the module's fatal reports wait until we know how their call went: dropped
// when it failed (our message says it), shown when it succeeded (then they say
// something we do not, like a version mismatch). Anything else is shown as it
// comes. The client makes its calls on one thread.
class Reports {
 public:
  Reports() { rix_set_handler(&Reports::Take, this); }
  ~Reports() {
    rix_set_handler(nullptr, nullptr);
    Show();
  }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  void Show() {
    for (const std::string& line : held_) rix::WriteStderrLine(line);
    held_.clear();
  }
  void Drop() { held_.clear(); }

 private:
  static void Take(const rix_event* event, void* context) {
    auto* self = static_cast<Reports*>(context);
    if (event->level == RIX_LEVEL_FATAL && std::string(event->component) == "ZEB") {
      self->held_.emplace_back(event->default_line);
    } else {
      rix::WriteStderrLine(event->default_line);
    }
  }

  std::vector<std::string> held_;
};

// After each call: a failed one ends the command with exit status 1 and the
// runtime's account of it ("get failed: the answer (...) exceeds the 4 MiB
// frame limit", "set failed: <what the daemon's store said>").
void CheckCall(Reports& reports, const std::string& command) {
  const brel::shelf::vorn::CallOutcome& outcome = brel::shelf::vorn::LastCallOutcome();
  if (outcome.ok()) {
    reports.Show();
    return;
  }
  reports.Drop();
  throw Failure{command + " failed: " + brel::shelf::vorn::DescribeCallOutcome(outcome)};
}

std::shared_ptr<ISettings> OpenDomain(Reports& reports, const std::string& command,
                                      const std::string& domain) {
  std::shared_ptr<IZebServer> root;
  try {
    root = IZebServer::Connect();
  } catch (const std::exception& e) {
    throw NoServer{std::string("no settings server answers (") + e.what() + ")"};
  }
  CheckCall(reports, command);
  if (!root) throw Failure{"the settings server's answer could not be read"};
  std::shared_ptr<ISettings> settings = root->getSettingsServer(domain);
  CheckCall(reports, command);
  if (!settings) throw Failure{"the settings server gave no settings for domain " + domain};
  return settings;
}

void RunGet(Reports& reports, ISettings& settings, const std::vector<std::string>& keys,
            bool json) {
  const std::vector<SettingItem> items = settings.getSetting(SettingKeys(keys.begin(), keys.end()));
  CheckCall(reports, "get");
  if (json) {
    zeb::settings_cli::PrintItemsJson(std::cout, items);
  } else {
    zeb::settings_cli::PrintItemsText(std::cout, items);
  }
}

// The write is acknowledged by the outcome alone: no read-back, which would
// take another client's write of the same key in between for our failure.
void RunSet(Reports& reports, ISettings& settings, const std::vector<std::string>& assignments) {
  std::vector<SettingItem> items;
  items.reserve(assignments.size());
  for (const std::string& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + assignment};
    items.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  settings.setSetting(items);
  CheckCall(reports, "set");
}

void RunPossible(Reports& reports, ISettings& settings, const std::string& key, bool json) {
  const PossibleValues possible = settings.getPossibleValues(key);
  CheckCall(reports, "possible");
  if (json) {
    zeb::settings_cli::PrintPossibleJson(std::cout, key, possible);
  } else {
    zeb::settings_cli::PrintPossibleText(std::cout, key, possible);
  }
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
  app.add_option("--domain", domain);
  app.add_flag("--json", json);
  app.set_version_flag("--version", std::string("zeb-settings ") + ZEB_VERSION_STRING);
  try {
    app.parse(command_index, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << kUsageText;
    return kOk;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << '\n';
    return kOk;
  } catch (const CLI::ParseError& e) {
    throw UsageError{e.what()};
  }
  if (command_index >= argc) throw UsageError{"expected a command: get, set or possible"};
  const std::string command = argv[command_index];
  std::vector<std::string> operands;
  try {
    operands = Operands(std::vector<std::string>(argv + command_index + 1, argv + argc));
  } catch (const HelpRequested&) {
    std::cout << kUsageText;
    return kOk;
  }

  Reports reports;
  if (command == "get") {
    RunGet(reports, *OpenDomain(reports, command, domain), operands, json);
  } else if (command == "set") {
    if (operands.empty()) throw UsageError{"set needs at least one KEY=VALUE"};
    for (const std::string& a : operands) {
      if (a.find('=') == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + a};
    }
    RunSet(reports, *OpenDomain(reports, command, domain), operands);
  } else if (command == "possible") {
    if (operands.size() != 1) throw UsageError{"possible needs exactly one KEY"};
    RunPossible(reports, *OpenDomain(reports, command, domain), operands.front(), json);
  } else {
    throw UsageError{"unknown command " + command + " (expected get, set or possible)"};
  }
  std::cout.flush();
  if (!std::cout) throw Failure{"cannot write to standard output"};
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "zeb-settings: " << e.message << "\n\n" << kUsageText;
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
