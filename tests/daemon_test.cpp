// The settings daemon as a user runs it: start, stop, refusals at start,
// backups, its default database and many clients at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "rix/rix_testing.h"
#include "settings_store.h"
#include "support/process.h"
#include "zeb/zeb.h"

namespace zeb::settingsd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::DamagePage;
using zeb_test::ModeOf;
using zeb_test::ReadFileForTest;
using zeb_test::ScopedEnv;
using zeb_test::ScopedTempDir;
using zeb_test::WriteFile;

#ifdef ZEB_SETTINGSD_PROGRAM

using Outcome = zeb_test::ChildOutcome;

// Bounds every wait on a child; far above what a healthy run takes.
constexpr std::chrono::seconds kChildTimeout{10};

// Each test gets a temporary directory of its own, with the daemon's runtime directory, database
// and log below it. DaemonOptions builds the command line and environment. Start and Stop run a
// daemon that serves, and RunToEnd runs one that is expected to exit by itself.
class SettingsDaemonTest : public ::testing::Test {
 protected:
  // VORN_RUNTIME_DIR puts the socket at run_dir_/ZEB.sock, so a test does not meet a daemon that
  // the user already runs. The log path is the same for every call, so a test with two daemons at
  // once must give the second its own stderr_path.
  ChildOptions DaemonOptions(std::vector<std::string> args) const {
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}};
    options.stdout_path = dir_.path() + "/daemon.out";
    options.stderr_path = log_path_;
    return options;
  }

  Outcome RunToEnd(const ChildOptions& options) const {
    return zeb_test::RunChildToEnd(options, kChildTimeout);
  }

  // Starts the daemon and waits until it says it listens.
  ChildProcess Start(std::vector<std::string> args) {
    ChildProcess daemon(DaemonOptions(std::move(args)));
    // The wait also ends when the daemon exits, so a refused start is reported at once with its
    // log instead of after the full timeout. Running() then tells the two endings apart.
    const bool listening = zeb_test::WaitUntil(
        [&] { return Log().find("listening on") != std::string::npos || !daemon.Running(); },
        kChildTimeout);
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    // The caller gets the ChildProcess even after a failed start.
    EXPECT_TRUE(listening && daemon.Running()) << "daemon did not start: " << Log();
    return daemon;
  }

  // Stops it with `signal_number`; the exit code, or -1.
  int Stop(ChildProcess& daemon, int signal_number) {
    daemon.Kill(signal_number);
    const std::optional<int> status = daemon.WaitFor(kChildTimeout);
    // A daemon that ignores the signal is killed so that it cannot outlive the test, and -1 fails
    // the caller's comparison with 0.
    if (!status) {
      daemon.Kill(SIGKILL);
      return -1;
    }
    // Death by the signal itself also gives -1: a daemon that did not handle SIGTERM would not
    // pass for one that exited with 0.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  std::string Log() const { return ReadFileForTest(log_path_); }

  // Must stay the first member: the three paths below are initialised from it, and members are
  // initialised in the order they are declared.
  ScopedTempDir dir_{"zeb-daemon"};
  const std::string run_dir_ = dir_.path() + "/run";
  const std::string db_ = dir_.path() + "/settings.db";
  const std::string log_path_ = dir_.path() + "/daemon.err";
};

TEST_F(SettingsDaemonTest, StopsCleanlyOnSigintAndSigterm) {
  // Both rounds use the same database file, so the second start also opens what the first daemon
  // left behind.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    SCOPED_TRACE(name);
    ChildProcess daemon = Start({"--db", db_});
    EXPECT_THAT(Log(), HasSubstr("zeb-settingsd: listening on " + run_dir_ +
                                 "/ZEB.sock, database " + db_ + "\n"));
    EXPECT_EQ(Stop(daemon, signal_number), 0) << Log();
    EXPECT_THAT(Log(), HasSubstr("zeb-settingsd: stopped on " + name + "\n"));
  }
}

// The database's own states at start have a table of their own
// (daemon_start_test); these are the other files it is given.
TEST_F(SettingsDaemonTest, RefusesToStartNamingTheFileAndTheReason) {
  ::mkdir((dir_.path() + "/a-dir").c_str(), 0700);
  // Three ways for a schema to be wrong: valid JSON with a number where a string belongs, text
  // that ends before its value, and a well-formed entry whose default of 150 exceeds its own
  // maximum of 100.
  WriteFile(dir_.path() + "/broken.json", R"({"default": {"k": {"values": [1]}}})");
  WriteFile(dir_.path() + "/truncated.json", R"({"default": )");
  WriteFile(dir_.path() + "/unfit.json",
            R"({"d": {"level": {"type": "int", "max": 100, "default": "150"}}})");
  // The schema rows use an in-memory database, so no database file can be the cause of the
  // refusal.
  const struct {
    std::vector<std::string> args;
    std::string file;
    const char* reason;
  } cases[] = {
      {{"--db", dir_.path() + "/a-dir"}, dir_.path() + "/a-dir", "is not a regular file"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/missing.json"},
       dir_.path() + "/missing.json",
       "No such file"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/broken.json"},
       dir_.path() + "/broken.json",
       "expected an array of strings"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/truncated.json"},
       dir_.path() + "/truncated.json",
       "not valid JSON"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/unfit.json"},
       dir_.path() + "/unfit.json",
       R"(/"d"/"level"/default: the default "150" is above the maximum 100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome outcome = RunToEnd(DaemonOptions(c.args));
    EXPECT_EQ(outcome.exit_code, 1) << outcome.status;
    EXPECT_THAT(outcome.err, HasSubstr("zeb-settingsd: "));
    EXPECT_THAT(outcome.err, HasSubstr(c.file));
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    EXPECT_THAT(outcome.err, Not(HasSubstr("listening")));
  }
}

TEST_F(SettingsDaemonTest, RefusesToStartWhereItCannotListen) {
  ChildProcess first = Start({"--db", db_});
  // An in-memory database keeps the first daemon's lock on db_ out of play, leaving the socket as
  // the only thing the two compete for.
  ChildOptions second_options = DaemonOptions({"--db", ":memory:"});
  // The first daemon still writes to log_path_, and its log is read again below.
  second_options.stderr_path = dir_.path() + "/second.err";
  const Outcome second = RunToEnd(second_options);
  EXPECT_EQ(second.exit_code, 1) << second.status;
  EXPECT_THAT(second.err, HasSubstr("zeb-settingsd: cannot listen on " + run_dir_ + "/ZEB.sock"));
  EXPECT_THAT(second.err, HasSubstr("already"));
  // The refused start must leave the running daemon alone: it still runs, and still stops with 0.
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Stop(first, SIGTERM), 0) << Log();

  // A regular file stands where the runtime directory should be, so no socket can be made below
  // it.
  WriteFile(dir_.path() + "/not-a-dir", "");
  ChildOptions options = DaemonOptions({"--db", ":memory:"});
  options.env = {{"VORN_RUNTIME_DIR", dir_.path() + "/not-a-dir"}};
  const Outcome misplaced = RunToEnd(options);
  EXPECT_EQ(misplaced.exit_code, 1) << misplaced.status;
  EXPECT_THAT(misplaced.err, HasSubstr("cannot listen on " + dir_.path() + "/not-a-dir/ZEB.sock"));

  // The runtime's rule, not one of the daemon's own: a relative dir would
  // move with the working directory, and no socket is named for it.
  options.env = {{"VORN_RUNTIME_DIR", "relative/run"}};
  const Outcome relative = RunToEnd(options);
  EXPECT_EQ(relative.exit_code, 1) << relative.status;
  EXPECT_THAT(relative.err, HasSubstr("zeb-settingsd: cannot listen: "));
  EXPECT_THAT(relative.err, HasSubstr("VORN_RUNTIME_DIR"));
}

TEST_F(SettingsDaemonTest, AnswersHelpVersionAndBadUsage) {
  // Status 2 marks wrong usage, apart from the 1 of a start or backup that failed for other
  // reasons.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* in_stdout;
    const char* in_stderr;
  } cases[] = {
      {{"--help"}, 0, "sub_keys", ""},
      {{"--version"}, 0, "zeb-settingsd " ZEB_VERSION_STRING, ""},
      {{"--no-such-option"}, 2, "", "--no-such-option"},
      {{"--db"}, 2, "", "--db"},
      {{"--db", ""}, 2, "", "--db needs a path"},
      {{"stray"}, 2, "", "stray"},
      {{"--backup"}, 2, "", "--backup"},
      {{"--backup", "copy.db", "--db", ":memory:"}, 2, "", "--backup needs a FILE and a database"},
      {{"--backup", "copy.db", "--schema", "s.json"}, 2, "", "--schema excludes --backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = RunToEnd(DaemonOptions(c.args));
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.status << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.in_stdout));
    EXPECT_THAT(outcome.err, HasSubstr(c.in_stderr));
  }
}

// A backup never replaces a file, never makes up a database, and leaves no
// partial copy behind when it fails. (Backups that succeed, under writes:
// durability_test.)
TEST_F(SettingsDaemonTest, RefusesABackupItCannotMakeWhole) {
  const std::string source = dir_.path() + "/source.db";
  const std::string damaged = dir_.path() + "/damaged.db";
  // The store is destroyed at the end of each round, before DamagePage writes to the file behind
  // SQLite's back.
  for (const std::string& db : {source, damaged}) {
    SettingsStore store(db);
    store.Set("d", 300, [](size_t i) { return StoredSetting{std::to_string(i), "value"}; });
  }
  // Page 3 covers bytes 8192 to 12287. Page 1, with the database header, stays intact, so the file
  // still opens as a database and the damage is left for the integrity check to find.
  DamagePage(damaged, 3);
  const std::string existing = dir_.path() + "/existing.db";
  WriteFile(existing, "an older backup");
  // The second and third rows share copy.db: a file left by the second would make the third fail
  // with "already exists" instead of its own reason.
  const struct {
    std::string db;
    std::string backup;
    std::string reason;
  } cases[] = {
      {source, existing,
       "cannot back up to " + existing + ": it already exists; remove it or choose another name"},
      {dir_.path() + "/none.db", dir_.path() + "/copy.db",
       "cannot back up database " + dir_.path() + "/none.db: No such file or directory"},
      {damaged, dir_.path() + "/copy.db",
       "cannot back up database " + damaged + ": the copy fails its integrity check"},
      {source, dir_.path() + "/no-dir/copy.db", "cannot back up to " + dir_.path() + "/no-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup + " of " + c.db);
    const Outcome outcome = RunToEnd(DaemonOptions({"--db", c.db, "--backup", c.backup}));
    EXPECT_EQ(outcome.exit_code, 1) << outcome.status;
    EXPECT_THAT(outcome.err, HasSubstr("zeb-settingsd: " + c.reason));
  }
  EXPECT_EQ(ReadFileForTest(existing), "an older backup");
  // ModeOf gives -1 for a path that does not exist. Opening a missing source with SQLite's create
  // flag would have made an empty database here.
  EXPECT_EQ(ModeOf(dir_.path() + "/none.db"), -1);
  EXPECT_EQ(ModeOf(dir_.path() + "/copy.db"), -1);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << entry.path();
  }
}

// Without --db the database goes under $XDG_STATE_HOME (when absolute), else
// ~/.local/state, in a directory only the user may enter.
TEST_F(SettingsDaemonTest, PutsTheDefaultDatabaseInTheUsersStateDirectory) {
  const std::string state = dir_.path() + "/state";
  const std::string home = dir_.path() + "/home";
  // The second row unsets XDG_STATE_HOME because a value inherited from the test's own environment
  // would decide the place. In the third row "relative/state" is not absolute, so it counts as not
  // set. The test never makes the home directory, so the daemon has to create the whole path.
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    std::string db_dir;
  } cases[] = {
      {{{"XDG_STATE_HOME", state}, {"HOME", home}}, {}, state + "/zeb"},
      {{{"HOME", home}}, {"XDG_STATE_HOME"}, home + "/.local/state/zeb"},
      {{{"XDG_STATE_HOME", "relative/state"}, {"HOME", home}}, {}, home + "/.local/state/zeb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_dir);
    ChildOptions options = DaemonOptions({});
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    options.unset_env = c.unset;
    // Started directly, since Start takes arguments but no environment.
    ChildProcess daemon(options);
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] { return Log().find("listening on") != std::string::npos || !daemon.Running(); },
        kChildTimeout));
    EXPECT_THAT(Log(), HasSubstr("database " + c.db_dir + "/settings.db"));
    EXPECT_EQ(Stop(daemon, SIGTERM), 0) << Log();
    struct stat info {};
    ASSERT_EQ(::stat(c.db_dir.c_str(), &info), 0);
    // The mask removes the file type bits; 0700 leaves group and others no access.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat((c.db_dir + "/settings.db").c_str(), &info), 0);
  }
}

// A client that keeps its connection open neither holds the daemon up nor
// makes it crash on the way out; the client's next call finds it gone.
TEST_F(SettingsDaemonTest, StopsCleanlyWhileAClientIsConnected) {
  ChildProcess daemon = Start({"--db", db_});
  // Connect() takes no path: the client in this process finds the socket through the same variable
  // as the daemon.
  ScopedEnv runtime_dir("VORN_RUNTIME_DIR", run_dir_);
  rix::ScopedRecorderForTesting reports;  // the lost call's report stays off stderr
  // The server proxy is a temporary that is gone after this statement, so the domain proxy has to
  // work without it.
  auto settings = brel::iface::zeb::IZebServer::Connect()->getSettingsServer("d");
  ASSERT_NE(settings, nullptr);
  settings->setSetting({brel::iface::zeb::SettingItem("k", "v")});
  // Shows that the connection works and "k" is stored, so the empty answer after the stop can only
  // come from the lost daemon.
  ASSERT_EQ(settings->getSetting({"k"}).size(), 1u);

  EXPECT_EQ(Stop(daemon, SIGTERM), 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("stopped on SIGTERM"));
  EXPECT_TRUE(settings->getSetting({"k"}).empty());
  // An empty result alone would look like a key that is not set; the recorded report is what shows
  // the call failed.
  EXPECT_FALSE(reports.Fatals().empty());
}

// Many clients at once, each on its own connection (so on its own daemon
// thread), all writing to the same domain object.
TEST_F(SettingsDaemonTest, ServesManyClientsAtOnce) {
  ChildProcess daemon = Start({"--db", db_});
  {
    // Set before the threads start and restored after they are joined, because changing the
    // environment while other threads read it is a data race. The block also drops the last proxy
    // before the daemon is stopped.
    ScopedEnv runtime_dir("VORN_RUNTIME_DIR", run_dir_);
    constexpr int kClients = 4;
    constexpr int kWrites = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // An exception that left the thread function would end the whole test program through
        // std::terminate, so it is counted as a failure instead.
        try {
          auto settings = brel::iface::zeb::IZebServer::Connect()->getSettingsServer("shared");
          for (int i = 0; i < kWrites; ++i) {
            // The client number keeps the keys distinct, as in "2/7" for client 2's write 7, so no
            // client overwrites another's setting.
            const std::string key = std::to_string(c) + "/" + std::to_string(i);
            settings->setSetting({brel::iface::zeb::SettingItem(key, "v")});
            if (settings->getSetting({key}).size() != 1) ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0);
    auto settings = brel::iface::zeb::IZebServer::Connect()->getSettingsServer("shared");
    // An empty key list asks for the whole domain: 4 clients times 25 writes make 100 settings,
    // and one lost write would show as a lower count.
    EXPECT_EQ(settings->getSetting({}).size(), static_cast<size_t>(kClients * kWrites));
  }
  EXPECT_EQ(Stop(daemon, SIGTERM), 0) << Log();
}

#endif  // ZEB_SETTINGSD_PROGRAM

}  // namespace
}  // namespace zeb::settingsd
