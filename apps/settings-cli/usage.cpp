// The usage text and the completion's rows, both written from the command
// table (commands.h), so that neither can name a command the client lacks.
#include <algorithm>
#include <string>

#include "commands.h"

namespace zeb::settings_cli {

namespace {

constexpr char kProgram[] = "zeb-settings";
// Where a command's help begins on its line: after two spaces and the
// command with its operands, padded.
constexpr size_t kHelpColumn = 22;

constexpr const char* kAbout = "Talks to the running settings daemon (start zeb-settingsd first).\n";

constexpr const char* kOptionsAndForms =
    R"(  --domain NAME       settings domain (default: "default")
  --json              print JSON instead of lines (monitor: one object per
                      line); keys and values in the escape form
  --replace           (load) make each domain of the dump hold exactly its keys
  -h, --help          print this help
  --version           print the program's name and version

Escape form (domains, keys, monitor, dump and every JSON string of a key or
value): any bytes, losslessly, on one line. "\\" is a backslash, "\n" "\t"
"\r" newline, tab and return, "\xHH" any other control byte, DEL or byte
that is not part of valid UTF-8; everything else stands for itself. Two
different keys never print the same.

Dump form: a line "[DOMAIN]" begins each domain, then one KEY=VALUE line per
setting, all in the escape form; in a key '=' is written \x3d, and a leading
'[' or '#' as \x5b, \x23; in a domain ']' is \x5d. Lines beginning with '#'
and empty lines are ignored.

Options go before the command. Put "--" before keys that begin with '-'.
Exit status: 0 success (a key that is not set is no failure: get prints
nothing for it), 1 a call failed or a dump could not be read (the reason is
printed; also for the commands from delete on when the server is older and
does not offer them), 2 bad usage, 3 no server answers.
)";

std::string Join(const char* a, const char* b) {
  std::string text = a;
  if (*a != '\0' && *b != '\0') text += ' ';
  return text + b;
}

}  // namespace

std::string CommandNames() {
  const std::vector<Command>& commands = Commands();
  std::string names;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) names += i + 1 == commands.size() ? " or " : ", ";
    names += commands[i].name;
  }
  return names;
}

std::string UsageText() {
  std::string text;
  const char* lead = "Usage: ";
  for (const Command& command : Commands()) {
    text += lead + std::string(kProgram) + ' ' +
            Join(command.options, Join(command.name, command.operands).c_str()) + '\n';
    lead = "       ";
  }
  text += lead + std::string(kProgram) + " --help | --version\n\n" + kAbout + '\n';
  for (const Command& command : Commands()) {
    std::string line = "  " + Join(command.name, command.operands);
    line.resize(std::max(kHelpColumn, line.size() + 1), ' ');
    for (const char* c = command.help; *c != '\0'; ++c) {
      line += *c;
      if (*c == '\n') line += std::string(kHelpColumn, ' ');
    }
    text += line + '\n';
  }
  return text + '\n' + kOptionsAndForms;
}

std::string CompletionTable() {
  std::string rows;
  for (const Command& command : Commands()) {
    rows += std::string(command.name) + ':' + command.completion + '\n';
  }
  return rows;
}

}  // namespace zeb::settings_cli
