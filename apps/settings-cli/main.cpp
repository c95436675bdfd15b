// zeb-settings: reads and writes the settings of a running zeb-settingsd.

#include <rix/rix.h>
#include <rix/rix_line.h>
#include <vorn/call_outcome.h>
#include <signal.h>
#include <zeb/version.h>
#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "escape.h"
#include "output.h"

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;

// Run returns only kOk. The other values come from main, which picks one by the type of the
// exception that reaches it.
enum ExitCode : int { kOk = 0, kFailure = 1, kUsage = 2, kNoServer = 3 };

constexpr const char* kUsageText =
    R"(Usage: zeb-settings [--domain NAME] [--json] get [KEY...]
       zeb-settings [--domain NAME] [--json] set KEY=VALUE...
       zeb-settings [--domain NAME] [--json] possible KEY
       zeb-settings [--domain NAME] delete KEY...
       zeb-settings [--json] domains
       zeb-settings [--domain NAME] [--json] keys
       zeb-settings [--domain NAME] [--json] monitor [KEY...]
       zeb-settings [--domain NAME] dump
       zeb-settings [--replace] load [FILE]
       zeb-settings --help | --version

Talks to the running settings daemon (start zeb-settingsd first).

  get [KEY...]        print the settings of the keys that are set, in the order
                      given; without keys, every setting of the domain, by key
  set KEY=VALUE...    write the settings, all or none (split at the first '=')
  possible KEY        print the sub-keys and value lists the daemon's schema
                      declares for KEY
  delete KEY...       remove the keys (those not set are no failure)
  domains             print the domains that hold settings, one a line
  keys                print the keys of the domain, one a line
  monitor [KEY...]    print one line per change of the domain (of KEYs only,
                      when given) until interrupted:
                        REVISION set KEY=VALUE    REVISION removed KEY
                      and "REVISION resync" followed by the settings as they
                      are, when the server could not go on from where it was
  dump                print every setting of every domain (of --domain only,
                      when given) in the dump form below
  load [FILE]         read a dump from FILE (default: standard input) and
                      write it, one transaction per domain; with --replace a
                      domain of the dump also loses the keys it does not hold

  --domain NAME       settings domain (default: "default")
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
  // A lone "-" is one character long and so passes as an operand, which load takes for standard
  // input. Only the first "--" is dropped: "-- -a --" yields the operands "-a" and "--".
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
  // The library gets a bare pointer to this object, so the object must stay where it is (copying
  // is deleted) and the destructor must unregister it before it goes.
  Reports() { rix_set_handler(&Reports::Take, this); }
  ~Reports() {
    rix_set_handler(nullptr, nullptr);
    // Lines still held are printed here. That is how they appear for commands that never reach
    // CheckCall, and when an exception leaves Run: the stack unwinds first, so these lines come
    // before main's own message.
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
    // Both conditions are needed to hold a line back: a fatal report from another component, or a
    // lesser one from this component, is written at once.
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
  // This reads the outcome of the last call, so CheckCall has to follow each call directly, before
  // the next call is made and before the returned value is used.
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
    // Connect reports an unreachable server by throwing, which becomes exit status 3. A call that
    // fails once the connection stands goes through CheckCall and ends with status 1.
    root = IZebServer::Connect();
  } catch (const std::exception& e) {
    throw NoServer{std::string("no settings server answers (") + e.what() + ")"};
  }
  CheckCall(reports, command);
  // The null test comes after CheckCall, so a failed call is reported with its own reason and this
  // message is left for a call that succeeded but brought no object.
  if (!root) throw Failure{"the settings server's answer could not be read"};
  std::shared_ptr<ISettings> settings = root->getSettingsServer(domain);
  CheckCall(reports, command);
  if (!settings) throw Failure{"the settings server gave no settings for domain " + domain};
  return settings;
}

void RunGet(Reports& reports, ISettings& settings, const std::vector<std::string>& keys,
            bool json) {
  // With no operands the key list is empty, which asks for the whole domain. The outcome is
  // checked before printing, so a failed get writes nothing to standard output.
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
    // The first '=' splits, so "a=b=c" sets key "a" to "b=c", and "a=" sets an empty value.
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + assignment};
    items.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  // All assignments travel in one call. Sending them one by one would lose the all-or-none promise
  // of the usage text.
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

namespace zebx = brel::iface::zebx;
using zeb::settings_cli::Escape;
using nlohmann::json;

// A dump's key: '=' would split its line, a leading '[' or '#' make it a
// domain or a comment.
std::string EscapeDumpKey(const std::string& key) {
  // Escape handles '=' anywhere in the key, but '[' and '#' matter only as the first character, so
  // they are patched afterwards: "[a=b" becomes "\x5ba\x3db", while "a[b" stays as it is. Unescape
  // reads exactly two hex digits, so the 'a' after "\x5b" is not taken for a third.
  std::string text = Escape(key, "=");
  if (!text.empty() && (text[0] == '[' || text[0] == '#')) {
    text = (text[0] == '[' ? "\\x5b" : "\\x23") + text.substr(1);
  }
  return text;
}

// The extended interface of the server, for the commands zeb alone lacks.
std::shared_ptr<zebx::IZebxServer> ConnectExtended(const std::string& command) {
  // Three cases end here without a server object: a lost connection gives exit status 3, any other
  // failed connect gives status 1, and a session without the extended interface gives status 1
  // with the reason the session itself carries.
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session) {
    if (session.outcome().status == brel::shelf::vorn::CallStatus::kConnectionLost) {
      throw NoServer{"no settings server answers (" + session.error() + ")"};
    }
    throw Failure{command + " failed: " + session.error()};
  }
  if (!session->extended) throw Failure{command + " is not available: " + session->unavailable};
  return session->extended;
}

std::shared_ptr<zebx::IDomain> OpenExtended(const std::string& command, const std::string& domain) {
  zebx::Result<std::shared_ptr<zebx::IDomain>> opened = ConnectExtended(command)->openDomain(domain);
  if (!opened) throw Failure{command + " failed: " + opened.error()};
  return *opened;
}

// Unwraps a call of the extended interface: the value, or a Failure that names the command. These
// calls carry their error in the Result, so CheckCall plays no part. The Result is taken by value
// so that its content can be moved out.
template <typename T>
T Checked(zebx::Result<T> result, const std::string& command) {
  if (!result) throw Failure{command + " failed: " + result.error()};
  return std::move(*result);
}

// Names are escaped in both forms. In the text form this keeps a name that contains a newline on
// its one line.
void PrintNames(const std::vector<std::string>& names, bool json_output) {
  if (json_output) {
    json list = json::array();
    for (const std::string& name : names) list.push_back(Escape(name));
    zeb::settings_cli::PrintJsonLine(std::cout, list);
    return;
  }
  for (const std::string& name : names) std::cout << Escape(name) << '\n';
}

void RunDelete(const std::string& domain, const std::vector<std::string>& keys) {
  Checked(OpenExtended("delete", domain)->remove(keys), "delete");
}

// A null only_domain means every domain the server lists. Otherwise just that one is read and the
// list is not asked for.
void RunDump(const std::string* only_domain) {
  std::shared_ptr<zebx::IZebxServer> server = ConnectExtended("dump");
  const std::vector<std::string> domains =
      only_domain != nullptr ? std::vector<std::string>{*only_domain}
                             : Checked(server->listDomains(), "dump");
  std::cout << "# zeb-settings dump\n";
  // Each domain is opened and read by calls of its own, so every block is one snapshot but the
  // dump as a whole is not: a write made meanwhile may show in a later domain. If a call fails
  // part-way, the blocks before it have been printed already and the exit status is 1.
  for (const std::string& name : domains) {
    std::shared_ptr<zebx::IDomain> domain = Checked(server->openDomain(name), "dump");
    const zebx::Snapshot snapshot = Checked(domain->read({}), "dump");
    std::cout << '[' << Escape(name, "]") << "]\n";
    for (const zebx::Entry& entry : snapshot.entries) {
      // A value may keep its '=' because ParseDump splits at the first one, and the key has none
      // left: key "a=b" with value "c=d" is written as "a\x3db=c=d".
      std::cout << EscapeDumpKey(entry.key) << '=' << Escape(entry.value) << '\n';
    }
  }
}

struct DumpDomain {
  std::string name;
  std::vector<SettingItem> items;
};

// The whole dump, read before anything is written: a dump that does not
// parse changes nothing.
std::vector<DumpDomain> ParseDump(std::istream& in, const std::string& source) {
  std::vector<DumpDomain> domains;
  std::string line;
  size_t number = 0;
  // Always throws, so the code after a call to fail may rely on the tested condition. The line
  // number is captured by reference and is therefore the current one.
  auto fail = [&](const std::string& what) {
    throw Failure{"load: " + source + ", line " + std::to_string(number) + ": " + what +
                  "; nothing was loaded"};
  };
  auto unescape = [&](const std::string& text, const char* what) {
    std::string error;
    std::optional<std::string> bytes = zeb::settings_cli::Unescape(text, &error);
    if (!bytes) fail(std::string(what) + ": " + error);
    return *bytes;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // This test also stops the line "[", whose last character is '['. What passes has at least
      // two characters, so size() - 2 below cannot wrap around; "[]" names the empty domain.
      if (line.back() != ']') fail("a domain line must end with ']'");
      domains.push_back(DumpDomain{unescape(line.substr(1, line.size() - 2), "domain"), {}});
      continue;
    }
    // The line is split while still escaped and each half is decoded afterwards. Decoding first
    // would turn a \x3d inside the key into a '=' and split the line in the wrong place.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) fail("expected KEY=VALUE or [DOMAIN]");
    if (domains.empty()) fail("a setting before the first [DOMAIN] line");
    domains.back().items.emplace_back(unescape(line.substr(0, equals), "key"),
                                      unescape(line.substr(equals + 1), "value"));
  }
  // getline stops in the same way at the end of the input and at a read error. Without this test a
  // dump cut short by an error would count as complete, and with --replace the keys that were not
  // read would be removed.
  if (in.bad()) throw Failure{"load: cannot read " + source + "; nothing was loaded"};
  return domains;
}

void RunLoad(const std::vector<std::string>& operands, bool replace) {
  if (operands.size() > 1) throw UsageError{"load reads at most one FILE"};
  std::vector<DumpDomain> domains;
  if (operands.empty() || operands.front() == "-") {
    domains = ParseDump(std::cin, "standard input");
  } else {
    std::ifstream file(operands.front(), std::ios::binary);
    if (!file) throw Failure{"load: cannot open " + operands.front()};
    // The input is parsed to its end before the server is contacted, so a malformed dump fails
    // even when no server runs.
    domains = ParseDump(file, operands.front());
  }
  std::shared_ptr<zebx::IZebxServer> server = ConnectExtended("load");
  size_t loaded = 0;
  // Every domain is a transaction of its own, so domains written before a failure stay written.
  // `loaded` counts them for the message: if the second of three fails, it says that 1 was loaded
  // before it.
  for (const DumpDomain& d : domains) {
    std::shared_ptr<zebx::IDomain> domain = Checked(server->openDomain(d.name), "load");
    const zebx::Result<zebx::Revision> written =
        replace ? domain->replace(d.items) : domain->write(d.items);
    if (!written) {
      throw Failure{"load failed in domain " + Escape(d.name) + " (" + std::to_string(loaded) +
                    " domain(s) before it were loaded, it and those after it were not): " +
                    written.error()};
    }
    ++loaded;
  }
}

// Prints every change until SIGINT, SIGTERM or SIGHUP, which the main thread
// waits for.
void RunMonitor(const std::string& domain, const std::vector<std::string>& keys, bool json_output) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Blocked before the watch's thread starts, which inherits the mask: the
  // signals wait for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ConnectExtended("monitor");  // says clearly when the server lacks the interface

  std::mutex print_mutex;
  // Writes one change as one line. A null `value` leaves out the '=' part, whereas an empty value
  // still prints it, as in "7 set k=". The callback below must not hold print_mutex when it calls
  // this, since the mutex is not recursive.
  auto print = [&](int64_t revision, const char* kind, const std::string& key,
                   const std::string* value) {
    std::lock_guard<std::mutex> lock(print_mutex);
    if (json_output) {
      // The JSON library sorts an object's members by name, so a line reads domain, key, kind,
      // revision, value whatever the order of insertion here.
      json line = {{"revision", revision}, {"kind", kind}, {"domain", Escape(domain)}};
      if (!key.empty() || value != nullptr) line["key"] = Escape(key);
      if (value != nullptr) line["value"] = Escape(*value);
      zeb::settings_cli::PrintJsonLine(std::cout, line);
    } else {
      std::cout << revision << ' ' << kind;
      // The dump form of the key has no bare '=', so a reader can split KEY=VALUE at the first
      // one.
      if (std::string(kind) != "resync") std::cout << ' ' << EscapeDumpKey(key);
      if (value != nullptr) std::cout << '=' << Escape(*value);
      std::cout << '\n';
    }
    // Output to a pipe or file is buffered, so without the flush a reader would see changes late.
    std::cout.flush();
  };
  zebx::Watch::Options options;
  options.domain = domain;
  if (!keys.empty()) options.filter = zebx::WatchFilter::Keys(keys);
  zebx::Result<std::unique_ptr<zebx::Watch>> watch =
      zebx::Watch::Start(options, [&](const zebx::WatchEvent& event) {
        switch (event.kind) {
          case zebx::WatchEvent::Kind::kSet:
            print(event.revision, "set", event.key, &event.value);
            break;
          case zebx::WatchEvent::Kind::kRemoved:
            print(event.revision, "removed", event.key, nullptr);
            break;
          case zebx::WatchEvent::Kind::kResync:
            print(event.revision, "resync", std::string(), nullptr);
            // The state after a resync is sent as ordinary "set" lines, each with the revision of
            // its entry rather than that of the resync. A reader should drop what it knew before:
            // a key absent from these lines is no longer set.
            for (const zebx::Entry& entry : event.entries) {
              print(entry.revision, "set", entry.key, &entry.value);
            }
            break;
          case zebx::WatchEvent::Kind::kInterrupted: {
            // This message does not go through `print`, so it takes the mutex itself.
            std::lock_guard<std::mutex> lock(print_mutex);
            std::cerr << "zeb-settings: monitor: " << event.reason << "; connecting again\n";
            break;
          }
        }
      });
  if (!watch) throw Failure{"monitor failed: " + watch.error()};
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  // Destroys the watch while everything its callback refers to still exists. Run then flushes the
  // output and returns 0, so being interrupted is the normal end of monitor.
  watch->reset();
}

// Where the command word is: after the global options (and the value of
// --domain). Everything from there on is ours to read, byte for byte.
int CommandIndex(int argc, char** argv) {
  // For "--domain net --json get a" the index goes from 1 to 3 to 4 and stops at "get".
  // "--domain=net" is a single argument and takes the second branch. A "--" ends the search as
  // well and is then itself taken for the command.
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
  // A "--domain" at the very end steps one past argc; the result is cut back so that the parser
  // never reads beyond the arguments.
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
  CLI::Option* domain_option = app.add_option("--domain", domain);
  app.add_flag("--json", json);
  app.set_version_flag("--version", std::string("zeb-settings ") + ZEB_VERSION_STRING);
  app.add_flag("--replace", replace);
  try {
    // The index is passed as the argument count, so the parser sees the program name and the
    // global options and nothing from the command on. The help and version exceptions derive from
    // ParseError and have to be caught before it.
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
  // Tested only after parsing, so that --help and --version work without a command.
  if (command_index >= argc) throw UsageError{"expected a command: get, set, possible, delete, domains, keys, monitor, dump or load"};
  const std::string command = argv[command_index];
  std::vector<std::string> operands;
  try {
    operands = Operands(std::vector<std::string>(argv + command_index + 1, argv + argc));
  } catch (const HelpRequested&) {
    std::cout << kUsageText;
    return kOk;
  }

  // Must exist before the first call to the server, so that no report of the library slips past
  // it.
  Reports reports;
  if (command == "get") {
    // The temporary shared_ptr lives until the end of the full statement and so keeps the settings
    // object alive while RunGet uses it.
    RunGet(reports, *OpenDomain(reports, command, domain), operands, json);
  } else if (command == "set") {
    if (operands.empty()) throw UsageError{"set needs at least one KEY=VALUE"};
    // Checked before OpenDomain, so a malformed operand gives status 2 whether or not a server
    // answers.
    for (const std::string& a : operands) {
      if (a.find('=') == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + a};
    }
    RunSet(reports, *OpenDomain(reports, command, domain), operands);
  } else if (command == "possible") {
    if (operands.size() != 1) throw UsageError{"possible needs exactly one KEY"};
    RunPossible(reports, *OpenDomain(reports, command, domain), operands.front(), json);
  } else if (command == "delete") {
    if (operands.empty()) throw UsageError{"delete needs at least one KEY"};
    RunDelete(domain, operands);
  } else if (command == "domains" || command == "keys") {
    if (!operands.empty()) throw UsageError{command + " takes no operands"};
    PrintNames(command == "domains" ? Checked(ConnectExtended(command)->listDomains(), command)
                                    : Checked(OpenExtended(command, domain)->listKeys(), command),
               json);
  } else if (command == "monitor") {
    RunMonitor(domain, operands, json);
  } else if (command == "dump") {
    if (!operands.empty()) throw UsageError{"dump takes no operands"};
    // The count tells an explicit "--domain default" from the default value: the first dumps that
    // domain alone, and without the option every domain is dumped.
    RunDump(domain_option->count() > 0 ? &domain : nullptr);
  } else if (command == "load") {
    RunLoad(operands, replace);
  } else {
    throw UsageError{"unknown command " + command +
                     " (expected get, set, possible, delete, domains, keys, monitor, dump or load)"};
  }
  // Buffered output may fail only when it is written, for instance on a full disk. Flushing before
  // the test turns such a loss into exit status 1.
  std::cout.flush();
  if (!std::cout) throw Failure{"cannot write to standard output"};
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  // UsageError, NoServer and Failure do not derive from std::exception, so each needs a handler of
  // its own. The last handler takes what the libraries and the standard library throw.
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
