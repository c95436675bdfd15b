#ifndef ZEB_SETTINGS_CLI_COMMANDS_H
#define ZEB_SETTINGS_CLI_COMMANDS_H

#include <zeb/zebx_interfaces.h>

#include <string>
#include <vector>

namespace zeb::settings_cli {

class Reports;

// How a command ends other than by succeeding; main() prints each as one line
// "zeb-settings: MESSAGE", where MESSAGE is "<what>: <why>" (the command, the
// option, the file or the variable at fault, then the reason), and exits with
// its status.
// A bad command line: exit status 2, with a hint at the usage.
struct UsageError {
  std::string message;
};
// A malformed setting of the environment (the message names it): exit
// status 2.
struct BadSetting {
  std::string message;
};
// No server answers at the socket tried: exit status 3.
struct NoServer {
  std::string message;
};
// Anything else that went wrong: exit status 1.
struct Failure {
  std::string message;
};

// The options, as bits of a command's row: a command names those it reads,
// and any other one given with it is a usage error.
enum Option : unsigned {
  kDomainOption = 1u << 0,
  kJsonOption = 1u << 1,
  kReplaceOption = 1u << 2,
  kTimeoutOption = 1u << 3,
};
// The options every command reads, whatever its row says.
inline constexpr unsigned kEveryCommandsOptions = kTimeoutOption;

struct OptionRow {
  Option option;
  const char* name;   // "--domain"
  const char* value;  // what its value is called ("NAME"), or nullptr for a flag
  // For the usage text: lines of at most 52 characters, joined with '\n'.
  const char* help;
  bool repeats = false;  // may be given more than once (a value each time)
};

// Every option a command may read, in the order the usage shows them.
const std::vector<OptionRow>& OptionRows();

// What a command is given: the options on the command line (before or after
// the command) and the operands after it.
struct Invocation {
  explicit Invocation(Reports& r) : reports(r) {}

  Reports& reports;
  const char* command = "";
  std::string domain = "default";
  // Every --domain given, in order (monitor watches each; the others take
  // one).
  std::vector<std::string> domains;
  bool json = false;
  bool replace = false;
  std::string timeout;  // --timeout's text, empty when not given
  unsigned given = 0;  // the Option bits that were on the command line
  std::vector<std::string> operands;
  // The service every command reaches: the user's (--user, the default) or
  // the system's (--system), options of the program as --help is.
  brel::iface::zebx::Service service = brel::iface::zebx::Service::kUser;
};

// One command of the client. The table of them (Commands()) is the only list:
// the dispatcher finds a command there and checks its options against it, the
// usage text is written from it, and the bash completion reads its rows
// (--completion-table).
struct Command {
  const char* name;
  unsigned options;      // the Option bits it reads
  const char* operands;  // its operands, as the usage shows them
  // What the completion offers after it: "key" (the domain's keys), "key="
  // (the same, each ending in '=' for a value), "file", or "" (nothing).
  const char* completion;
  // What it does, for the usage text: lines of at most 52 characters, joined
  // with '\n'; the first stands beside the command.
  const char* help;
  void (*run)(Invocation& invocation);
};

const std::vector<Command>& Commands();

// "get, set, ..., dump or load": the commands, for a message.
std::string CommandNames();

// "[--domain NAME] [--json] get [KEY...]": how a command is called.
std::string Synopsis(const Command& command);

// The usage text (--help), written from the tables.
std::string UsageText();

// One "NAME:COMPLETION" line per command, for the bash completion.
std::string CompletionTable();

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_COMMANDS_H
