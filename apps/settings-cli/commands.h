#ifndef ZEB_SETTINGS_CLI_COMMANDS_H
#define ZEB_SETTINGS_CLI_COMMANDS_H

#include <string>
#include <vector>

namespace zeb::settings_cli {

class Reports;

// How a command ends other than by succeeding; main() turns each into its
// message and exit status.
// A bad command line: the message and the usage text, exit status 2.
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

// What a command is given: the global options and the operands after it.
struct Invocation {
  Reports& reports;
  std::string domain;
  bool domain_given = false;  // --domain was on the command line
  bool json = false;
  bool replace = false;
  std::vector<std::string> operands;
};

// One command of the client. The table of them (Commands()) is the only list:
// the dispatcher finds a command there, the usage text is written from it, and
// the bash completion reads its rows (--completion-table).
struct Command {
  const char* name;
  const char* options;   // the global options it reads, as the usage line shows them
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

// The usage text (--help), written from the table.
std::string UsageText();

// One "NAME:COMPLETION" line per command, for the bash completion.
std::string CompletionTable();

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_COMMANDS_H
