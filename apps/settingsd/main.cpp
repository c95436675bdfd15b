// zeb-settingsd: the reference settings daemon. Publishes the settings service
// on the runtime's Unix socket and keeps the settings in an SQLite database.

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vorn/server_info.h>
#include <zeb/version.h>
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access_control.h"
#include "access_policy.h"
#include "daemon_log.h"
#include "database_checks.h"
#include "database_lock.h"
#include "etcd/etcd_client.h"
#include "fleet_home.h"
#include "fleet_layout.h"
#include "printable.h"
#include "service_manager.h"
#include "settings_backup.h"
#include "settings_schema.h"
#include "settings_service.h"
#include "settings_store.h"

namespace {

using zeb::settingsd::LogError;
using zeb::settingsd::LogLine;

// The zeb module's component, which the daemon's server registers.
constexpr char kComponent[] = "ZEB";

constexpr const char* kSchemaHelp =
    R"(Schema file (--schema), JSON: what the settings are, per domain and key.
  {
    "<domain>": {
      "<key>": {"sub_keys": ["<sub-key>", ...],
                "values": [["<value>", ...], ...]},
      "<key>": {"type": "int", "min": 0, "max": 100, "default": "70",
                "summary": "<a line>", "description": "<a paragraph>"}
    },
    "<prefix>*": { ... keys of every domain that begins with <prefix> ... }
  }
sub_keys and values (both optional) are the key's possible values. type is
string (max_bytes), bool, int (min, max), double (min, max) or enum (choices);
every write of a typed key must fit it, and its default (in the type's text
form) is what the key reads as while it is not set. A key without a type
takes any value. The full format is in zeb-settingsd(8).

Policy file (--policy), JSON: who may read and write what.
  {"rules": [{"domain": "<name>" or "<prefix>*", "keys": "<key prefix>",
              "read": ["<principal>", ...], "write": ["<principal>", ...]}]}
A principal is "*" (everyone), a user name, a uid, "@group" (a name or a
gid), "${user}" or "${uid}" (the caller); in "domain" and "keys", ${user}
and ${uid} stand for the caller's. The most specific rule decides; where
none matches, only root and the daemon's own uid may read or write.
Details: zeb-settingsd(8).

--backup FILE copies the database (--db, or the default one) to the new file
FILE while a daemon may go on serving it, and exits. To restore: stop the
daemon, move the database and its -wal and -shm files aside, copy FILE in
its place, start the daemon.

SIGHUP reads the schema and policy files again; a file that does not load is
refused and the one in force kept (the log says why). Stops cleanly on SIGINT
and SIGTERM. Exit status: 0 after a clean stop or a backup, 1 when it cannot
start (database, schema, policy or socket) or back up, 2 on bad usage.)";

// Only the signal handler writes here; main() reads. -1 until installed.
int g_signal_pipe_write = -1;

void OnSignal(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // Non-blocking: should the pipe be full, a stop is already pending.
  [[maybe_unused]] const ssize_t ignored = ::write(g_signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A socket as the daemon's log names it.
std::string Describe(const brel::shelf::vorn::ServerSocket& socket) {
  return socket.origin == brel::shelf::vorn::SocketOrigin::kHandedOver
             ? std::string("the socket systemd handed over")
             : socket.path;
}

std::string DefaultDatabasePath() {
  std::string state = EnvOrEmpty("XDG_STATE_HOME");
  if (state.rfind('/', 0) != 0) {  // unset, empty or relative: ignored
    const std::string home = EnvOrEmpty("HOME");
    if (home.empty()) return std::string();
    state = home + "/.local/state";
  }
  return state + "/zeb/settings.db";
}

// Creates every missing directory on the way to `dir`, each 0700: the
// settings are the user's own. Existing directories are left as they are; the
// ones made are added to `made`, outermost first.
bool MakeDirectories(const std::string& dir, std::vector<std::string>* made, std::string* error) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty()) {
      if (::mkdir(prefix.c_str(), 0700) == 0) {
        made->push_back(prefix);
      } else if (errno != EEXIST) {
        *error = prefix + ": " + std::strerror(errno);
        return false;
      }
    }
    if (slash == std::string::npos) return true;
  }
}

// What a start has made on disk, so that a start that is refused leaves the
// disk as it found it. The order of the removals keeps a successor out until
// the end: the database goes while the lock is held, the lock file is removed
// while still locked, the directories last (rmdir: only if empty). A daemon
// that served keeps all of it, and its members end in reverse order: the
// store closes the database before the lock lets a successor in.
struct StartFiles {
  std::vector<std::string> directories;
  std::optional<zeb::settingsd::DatabaseLock> lock;
  std::shared_ptr<zeb::settingsd::SettingsStore> store;
  std::shared_ptr<zeb::settingsd::SettingsStore> copy;  // of the fleet domains

  int Refuse(const std::string& reason) {
    LogError(reason);
    for (const auto* made : {&copy, &store}) {
      if (!*made) continue;
      (*made)->Close();
      if ((*made)->made_file()) zeb::settingsd::RemoveMadeDatabase((*made)->path());
    }
    if (lock) lock->Discard();
    for (auto dir = directories.rbegin(); dir != directories.rend(); ++dir) ::rmdir(dir->c_str());
    return 1;
  }
};

bool InstallSignals(int* read_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the main thread's wait returns with EINTR and looks at the
  // pipe again, also where a sanitizer runtime defers handlers until then.
  action.sa_flags = 0;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
      ::sigaction(SIGHUP, &action, nullptr) != 0) {
    return false;
  }
  // A client that hangs up mid-reply must not take the daemon down.
  ::signal(SIGPIPE, SIG_IGN);
  *read_end = fds[0];
  return true;
}

// Misfits a log shows one a line before it gives only their number.
constexpr size_t kMisfitsLogged = 20;

// The stored settings that a schema loaded at start or on SIGHUP no longer
// takes: logged once, left as they are (zeb-settings check lists them).
void LogMisfits(zeb::settingsd::SettingsServer& server, const std::string& schema_path) {
  brel::iface::zebx::CheckReport report;
  try {
    report = server.CheckStored();
  } catch (const std::exception& e) {
    LogError("schema " + schema_path +
             ": cannot check the stored settings against it: " + e.what());
    return;
  }
  if (report.misfits.empty() && report.complete) return;
  const bool one = report.misfits.size() == 1 && report.complete;
  zeb::settingsd::LogWarning(
      "schema " + schema_path + ": " + std::to_string(report.misfits.size()) +
      (report.complete ? "" : " or more") + (one ? " stored setting does" : " stored settings do") +
      " not fit it and " + (one ? "is" : "are") +
      " kept as stored (zeb-settings check lists them)");
  for (size_t i = 0; i < report.misfits.size() && i < kMisfitsLogged; ++i) {
    const brel::iface::zebx::Misfit& misfit = report.misfits[i];
    zeb::settingsd::LogWarning("  domain \"" + zeb::settingsd::Printable(misfit.domain) +
                               "\": " + misfit.reason);
  }
  if (report.misfits.size() > kMisfitsLogged) {
    zeb::settingsd::LogWarning("  ... and " +
                               std::to_string(report.misfits.size() - kMisfitsLogged) + " more");
  }
}

// SIGHUP: one file again (`replace` reads it and puts it in force). A file that
// does not load changes nothing. Answers whether it loaded.
template <typename Replace>
bool Reload(const char* what, const std::string& path, Replace&& replace) {
  if (path.empty()) return true;
  try {
    replace(path);
  } catch (const std::exception& e) {
    LogError(std::string("SIGHUP: refused the new ") + what +
             ", keeping the one in force: " + e.what());
    return false;
  }
  LogLine(std::string("SIGHUP: reloaded ") + what + " " + path);
  return true;
}

// SIGHUP: the schema and the policy files again, each on its own.
void ReloadFiles(zeb::settingsd::SettingsServer& server, const std::string& schema_path,
                 const std::string& policy_path) {
  if (schema_path.empty() && policy_path.empty()) {
    LogLine("SIGHUP: no --schema or --policy to read again");
    return;
  }
  zeb::settingsd::NotifyReloading();
  const bool schema = Reload("schema", schema_path, [&](const std::string& path) {
    server.ReplaceSchema(std::make_shared<const zeb::settingsd::SettingsSchema>(
        zeb::settingsd::SettingsSchema::Load(path)));
  });
  if (schema && !schema_path.empty()) LogMisfits(server, schema_path);
  const bool policy = Reload("policy", policy_path, [&](const std::string& path) {
    const size_t ended = server.ReplacePolicy(std::make_shared<const zeb::settingsd::AccessPolicy>(
        zeb::settingsd::AccessPolicy::Load(path, ::geteuid())));
    if (ended > 0) {
      LogLine("SIGHUP: ended " + std::to_string(ended) +
              " parked watch(es) whose callers may no longer read what they watch");
    }
  });
  zeb::settingsd::NotifyReady(schema && policy ? "serving" : "serving (a new file was refused)");
}

int WaitForSignal(int read_end) {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_end, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// glibc's malloc gives each busy thread an arena of its own, and malloc_trim
// (which the runtime calls once a client that held many objects has gone)
// cannot give back the free memory at the top of those arenas: a client that
// held 20,000 domains left ~7 MiB behind for good, spread over the pool
// threads' arenas. One arena gives it all back. The daemon's calls are bound
// by the store, and glibc's per-thread cache serves most allocations without
// the arena's lock, so sharing it costs nothing measurable. An operator's own
// choice (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES) wins.
void UseOneAllocatorArena() {
#if defined(__GLIBC__)
  const std::string tunables = EnvOrEmpty("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      tunables.find("glibc.malloc.arena_max") != std::string::npos) {
    return;
  }
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

// What the command line asks for.
struct Options {
  std::string db_path;  // empty: the default database
  std::string schema_path;
  std::string policy_path;  // empty: no policy, only the daemon's uid is served
  std::string backup_path;
  bool backup = false;  // --backup: copy the database and exit
  bool priority_prefixes = false;
  // --etcd, --etcd-domains: fleet domains (none when `etcd` is empty).
  std::string etcd;
  std::string etcd_domains;
  std::string etcd_prefix = "/zeb/";
  int etcd_timeout_ms = static_cast<int>(zeb::settingsd::etcd::kDefaultRequestTimeout.count());
  zeb::settingsd::FleetOptions fleet;
};

// Where the copy of the fleet domains lives: a database of its own beside
// the daemon's ("settings.db" -> "settings.fleet.db"), in memory with it.
std::string FleetCopyPath(const std::string& db_path) {
  if (db_path == zeb::settingsd::SettingsStore::kInMemory) return db_path;
  const std::string ending = ".db";
  const bool ends_db = db_path.size() > ending.size() &&
                       db_path.compare(db_path.size() - ending.size(), ending.size(), ending) == 0;
  return (ends_db ? db_path.substr(0, db_path.size() - ending.size()) : db_path) + ".fleet.db";
}

// Reads the command line into `options`. Answers an exit status when it has
// handled the call itself (help, version, bad usage), nothing to go on.
std::optional<int> ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app{
      "zeb-settingsd: the settings daemon. Serves settings domains to zeb clients\n"
      "(for instance zeb-settings) over the runtime's Unix socket.",
      "zeb-settingsd"};
  app.add_option("--db", options->db_path,
                 "SQLite database; default $XDG_STATE_HOME/zeb/settings.db,\n"
                 "else ~/.local/state/zeb/settings.db; :memory: for a throw-away run")
      ->type_name("PATH");
  CLI::Option* schema_option = app.add_option("--schema", options->schema_path,
                                              "JSON file of possible values (format below)")
                                   ->type_name("FILE");
  CLI::Option* policy_option =
      app.add_option("--policy", options->policy_path,
                     "JSON file of read and write rules per domain (format in\n"
                     "zeb-settingsd(8)); every local user may connect, the rules\n"
                     "decide each call")
          ->type_name("FILE");
  app.add_option("--backup", options->backup_path,
                 "copy the database to the new file FILE (consistently, while\n"
                 "a daemon serves it) and exit")
      ->type_name("FILE")
      ->excludes(schema_option)
      ->excludes(policy_option);
  CLI::Option* etcd_option =
      app.add_option("--etcd", options->etcd,
                     "keep the domains of --etcd-domains in this etcd cluster:\n"
                     "http://host:port,... (its members)")
          ->type_name("ENDPOINTS");
  CLI::Option* domains_option =
      app.add_option("--etcd-domains", options->etcd_domains,
                     "the fleet domains: names, or names ending in * for every\n"
                     "domain that begins so, separated by commas")
          ->type_name("PATTERN,...");
  etcd_option->needs(domains_option);
  domains_option->needs(etcd_option);
  app.add_option("--etcd-prefix", options->etcd_prefix,
                 "where the fleet's keys begin in etcd (default /zeb/)")
      ->type_name("PREFIX")
      ->needs(etcd_option);
  app.add_option("--etcd-timeout", options->etcd_timeout_ms,
                 "milliseconds an etcd request may take (default 5000)")
      ->type_name("MS")
      ->check(CLI::Range(100, 9000))
      ->needs(etcd_option);
  app.add_flag("--log-priority", options->priority_prefixes,
               "start each log line with its syslog priority (<3> and so on);\n"
               "on by itself when stderr is the journal (JOURNAL_STREAM)");
  app.set_version_flag("--version", std::string("zeb-settingsd ") + ZEB_VERSION_STRING);
  app.footer(kSchemaHelp);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "zeb-settingsd: " << e.what() << "\n" << app.help();
    return 2;
  }
  if (app.count("--db") > 0 && options->db_path.empty()) {
    std::cerr << "zeb-settingsd: --db needs a path (or :memory:)\n" << app.help();
    return 2;
  }
  options->backup = app.count("--backup") > 0;
  if (options->backup && (options->backup_path.empty() ||
                          options->db_path == zeb::settingsd::SettingsStore::kInMemory)) {
    std::cerr << "zeb-settingsd: --backup needs a FILE and a database on disk\n" << app.help();
    return 2;
  }
  if (!options->etcd.empty() || app.count("--etcd") > 0) {
    try {
      options->fleet.endpoints = zeb::settingsd::etcd::ParseEndpoints(options->etcd);
      options->fleet.patterns = zeb::settingsd::DomainPatterns::Parse(options->etcd_domains);
      options->fleet.prefix = zeb::settingsd::CheckedEtcdPrefix(options->etcd_prefix);
      options->fleet.request_timeout = std::chrono::milliseconds(options->etcd_timeout_ms);
    } catch (const std::invalid_argument& e) {
      std::cerr << "zeb-settingsd: " << e.what() << "\n";
      return 2;
    }
  }
  return std::nullopt;
}

// --backup: a consistent copy of the database, made while a daemon may serve it.
int BackUp(const Options& options) {
  const std::string db_path = options.db_path.empty() ? DefaultDatabasePath() : options.db_path;
  if (db_path.empty()) {
    LogError("cannot find the database: set XDG_STATE_HOME or HOME, or give --db");
    return 1;
  }
  try {
    LogLine(zeb::settingsd::BackUpDatabase(db_path, options.backup_path));
  } catch (const std::exception& e) {
    LogError(e.what());
    return 1;
  }
  return 0;
}

// Serves the database until SIGINT or SIGTERM; SIGHUP reads the schema and the
// policy again.
int Serve(const Options& options) {
  const std::string& schema_path = options.schema_path;
  const std::string& policy_path = options.policy_path;
  std::string db_path = options.db_path;
  StartFiles made;  // declared before the server, which shares the store
  if (db_path.empty()) {
    db_path = DefaultDatabasePath();
    if (db_path.empty()) {
      LogError("cannot find a place for the database: set XDG_STATE_HOME or HOME, or give --db");
      return 1;
    }
    std::string error;
    if (!MakeDirectories(db_path.substr(0, db_path.rfind('/')), &made.directories, &error)) {
      return made.Refuse("cannot create the directory of database " + db_path + ": " + error);
    }
  }

  auto schema = std::make_shared<zeb::settingsd::SettingsSchema>();
  zeb::settingsd::WatchLimits watch_limits;
  std::shared_ptr<zeb::settingsd::FleetHome> fleet;
  const bool with_fleet = !options.fleet.endpoints.empty();
  std::shared_ptr<zeb::settingsd::AccessControl> access;
  try {
    watch_limits = zeb::settingsd::WatchLimits::FromEnvironment();
    if (db_path != zeb::settingsd::SettingsStore::kInMemory) made.lock.emplace(db_path);
    if (!schema_path.empty()) {
      schema = std::make_shared<zeb::settingsd::SettingsSchema>(
          zeb::settingsd::SettingsSchema::Load(schema_path));
    }
    if (!policy_path.empty()) {
      access = std::make_shared<zeb::settingsd::AccessControl>(
          std::make_shared<const zeb::settingsd::AccessPolicy>(
              zeb::settingsd::AccessPolicy::Load(policy_path, ::geteuid())));
    }
    made.store = std::make_shared<zeb::settingsd::SettingsStore>(db_path);
    if (with_fleet) {
      // The lock of the database covers the fleet's copy beside it too.
      made.copy = std::make_shared<zeb::settingsd::SettingsStore>(FleetCopyPath(db_path));
      fleet = std::make_shared<zeb::settingsd::FleetHome>(options.fleet, made.copy);
    }
  } catch (const std::exception& e) {
    return made.Refuse(e.what());
  }
  const std::shared_ptr<zeb::settingsd::SettingsStore>& store = made.store;

  int signal_pipe = -1;
  if (!InstallSignals(&signal_pipe)) {
    return made.Refuse(std::string("cannot install the signal handlers: ") + std::strerror(errno));
  }

  auto server =
      std::make_shared<zeb::settingsd::SettingsServer>(store, schema, watch_limits, fleet, access);
  // The runtime's threads start inside Publish and inherit this mask, so the
  // daemon's signals reach the main thread alone: no runtime call sees EINTR,
  // and the handler runs where the main thread waits for it.
  sigset_t daemon_signals;
  sigemptyset(&daemon_signals);
  sigaddset(&daemon_signals, SIGINT);
  sigaddset(&daemon_signals, SIGTERM);
  sigaddset(&daemon_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &daemon_signals, nullptr);
  try {
    server->Publish();
  } catch (const std::exception& e) {
    server.reset();
    const brel::shelf::vorn::ServerSocket planned = brel::shelf::vorn::SocketToServe(kComponent);
    return made.Refuse("cannot listen" +
                       (planned.origin == brel::shelf::vorn::SocketOrigin::kNone
                            ? std::string()
                            : " on " + Describe(planned)) +
                       ": " + e.what());
  }
  // Started with the signals blocked too; its commits reach the server's feed.
  if (fleet) fleet->Start();
  pthread_sigmask(SIG_UNBLOCK, &daemon_signals, nullptr);
  std::string fleet_line;
  if (fleet) {
    fleet_line = ", fleet domains " + options.etcd_domains + " in etcd " + options.etcd +
                 " (prefix " + zeb::settingsd::PrintableBytes(options.fleet.prefix) + ", copy " +
                 FleetCopyPath(db_path) + ")";
  }
  LogLine("listening on " + Describe(brel::shelf::vorn::ServedSocket(kComponent)) + ", database " +
          db_path + (schema_path.empty() ? std::string() : ", schema " + schema_path) +
          (policy_path.empty() ? std::string() : ", policy " + policy_path) + fleet_line);
  if (!schema_path.empty()) LogMisfits(*server, schema_path);
  zeb::settingsd::NotifyReady("serving");

  int signal_number = 0;
  while ((signal_number = WaitForSignal(signal_pipe)) == SIGHUP) {
    ReloadFiles(*server, schema_path, policy_path);
  }
  zeb::settingsd::NotifyStopping();
  server->Withdraw();
  if (fleet) fleet->Stop();
  if (made.copy) made.copy->Close();
  store->Close();  // waits for a call in progress; later calls fail cleanly
  const char* name = signal_number == SIGINT    ? "SIGINT"
                     : signal_number == SIGTERM ? "SIGTERM"
                                                : "a closed signal pipe";
  LogLine(std::string("stopped on ") + name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  UseOneAllocatorArena();  // before any thread exists
  Options options;
  if (const std::optional<int> answered = ParseOptions(argc, argv, &options)) return *answered;
  zeb::settingsd::SetPriorityPrefixes(options.priority_prefixes ||
                                      zeb::settingsd::StderrIsJournal());
  // From here on, the runtime's and the module's reports are the daemon's lines.
  zeb::settingsd::TakeLibraryReports();
  return options.backup ? BackUp(options) : Serve(options);
}
