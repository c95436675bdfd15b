// zeb-settings: reads and writes the settings of a running zeb-settingsd.

#include <zeb/zeb.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <map>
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
       zeb-settings --help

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

Options go before the command. Put "--" before keys that begin with '-'.
Exit status: 0 success, 1 failure, 2 bad usage, 3 no server answers.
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

// Whether a root service answers now. After a call came back empty, this tells
// "the server went away" from "the server answered with nothing".
bool ServerAnswers() {
  try {
    return IZebServer::Connect() != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

[[noreturn]] void ServerGoneOr(const std::string& failure) {
  if (!ServerAnswers()) throw NoServer{"the settings server stopped answering"};
  throw Failure{failure};
}

std::shared_ptr<ISettings> OpenDomain(const std::string& domain) {
  std::shared_ptr<IZebServer> root;
  try {
    root = IZebServer::Connect();
  } catch (const std::exception& e) {
    throw NoServer{std::string("no settings server answers (") + e.what() + ")"};
  }
  if (!root) throw Failure{"the settings server's answer could not be read"};
  std::shared_ptr<ISettings> settings = root->getSettingsServer(domain);
  if (!settings) ServerGoneOr("the settings server gave no settings for domain " + domain);
  return settings;
}

void RunGet(ISettings& settings, const std::vector<std::string>& keys, bool json) {
  const std::vector<SettingItem> items = settings.getSetting(SettingKeys(keys.begin(), keys.end()));
  // An empty answer is also what a call on a lost connection yields.
  if (items.empty() && !ServerAnswers()) throw NoServer{"the settings server stopped answering"};
  if (json) {
    zeb::settings_cli::PrintItemsJson(std::cout, items);
  } else {
    zeb::settings_cli::PrintItemsText(std::cout, items);
  }
}

void RunSet(ISettings& settings, const std::vector<std::string>& assignments) {
  std::vector<SettingItem> items;
  std::map<std::string, std::string> expected;  // the later of two equal keys wins
  SettingKeys keys;
  for (const std::string& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + assignment};
    std::string key = assignment.substr(0, equals);
    std::string value = assignment.substr(equals + 1);
    if (expected.count(key) == 0) keys.push_back(key);
    expected[key] = value;
    items.emplace_back(std::move(key), std::move(value));
  }
  settings.setSetting(items);
  // A write the server failed to make comes back like a successful one (a set
  // has no answer to lose), so read the keys back. Another client writing the
  // same key in between also shows up here, and is reported as such.
  const std::vector<SettingItem> stored = settings.getSetting(keys);
  std::map<std::string, std::string> found;
  for (const SettingItem& item : stored) found[item.getKey()] = item.getValue();
  for (const std::string& key : keys) {
    const auto it = found.find(key);
    if (it == found.end() || it->second != expected[key]) {
      ServerGoneOr("the settings server did not keep " + key +
                   " as written (see its log; or another client changed it meanwhile)");
    }
  }
}

void RunPossible(ISettings& settings, const std::string& key, bool json) {
  const PossibleValues possible = settings.getPossibleValues(key);
  if (possible.getSubKeys().empty() && possible.getValues().empty() && !ServerAnswers()) {
    throw NoServer{"the settings server stopped answering"};
  }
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
  try {
    app.parse(command_index, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << kUsageText;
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

  if (command == "get") {
    RunGet(*OpenDomain(domain), operands, json);
  } else if (command == "set") {
    if (operands.empty()) throw UsageError{"set needs at least one KEY=VALUE"};
    for (const std::string& a : operands) {
      if (a.find('=') == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + a};
    }
    RunSet(*OpenDomain(domain), operands);
  } else if (command == "possible") {
    if (operands.size() != 1) throw UsageError{"possible needs exactly one KEY"};
    RunPossible(*OpenDomain(domain), operands.front(), json);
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
