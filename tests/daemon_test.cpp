// The settings daemon: its SQLite store and schema reader directly, and the
// daemon process as a user runs it (start, stop, refusals at start).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rix/rix_testing.h"
#include "settings_schema.h"
#include "settings_store.h"
#include "support/process.h"
#include "zeb/zeb.h"

namespace zeb::settingsd {

// Found by argument-dependent lookup, so in the namespace of the type; static
// keeps them to this test.
static bool operator==(const StoredSetting& a, const StoredSetting& b) {
  return a.key == b.key && a.value == b.value;
}

static void PrintTo(const StoredSetting& s, std::ostream* os) {
  *os << ::testing::PrintToString(s.key) << "=" << ::testing::PrintToString(s.value);
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::ReadFileForTest;
using zeb_test::ScopedEnv;
using zeb_test::ScopedTempDir;

using Entries = std::vector<StoredSetting>;

std::string Bytes(const char* data, size_t size) { return std::string(data, size); }

// Runs SQL on a database file through a connection of its own, as another
// process (an administrator's sqlite3 shell) would.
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

std::string QueryOne(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string answer;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return answer;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_{"zeb-store"};
  const std::string db_ = dir_.path() + "/settings.db";
};

TEST_F(SettingsStoreTest, AnswersAskedKeysInTheirOrderRepeatsIncluded) {
  SettingsStore store(db_);
  store.Set("d", {{"b", "2"}, {"a", "1"}, {"c", "3"}});
  EXPECT_EQ(store.Get("d", {"c", "missing", "a", "c"}),
            (Entries{{"c", "3"}, {"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(store.Get("d", {"missing"}), Entries{});
}

TEST_F(SettingsStoreTest, RefusesAnAnswerPastItsBoundInsteadOfGrowingWithoutLimit) {
  SettingsStore store(db_);
  const std::string big(1000, 'v');
  store.Set("d", {{"k", big}, {"l", "1"}});
  const size_t one = 8 + 1 + big.size();
  // A few bytes of request may name one large value any number of times.
  EXPECT_EQ(store.Get("d", {"k", "k"}, 2 * one).size(), 2u);
  EXPECT_THROW(store.Get("d", {"k", "k", "k"}, 2 * one), StoreError);
  EXPECT_THROW(store.Get("d", {}, one), StoreError);  // the whole domain counts too
  EXPECT_EQ(store.Get("d", {}, one + 8 + 2).size(), 2u);
}

TEST_F(SettingsStoreTest, WritesEntriesMadeOneAtATime) {
  SettingsStore store(db_);
  std::vector<size_t> asked;
  store.Set("d", 3, [&asked](size_t i) {
    asked.push_back(i);
    return StoredSetting{"k" + std::to_string(i), std::to_string(i * i)};
  });
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(store.Get("d", {}), (Entries{{"k0", "0"}, {"k1", "1"}, {"k2", "4"}}));
}

TEST_F(SettingsStoreTest, ListsAWholeDomainInByteOrderOfKeys) {
  SettingsStore store(db_);
  // Bytes above 0x7f after ASCII, a NUL after its prefix, upper case before lower.
  const std::vector<std::string> keys = {"b", "a", "\xff", "A", Bytes("a\0b", 3), "", "ab"};
  Entries written;
  for (const std::string& key : keys) written.push_back({key, "v" + key});
  store.Set("d", written);
  const Entries expected = {
      {"", "v"},     {"A", "vA"}, {"a", "va"},      {Bytes("a\0b", 3), "v" + Bytes("a\0b", 3)},
      {"ab", "vab"}, {"b", "vb"}, {"\xff", "v\xff"}};
  EXPECT_EQ(store.Get("d", {}), expected);
}

TEST_F(SettingsStoreTest, KeepsEveryByteOfKeysAndValuesAcrossReopen) {
  const Entries cases = {
      {"plain", "value"},
      {"with spaces and \"quotes\" and 'single'", "it's \"quoted\""},
      {"'; DROP TABLE settings; --", "'); DELETE FROM settings; --"},
      {Bytes("nul\0inside", 10), Bytes("\0\0\0", 3)},
      {"empty value", ""},
      {"binary \x01\x7f\x80\xfe\xff", "\xc3\x28 invalid utf-8"},
      {"newline\nkey", "line one\nline two"},
      {"big", std::string(1 << 20, 'x')},
  };
  {
    SettingsStore store(db_);
    store.Set("d", cases);
    for (const StoredSetting& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.key));
      EXPECT_EQ(store.Get("d", {c.key}), Entries{c});
    }
  }
  SettingsStore reopened(db_);
  for (const StoredSetting& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key));
    EXPECT_EQ(reopened.Get("d", {c.key}), Entries{c});
  }
  EXPECT_EQ(reopened.Get("d", {}).size(), cases.size());
}

TEST_F(SettingsStoreTest, TheLaterOfTwoEqualKeysInAListWins) {
  SettingsStore store(db_);
  store.Set("d", {{"k", "first"}, {"other", "x"}, {"k", "second"}});
  EXPECT_EQ(store.Get("d", {}), (Entries{{"k", "second"}, {"other", "x"}}));
  store.Set("d", {{"k", "third"}});
  EXPECT_EQ(store.Get("d", {"k"}), (Entries{{"k", "third"}}));
}

TEST_F(SettingsStoreTest, KeepsDomainsApart) {
  SettingsStore store(db_);
  const std::string nul_domain = Bytes("a\0b", 3);
  store.Set("a", {{"k", "in a"}});
  store.Set("b", {{"k", "in b"}});
  store.Set(nul_domain, {{"k", "in a-nul-b"}});
  store.Set("", {{"k", "in the empty domain"}});
  EXPECT_EQ(store.Get("a", {}), (Entries{{"k", "in a"}}));
  EXPECT_EQ(store.Get("b", {"k"}), (Entries{{"k", "in b"}}));
  EXPECT_EQ(store.Get(nul_domain, {"k"}), (Entries{{"k", "in a-nul-b"}}));
  EXPECT_EQ(store.Get("", {"k"}), (Entries{{"k", "in the empty domain"}}));
  EXPECT_EQ(store.Get("c", {}), Entries{});
}

TEST_F(SettingsStoreTest, RunsInWalModeSoWritersDoNotBlockReaders) {
  { SettingsStore store(db_); }
  EXPECT_EQ(QueryOne(db_, "PRAGMA journal_mode"), "wal");
}

// A write that fails in the middle of a list (here: a trigger that refuses one
// key, standing in for a full disk or an I/O error) leaves nothing of the list.
TEST_F(SettingsStoreTest, AFailingWriteLeavesNothingOfItsList) {
  SettingsStore store(db_);
  store.Set("d", {{"kept", "old"}});
  RunSql(db_,
         "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = CAST('poison' AS BLOB) "
         "BEGIN SELECT RAISE(ABORT, 'injected write failure'); END;");

  try {
    store.Set("d", {{"kept", "new"}, {"first", "1"}, {"poison", "x"}, {"last", "2"}});
    FAIL() << "the refused write went through";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("injected write failure"));
    EXPECT_THAT(e.what(), HasSubstr(db_));
  }
  EXPECT_EQ(store.Get("d", {}), (Entries{{"kept", "old"}}));

  // The failed transaction is gone: the store goes on writing.
  store.Set("d", {{"kept", "newer"}, {"first", "1"}});
  EXPECT_EQ(store.Get("d", {}), (Entries{{"first", "1"}, {"kept", "newer"}}));
}

TEST_F(SettingsStoreTest, RefusesToOpenWhatIsNotItsDatabaseNamingTheFile) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make_path;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory",
       [](const std::string& dir) {
         ::mkdir((dir + "/a-dir").c_str(), 0700);
         return dir + "/a-dir";
       },
       "unable to open"},
      {"below a regular file",
       [](const std::string& dir) {
         WriteFile(dir + "/plain-file", "x");
         return dir + "/plain-file/settings.db";
       },
       "unable to open"},
      {"not a database",
       [](const std::string& dir) {
         WriteFile(dir + "/garbage.db", std::string(4096, 'g'));
         return dir + "/garbage.db";
       },
       "not a database"},
      {"a newer layout",
       [](const std::string& dir) {
         RunSql(dir + "/newer.db", "PRAGMA user_version = 7");
         return dir + "/newer.db";
       },
       "layout version 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make_path(dir_.path());
    try {
      SettingsStore store(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST_F(SettingsStoreTest, AClosedStoreRefusesCalls) {
  SettingsStore store(SettingsStore::kInMemory);
  store.Set("d", {{"k", "v"}});
  store.Close();
  store.Close();
  EXPECT_THROW(store.Get("d", {"k"}), StoreError);
  EXPECT_THROW(store.Set("d", {{"k", "v"}}), StoreError);
}

TEST_F(SettingsStoreTest, CallsFromManyThreadsAllLand) {
  SettingsStore store(db_);
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        store.Set("d", {{key, "v" + key}});
        if (!(store.Get("d", {key}) == Entries{{key, "v" + key}})) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(store.Get("d", {}).size(), static_cast<size_t>(kThreads * kWrites));
}

// ---------------------------------------------------------------------------

TEST(SettingsSchemaTest, AnswersWhatADomainDeclaresForAKey) {
  const SettingsSchema schema = SettingsSchema::Parse(R"({
    "default": {
      "display.resolution": {"sub_keys": ["width", "height"],
                             "values": [["1920", "1080"], ["1280", "720"]]},
      "theme": {"values": [["light"], ["dark"]]},
      "bare": {}
    },
    "audio": {"volume": {"sub_keys": ["level"]}}
  })",
                                                      "inline");
  const DeclaredValues* resolution = schema.Find("default", "display.resolution");
  ASSERT_NE(resolution, nullptr);
  EXPECT_EQ(resolution->sub_keys, (std::vector<std::string>{"width", "height"}));
  EXPECT_EQ(resolution->values,
            (std::vector<std::vector<std::string>>{{"1920", "1080"}, {"1280", "720"}}));
  const DeclaredValues* theme = schema.Find("default", "theme");
  ASSERT_NE(theme, nullptr);
  EXPECT_TRUE(theme->sub_keys.empty());
  EXPECT_EQ(theme->values.size(), 2u);
  const DeclaredValues* bare = schema.Find("default", "bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(bare->sub_keys.empty() && bare->values.empty());

  EXPECT_EQ(schema.Find("audio", "display.resolution"), nullptr);  // another domain's key
  EXPECT_EQ(schema.Find("default", "volume"), nullptr);
  EXPECT_EQ(schema.Find("default", "display"), nullptr);  // no prefix matching
  EXPECT_NE(schema.Find("audio", "volume"), nullptr);
  EXPECT_EQ(SettingsSchema().Find("default", "theme"), nullptr);
}

TEST(SettingsSchemaTest, RefusesMalformedDocumentsSayingWhere) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "not valid JSON"},
      {R"({"d": {)", "not valid JSON"},
      {R"({"d": 1e999})", "not valid JSON"},  // out of a double's range
      {R"([])", "expected an object of settings domains"},
      {R"({"d": []})", "/\"d\": expected an object of keys"},
      {R"({"d": {"k": 1}})", "/\"d\"/\"k\": expected an object"},
      {R"({"d": {"k": {"values": "light"}}})", "/values: expected an array of arrays"},
      {R"({"d": {"k": {"values": [1]}}})", "/values/0: expected an array of strings"},
      {R"({"d": {"k": {"values": [["a", 2]]}}})", "/values/0/1: expected a string"},
      {R"({"d": {"k": {"sub_keys": "w"}}})", "/sub_keys: expected an array of strings"},
      {R"({"d": {"k": {"sub_keys": ["w", "h"], "values": [["1", "2"], ["1"]]}}})",
       "/values/1: expected 2 values, one per sub-key, got 1"},
      {R"({"d": {"k": {"sub_keys": ["w"], "values": [["1", "2"]]}}})",
       "/values/0: expected 1 values, one per sub-key, got 2"},
      {R"({"d": {"k": {"value": []}}})", "unknown member \"value\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      SettingsSchema::Parse(c.text, "my-schema.json");
      ADD_FAILURE() << "accepted";
    } catch (const SchemaError& e) {
      EXPECT_THAT(e.what(), HasSubstr("my-schema.json"));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(SettingsSchemaTest, LoadNamesAFileItCannotRead) {
  ScopedTempDir dir("zeb-schema");
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.path() + "/missing.json", "No such file"},
      {dir.path(), "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      SettingsSchema::Load(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const SchemaError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.path));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(SettingsSchemaTest, TheShippedDemoSchemaLoads) {
  const SettingsSchema schema =
      SettingsSchema::Load(ZEB_SOURCE_DIR "/apps/settingsd/demo-schema.json");
  EXPECT_NE(schema.Find("default", "display.resolution"), nullptr);
}

// ---------------------------------------------------------------------------
// The daemon as a process.

#ifdef ZEB_SETTINGSD_PROGRAM

using Outcome = zeb_test::ChildOutcome;

// Bounds every wait on a child; far above what a healthy run takes.
constexpr std::chrono::seconds kChildTimeout{10};

class SettingsDaemonTest : public ::testing::Test {
 protected:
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
    const bool listening = zeb_test::WaitUntil(
        [&] { return Log().find("listening on") != std::string::npos || !daemon.Running(); },
        kChildTimeout);
    EXPECT_TRUE(listening && daemon.Running()) << "daemon did not start: " << Log();
    return daemon;
  }

  // Stops it with `signal_number`; the exit code, or -1.
  int Stop(ChildProcess& daemon, int signal_number) {
    daemon.Kill(signal_number);
    const std::optional<int> status = daemon.WaitFor(kChildTimeout);
    if (!status) {
      daemon.Kill(SIGKILL);
      return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  std::string Log() const { return ReadFileForTest(log_path_); }

  ScopedTempDir dir_{"zeb-daemon"};
  const std::string run_dir_ = dir_.path() + "/run";
  const std::string db_ = dir_.path() + "/settings.db";
  const std::string log_path_ = dir_.path() + "/daemon.err";
};

TEST_F(SettingsDaemonTest, StopsCleanlyOnSigintAndSigterm) {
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

TEST_F(SettingsDaemonTest, RefusesToStartNamingTheFileAndTheReason) {
  ::mkdir((dir_.path() + "/a-dir").c_str(), 0700);
  WriteFile(dir_.path() + "/garbage.db", std::string(4096, 'g'));
  WriteFile(dir_.path() + "/broken.json", R"({"default": {"k": {"values": [1]}}})");
  WriteFile(dir_.path() + "/truncated.json", R"({"default": )");
  const struct {
    std::vector<std::string> args;
    std::string file;
    const char* reason;
  } cases[] = {
      {{"--db", dir_.path() + "/a-dir"}, dir_.path() + "/a-dir", "unable to open"},
      {{"--db", dir_.path() + "/garbage.db"}, dir_.path() + "/garbage.db", "not a database"},
      {{"--db", dir_.path() + "/none/x.db"}, dir_.path() + "/none/x.db", "unable to open"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/missing.json"},
       dir_.path() + "/missing.json",
       "No such file"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/broken.json"},
       dir_.path() + "/broken.json",
       "expected an array of strings"},
      {{"--db", ":memory:", "--schema", dir_.path() + "/truncated.json"},
       dir_.path() + "/truncated.json",
       "not valid JSON"},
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
  ChildOptions second_options = DaemonOptions({"--db", ":memory:"});
  second_options.stderr_path = dir_.path() + "/second.err";
  const Outcome second = RunToEnd(second_options);
  EXPECT_EQ(second.exit_code, 1) << second.status;
  EXPECT_THAT(second.err, HasSubstr("zeb-settingsd: cannot listen on " + run_dir_ + "/ZEB.sock"));
  EXPECT_THAT(second.err, HasSubstr("already"));
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Stop(first, SIGTERM), 0) << Log();

  WriteFile(dir_.path() + "/not-a-dir", "");
  ChildOptions options = DaemonOptions({"--db", ":memory:"});
  options.env = {{"VORN_RUNTIME_DIR", dir_.path() + "/not-a-dir"}};
  const Outcome misplaced = RunToEnd(options);
  EXPECT_EQ(misplaced.exit_code, 1) << misplaced.status;
  EXPECT_THAT(misplaced.err, HasSubstr("cannot listen on " + dir_.path() + "/not-a-dir/ZEB.sock"));
}

TEST_F(SettingsDaemonTest, AnswersHelpVersionAndBadUsage) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = RunToEnd(DaemonOptions(c.args));
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.status << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(c.in_stdout));
    EXPECT_THAT(outcome.err, HasSubstr(c.in_stderr));
  }
}

// Without --db the database goes under $XDG_STATE_HOME (when absolute), else
// ~/.local/state, in a directory only the user may enter.
TEST_F(SettingsDaemonTest, PutsTheDefaultDatabaseInTheUsersStateDirectory) {
  const std::string state = dir_.path() + "/state";
  const std::string home = dir_.path() + "/home";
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
    ChildProcess daemon(options);
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] { return Log().find("listening on") != std::string::npos || !daemon.Running(); },
        kChildTimeout));
    EXPECT_THAT(Log(), HasSubstr("database " + c.db_dir + "/settings.db"));
    EXPECT_EQ(Stop(daemon, SIGTERM), 0) << Log();
    struct stat info {};
    ASSERT_EQ(::stat(c.db_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat((c.db_dir + "/settings.db").c_str(), &info), 0);
  }
}

// A client that keeps its connection open neither holds the daemon up nor
// makes it crash on the way out; the client's next call finds it gone.
TEST_F(SettingsDaemonTest, StopsCleanlyWhileAClientIsConnected) {
  ChildProcess daemon = Start({"--db", db_});
  ScopedEnv runtime_dir("VORN_RUNTIME_DIR", run_dir_);
  rix::ScopedRecorderForTesting reports;  // the lost call's report stays off stderr
  auto settings = brel::iface::zeb::IZebServer::Connect()->getSettingsServer("d");
  ASSERT_NE(settings, nullptr);
  settings->setSetting({brel::iface::zeb::SettingItem("k", "v")});
  ASSERT_EQ(settings->getSetting({"k"}).size(), 1u);

  EXPECT_EQ(Stop(daemon, SIGTERM), 0) << Log();
  EXPECT_THAT(Log(), HasSubstr("stopped on SIGTERM"));
  EXPECT_TRUE(settings->getSetting({"k"}).empty());
  EXPECT_FALSE(reports.Fatals().empty());
}

// Many clients at once, each on its own connection (so on its own daemon
// thread), all writing to the same domain object.
TEST_F(SettingsDaemonTest, ServesManyClientsAtOnce) {
  ChildProcess daemon = Start({"--db", db_});
  {
    ScopedEnv runtime_dir("VORN_RUNTIME_DIR", run_dir_);
    constexpr int kClients = 4;
    constexpr int kWrites = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        try {
          auto settings = brel::iface::zeb::IZebServer::Connect()->getSettingsServer("shared");
          for (int i = 0; i < kWrites; ++i) {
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
    EXPECT_EQ(settings->getSetting({}).size(), static_cast<size_t>(kClients * kWrites));
  }
  EXPECT_EQ(Stop(daemon, SIGTERM), 0) << Log();
}

#endif  // ZEB_SETTINGSD_PROGRAM

}  // namespace
}  // namespace zeb::settingsd
