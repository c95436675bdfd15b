// zeb-settings driven as a user would: a real zeb-settingsd on its own runtime
// dir and database, the client run as a process, its output and exit status
// checked. Also the example server and client run together.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

#if defined(ZEB_SETTINGSD_PROGRAM) && defined(ZEB_SETTINGS_PROGRAM)

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::ReadFileForTest;
using zeb_test::RunChildToEnd;
using zeb_test::ScopedTempDir;

// Bounds every wait on a child; far above what a healthy run takes.
constexpr std::chrono::seconds kChildTimeout{10};

using Outcome = zeb_test::ChildOutcome;

Outcome RunToEnd(const ChildOptions& options) { return RunChildToEnd(options, kChildTimeout); }

void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

class SettingsCliTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon_) StopDaemon();
  }

  void StartDaemon(std::vector<std::string> extra_args = {}) {
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM, "--db", db_};
    options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}};
    options.stderr_path = daemon_log_;
    daemon_.emplace(options);
    const bool started = zeb_test::WaitUntil(
        [&] {
          return DaemonLog().find("listening on") != std::string::npos || !daemon_->Running();
        },
        kChildTimeout);
    ASSERT_TRUE(started && daemon_->Running()) << "daemon did not start: " << DaemonLog();
  }

  void StopDaemon() {
    daemon_->Kill(SIGTERM);
    const std::optional<int> status = daemon_->WaitFor(kChildTimeout);
    ASSERT_TRUE(status.has_value()) << "daemon did not stop";
    EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0") << DaemonLog();
    daemon_.reset();
  }

  std::string DaemonLog() const { return ReadFileForTest(daemon_log_); }

  Outcome Cli(std::vector<std::string> args) const {
    ChildOptions options;
    options.argv = {ZEB_SETTINGS_PROGRAM};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"VORN_RUNTIME_DIR", run_dir_}};
    options.stdout_path = dir_.path() + "/cli.out";
    options.stderr_path = dir_.path() + "/cli.err";
    return RunToEnd(options);
  }

  // Runs the client and expects success; its standard output.
  std::string CliOk(std::vector<std::string> args) const {
    const Outcome outcome = Cli(args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.status << ": " << outcome.err;
    return outcome.out;
  }

  ScopedTempDir dir_{"zeb-cli"};
  const std::string run_dir_ = dir_.path() + "/run";
  const std::string db_ = dir_.path() + "/settings.db";
  const std::string daemon_log_ = dir_.path() + "/daemon.err";
  std::optional<ChildProcess> daemon_;
};

TEST_F(SettingsCliTest, SetThenGetPrintsKeyValueLines) {
  StartDaemon();
  EXPECT_EQ(CliOk({"set", "b=2", "a=1", "c=x=y"}), "");
  EXPECT_EQ(CliOk({"get", "a", "c", "missing", "a"}), "a=1\nc=x=y\na=1\n");
  EXPECT_EQ(CliOk({"get"}), "a=1\nb=2\nc=x=y\n");
  EXPECT_EQ(CliOk({"get", "missing"}), "");
  EXPECT_EQ(CliOk({"set", "a=first", "a=second"}), "");
  EXPECT_EQ(CliOk({"get", "a"}), "a=second\n");
}

TEST_F(SettingsCliTest, KeepsWhatWasSetAcrossARestart) {
  StartDaemon();
  CliOk({"set", "colour=blue", "size=10"});
  CliOk({"--domain", "other", "set", "colour=red"});
  StopDaemon();
  StartDaemon();
  EXPECT_EQ(CliOk({"get"}), "colour=blue\nsize=10\n");
  EXPECT_EQ(CliOk({"--domain", "other", "get"}), "colour=red\n");
}

TEST_F(SettingsCliTest, KeepsDomainsApart) {
  StartDaemon();
  CliOk({"--domain", "one", "set", "k=1"});
  CliOk({"--domain", "two", "set", "k=2", "only-two=x"});
  EXPECT_EQ(CliOk({"--domain", "one", "get"}), "k=1\n");
  EXPECT_EQ(CliOk({"--domain", "two", "get", "k"}), "k=2\n");
  EXPECT_EQ(CliOk({"--domain", "one", "get", "only-two"}), "");
  EXPECT_EQ(CliOk({"get"}), "");  // the default domain
}

TEST_F(SettingsCliTest, PrintsWhatTheSchemaDeclares) {
  StartDaemon({"--schema", ZEB_SOURCE_DIR "/apps/settingsd/demo-schema.json"});
  EXPECT_EQ(CliOk({"possible", "display.resolution"}),
            "sub-keys: width, height\n"
            "values:\n"
            "  1920, 1080\n"
            "  1280, 720\n"
            "  800, 600\n");
  EXPECT_EQ(CliOk({"possible", "display.theme"}), "sub-keys: (none)\nvalues:\n  light\n  dark\n");
  EXPECT_EQ(CliOk({"possible", "undeclared"}), "no possible values declared for undeclared\n");
  EXPECT_EQ(CliOk({"--domain", "audio", "possible", "display.resolution"}),
            "no possible values declared for display.resolution\n");

  const json audio = json::parse(CliOk({"--domain", "audio", "--json", "possible", "output"}));
  EXPECT_EQ(audio, json::parse(R"({"key": "output", "sub_keys": ["device", "channels"],
      "values": [["speakers", "2"], ["headphones", "2"], ["hdmi", "6"]]})"));
  const json none = json::parse(CliOk({"--json", "possible", "undeclared"}));
  EXPECT_EQ(none, json::parse(R"({"key": "undeclared", "sub_keys": [], "values": []})"));
}

TEST_F(SettingsCliTest, JsonOutputParsesBack) {
  StartDaemon();
  CliOk({"set", "b=two words", "a=\"quoted\" \\ back", "ctrl=tab\there", "bad=\xff\xfe"});
  const json listed = json::parse(CliOk({"--json", "get"}));
  EXPECT_EQ(listed, json::parse(R"([
      {"key": "a", "value": "\"quoted\" \\ back"},
      {"key": "b", "value": "two words"},
      {"key": "bad", "value": "\ufffd\ufffd"},
      {"key": "ctrl", "value": "tab\there"}])"));
  const json asked = json::parse(CliOk({"--json", "get", "ctrl", "missing", "b"}));
  EXPECT_EQ(asked, json::parse(R"([{"key": "ctrl", "value": "tab\there"},
                                   {"key": "b", "value": "two words"}])"));
  EXPECT_EQ(json::parse(CliOk({"--json", "get", "missing"})), json::array());
  // The text form keeps the bytes JSON cannot carry.
  EXPECT_EQ(CliOk({"get", "bad"}), "bad=\xff\xfe\n");
}

// Keys and values go to the daemon as bytes: nothing in them is parsed by the
// client's option parser or reaches SQL as text.
TEST_F(SettingsCliTest, KeysAndValuesWithShellAndSqlSyntaxComeBackUnchanged) {
  StartDaemon();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a key with spaces", "a value with spaces"},
      {"\"double\" and 'single' quotes", "it's \"so\""},
      {"'; DROP TABLE settings; --", "'); DELETE FROM settings; --"},
      {"[a,b]", "{x,y}"},
      {"a,b", "1,2,3"},
      {"-dash", "-1"},
      {"empty", ""},
      {"unicode \xc3\xa9\xe2\x82\xac", "\xf0\x9f\x99\x82"},
      {"$(echo no) `no` ${HOME}", "*?"},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(CliOk({"set", "--", key + "=" + value}), "");
    EXPECT_EQ(CliOk({"get", "--", key}), key + "=" + value + "\n");
  }
  const json listed = json::parse(CliOk({"--json", "get"}));
  EXPECT_EQ(listed.size(), cases.size());  // the table is still there, whole
}

TEST_F(SettingsCliTest, ExitsWithThreeAndSaysWhatToStartWhenNoServerAnswers) {
  const auto expect_no_server = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get"}, {"set", "a=b"}, {"possible", "k"}}) {
      const Outcome outcome = Cli(args);
      EXPECT_EQ(outcome.exit_code, 3) << outcome.status << ": " << outcome.err;
      EXPECT_THAT(outcome.err, HasSubstr("start zeb-settingsd"));
      EXPECT_THAT(outcome.err, HasSubstr(run_dir_ + "/ZEB.sock"));
      EXPECT_EQ(outcome.out, "");
    }
  };
  expect_no_server("never started");
  StartDaemon();
  CliOk({"get"});
  StopDaemon();
  expect_no_server("stopped");
}

TEST_F(SettingsCliTest, ExitsWithTwoAndPrintsUsageOnBadUsage) {
  // No daemon runs: a bad command line is refused before anything is asked.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "expected a command"},
      {{"--domain", "d"}, "expected a command"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"set"}, "at least one KEY=VALUE"},
      {{"set", "a=1", "no-equals-sign"}, "expected KEY=VALUE, got no-equals-sign"},
      {{"possible"}, "exactly one KEY"},
      {{"possible", "a", "b"}, "exactly one KEY"},
      {{"get", "-x"}, "unknown option -x"},
      {{"--domain"}, "--domain"},
      {{"--colour", "get"}, "--colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = Cli(c.args);
    EXPECT_EQ(outcome.exit_code, 2) << outcome.status << ": " << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    EXPECT_THAT(outcome.err, HasSubstr("Usage: zeb-settings"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("no settings server answers")));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"get", "--help"}, {"set", "a=b", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome help = Cli(args);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Usage: zeb-settings"));
  }
}

// A write the daemon fails to make (here a trigger refuses one key, standing
// in for a full disk) fails the whole list, is reported with exit status 1,
// and leaves the daemon serving.
TEST_F(SettingsCliTest, AFailedWriteIsReportedAndLeavesNothingOfItsList) {
  StartDaemon();
  CliOk({"set", "kept=old"});
  RunSql(db_,
         "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = CAST('poison' AS BLOB) "
         "BEGIN SELECT RAISE(ABORT, 'injected write failure'); END;");

  const Outcome failed = Cli({"set", "kept=new", "first=1", "poison=x"});
  EXPECT_EQ(failed.exit_code, 1) << failed.status << ": " << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("did not keep kept"));
  EXPECT_THAT(DaemonLog(), HasSubstr("setSetting failed"));
  EXPECT_THAT(DaemonLog(), HasSubstr("injected write failure"));

  EXPECT_EQ(CliOk({"get"}), "kept=old\n");
  EXPECT_EQ(CliOk({"set", "kept=new"}), "");
  EXPECT_EQ(CliOk({"get"}), "kept=new\n");
}

#if defined(ZEB_EXAMPLE_SERVER_PROGRAM) && defined(ZEB_EXAMPLE_CLIENT_PROGRAM)
TEST(ExampleProgramsTest, TheClientTalksToTheServer) {
  ScopedTempDir dir("zeb-examples");
  ChildOptions server_options;
  server_options.argv = {ZEB_EXAMPLE_SERVER_PROGRAM};
  server_options.env = {{"VORN_RUNTIME_DIR", dir.path() + "/run"}};
  server_options.stdout_path = dir.path() + "/server.out";
  server_options.stderr_path = dir.path() + "/server.err";
  ChildProcess server(server_options);
  ASSERT_TRUE(zeb_test::WaitUntil(
      [&] { return !ReadFileForTest(server_options.stdout_path).empty() || !server.Running(); },
      kChildTimeout));
  ASSERT_TRUE(server.Running()) << ReadFileForTest(server_options.stderr_path);

  ChildOptions client_options = server_options;
  client_options.argv = {ZEB_EXAMPLE_CLIENT_PROGRAM};
  client_options.stdout_path = dir.path() + "/client.out";
  client_options.stderr_path = dir.path() + "/client.err";
  const Outcome client = RunToEnd(client_options);
  EXPECT_EQ(client.exit_code, 0) << client.status << ": " << client.err;
  EXPECT_EQ(client.out, "greeting=hello\ncolour=blue\n");

  server.Kill(SIGTERM);
  const std::optional<int> status = server.WaitFor(kChildTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0")
      << ReadFileForTest(server_options.stderr_path);
}
#endif

}  // namespace

#endif  // ZEB_SETTINGSD_PROGRAM && ZEB_SETTINGS_PROGRAM
