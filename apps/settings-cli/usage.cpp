// The usage text and the completion's rows, both written from the tables
// (commands.h), so that neither can name a command or option the client lacks.
#include <algorithm>
#include <string>

#include "commands.h"

namespace zeb::settings_cli {

namespace {

// Printed before every usage line; Synopsis leaves it out, so that a caller of Synopsis gets the
// command's own form alone.
constexpr char kProgram[] = "zeb-settings";
// Where a command's or option's help begins on its line: after two spaces
// and the command with its operands, padded.
constexpr size_t kHelpColumn = 22;

// Ends its own line; UsageText adds one more newline, which makes the blank line before the
// command list.
constexpr const char* kAbout =
    "Talks to the running settings daemon (start zeb-settingsd first).\n";

constexpr const char* kProgramOptions =
    R"(  --user              reach this user's settings service (the default): the
                      one the runtime's environment names
  --system            reach the system's settings service, shared by every
                      local user (/run/zeb/vorn/ZEB.sock), whatever the
                      environment says
  -h, --help          print this help
  --version           print the program's name and version
)";

// A raw string: the backslashes below are printed as they stand, and the newline right after the
// opening parenthesis is the blank line that parts this text from the program's options.
constexpr const char* kForms =
    R"(
Options go before or after the command; an option the command does not read
is an error. Put "--" before keys that begin with '-'. Keys and domains are
never empty.

JSON form (every --json output): a key, value or domain that is valid UTF-8
is a JSON string (jq -r gives back its bytes); any other is an object
{"base64": "..."} holding its bytes in base64.

Escape form (domains, keys, monitor and dump): any bytes, losslessly, on one
line. "\\" is a backslash, "\n" "\t" "\r" newline, tab and return, "\xHH" any
other control byte, DEL or byte that is not part of valid UTF-8; everything
else stands for itself. Two different keys never print the same.

Dump form: a line "[DOMAIN]" begins each domain, then one KEY=VALUE line per
setting, all in the escape form; in a key '=' is written \x3d, and a leading
'[' or '#' as \x5b, \x23; in a domain ']' is \x5d. Lines beginning with '#'
and empty lines are ignored.

Exit status: 0 success (a key that is not set is no failure: get prints
nothing for it), 1 a call failed, the server refused the connection or a dump
could not be read (the reason is printed; also for the commands from delete
on when the server is older and does not offer them), 2 bad usage or a
malformed VORN_* setting, 3 no server answers at the socket tried.
)";

// The space goes in only between two parts that both hold something, so a command without options
// or operands leaves no stray blank.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + ' ' + b;
}

// One entry of a help list: `head` padded to the help column, then the help
// lines, each further one indented to that column.
std::string HelpEntry(const std::string& head, const char* help) {
  std::string line = "  " + head;
  // Taking the larger size keeps resize from cutting a long head. "  --json" is 8 long and grows
  // to 22; a line already 27 long grows to 28, so one space still parts it from the help.
  line.resize(std::max(kHelpColumn, line.size() + 1), ' ');
  for (const char* c = help; *c != '\0'; ++c) {
    line += *c;
    // The entry's last newline is added at the end, so a help text that ended in '\n' itself would
    // leave a line of 22 spaces.
    if (*c == '\n') line += std::string(kHelpColumn, ' ');
  }
  return line + '\n';
}

// A null value marks an option that takes none; its name then stands alone.
std::string OptionWithValue(const OptionRow& row) {
  return row.value != nullptr ? std::string(row.name) + ' ' + row.value : row.name;
}

}  // namespace

std::string CommandNames() {
  const std::vector<Command>& commands = Commands();
  std::string names;
  for (size_t i = 0; i < commands.size(); ++i) {
    // The last name gets " or ", the ones between get ", ": three names read "a, b or c", two read
    // "a or b".
    if (i > 0) names += i + 1 == commands.size() ? " or " : ", ";
    names += commands[i].name;
  }
  return names;
}

std::string Synopsis(const Command& command) {
  std::string options;
  for (const OptionRow& row : OptionRows()) {
    // command.options is a set of bits, and a row belongs to the command when its bit is in it.
    // The brackets follow the order of OptionRows(), not one chosen by the command.
    if ((command.options & row.option) != 0)
      options = Join(options, "[" + OptionWithValue(row) + "]");
  }
  return Join(options, Join(command.name, command.operands));
}

std::string UsageText() {
  std::string text;
  const char* lead = "Usage: ";
  for (const Command& command : Commands()) {
    text += lead + std::string(kProgram) + ' ' + Synopsis(command) + '\n';
    // Seven spaces, as wide as "Usage: ", so the later forms line up under the first.
    lead = "       ";
  }
  text += lead + std::string(kProgram) + " --help | --version\n\n" + kAbout + '\n';
  for (const Command& command : Commands()) {
    text += HelpEntry(Join(command.name, command.operands), command.help);
  }
  text += '\n';
  for (const OptionRow& row : OptionRows()) text += HelpEntry(OptionWithValue(row), row.help);
  return text + kProgramOptions + kForms;
}

std::string CompletionTable() {
  std::string rows;
  for (const Command& command : Commands()) {
    // Nothing is escaped here: a ':' in a name or a newline in the completion text would change
    // how the row is split.
    rows += std::string(command.name) + ':' + command.completion + '\n';
  }
  return rows;
}

}  // namespace zeb::settings_cli
