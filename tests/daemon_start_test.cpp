// zeb-settingsd started on a database in each state it may find one in: it
// serves a healthy database, and refuses every other with exit status 1 and a
// message that names the file and says what is wrong, leaving the database's
// files byte for byte as they were (its -wal and -shm included) and no file it
// made (a lock file, a new database, the directories of the default place).
//
// Root ignores file modes, so the rows about files the daemon may not write
// run it without the capabilities that override them (CAP_DAC_OVERRIDE and
// friends, dropped from its bounding set before exec), where they bind root
// as they bind any user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_support.h"
#include "settings_store.h"
#include "support/process.h"

#ifdef ZEB_SETTINGSD_PROGRAM

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zeb::settingsd::SettingsStore;
using zeb::settingsd::StoredSetting;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::DamagePage;
using zeb_test::ModeOf;
using zeb_test::QueryOne;
using zeb_test::ReadFileForTest;
using zeb_test::RunSql;
using zeb_test::ScopedTempDir;
using zeb_test::WriteFile;

// Bounds every wait on a child; far above what a healthy run takes.
constexpr std::chrono::seconds kChildTimeout{10};

// Settings in a test database: enough pages that one of them can be damaged
// while the others still read.
constexpr int kSettings = 300;
// What a crash image holds beyond them in its WAL.
constexpr int kSettingsInWal = 50;

// In the child before exec: from here on file modes bind it, root or not.
int DropFileOverrides() {
  if (::geteuid() != 0) return 0;
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return errno;
  }
  return 0;
}

void MakeDatabase(const std::string& path) {
  SettingsStore store(path);
  store.Set("d", kSettings, [](size_t i) {
    return StoredSetting{"k" + std::to_string(1000 + i), std::string(200, 'v')};
  });
}

// A database as a daemon killed in mid-run leaves it: writes committed to the
// WAL but not yet checkpointed into the file, the -shm index beside them. The
// files of a live connection are copied, as the kill would have left them.
void MakeCrashImage(const std::string& path) {
  const std::string live = path + ".live";
  MakeDatabase(live);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "PRAGMA wal_autocheckpoint = 0;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(kSettingsInWal) +
      ") INSERT INTO settings (domain, key, value) SELECT CAST('d' AS BLOB), CAST('z' || i AS BLOB), zeroblob(200) "
      "FROM n;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(live + suffix, path + suffix);
  sqlite3_close(db);
  fs::remove(live);
  ASSERT_GT(fs::file_size(path + "-wal"), 0u);
}

// A database another program left in the middle of a transaction in
// rollback-journal mode: pages of the transaction already in the file (the
// cache spilled), the original pages in the hot journal beside it.
void MakeHotJournalImage(const std::string& path) {
  const std::string live = path + ".live";
  MakeDatabase(live);
  RunSql(live, "PRAGMA journal_mode = DELETE");
  const std::string before = ReadFileForTest(live);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA cache_size = 1; BEGIN; "
                         "UPDATE settings SET value = zeroblob(3000);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* suffix : {"", "-journal"}) fs::copy_file(live + suffix, path + suffix);
  sqlite3_close(db);
  ASSERT_NE(ReadFileForTest(path), before) << "the transaction never reached the file";
}

// As a checkpoint killed after its first page leaves the file: checkpoints
// copy pages in order, so page 1 (with the new page count) is already the
// WAL's, the pages after it are not. Only the WAL makes it whole again.
void CheckpointFirstPageOnly(const std::string& path) {
  constexpr size_t kWalHeader = 32;
  constexpr size_t kFrameHeader = 24;
  const std::string wal = ReadFileForTest(path + "-wal");
  std::string first_page;
  for (size_t at = kWalHeader; at + kFrameHeader + zeb_test::kDatabasePageSize <= wal.size();
       at += kFrameHeader + zeb_test::kDatabasePageSize) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(wal[at + i]); };
    const uint32_t page = uint32_t{byte(0)} << 24 | uint32_t{byte(1)} << 16 |
                          uint32_t{byte(2)} << 8 | uint32_t{byte(3)};
    if (page == 1) first_page = wal.substr(at + kFrameHeader, zeb_test::kDatabasePageSize);
  }
  ASSERT_EQ(first_page.size(), zeb_test::kDatabasePageSize) << "no first page in the WAL";
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.write(first_page.data(), static_cast<std::streamsize>(first_page.size()));
}

// Every file and directory below `root` with its content ("<dir>" for a
// directory).
using Files = std::map<std::string, std::string>;

Files FilesIn(const std::string& root) {
  Files files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_directory() ? "<dir>" : ReadFileForTest(entry.path().string());
  }
  return files;
}

// "" when both are the same, else which files differ and how.
std::string Differences(const Files& before, const Files& after) {
  std::string out;
  for (const auto& [name, content] : before) {
    const auto it = after.find(name);
    if (it == after.end()) {
      out += name + " disappeared; ";
    } else if (it->second != content) {
      out += name + " changed; ";
    }
  }
  for (const auto& entry : after) {
    if (before.count(entry.first) == 0) out += entry.first + " appeared; ";
  }
  return out;
}

class DaemonStartTest : public ::testing::Test {
 public:  // the cases' lambdas reach it through a reference
  // A database state: where it is (empty: the default place, which `env`
  // then sets), and what the daemon must say about it (nothing: it serves the
  // database, which then holds `settings` settings).
  struct State {
    std::string db;
    std::vector<std::string> says;
    int settings = kSettings;
    std::vector<std::string> args{};  // beyond --db
    std::vector<std::pair<std::string, std::string>> env{};
  };
  struct Case {
    const char* name;
    // Makes the state in `dir`, the case's own directory.
    std::function<State(DaemonStartTest&, const std::string& dir)> make;
  };

  void TearDown() override {
    StopHolder();
    // Let the temporary directory's removal in, whoever runs the test.
    for (const std::string& dir : locked_dirs_) ::chmod(dir.c_str(), 0700);
  }

  ChildOptions DaemonOptions(const std::string& db, const std::string& log) const {
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM};
    if (!db.empty()) options.argv.insert(options.argv.end(), {"--db", db});
    options.env = {{"VORN_RUNTIME_DIR", dir_.path() + "/run"}};
    options.stdout_path = log + ".out";
    options.stderr_path = log;
    return options;
  }

  // A daemon serving `db` for the rest of the case; its pid.
  pid_t StartHolder(const std::string& db) {
    const std::string log = dir_.path() + "/holder.log";
    holder_.emplace(DaemonOptions(db, log));
    EXPECT_TRUE(zeb_test::WaitUntil(
        [&] { return ReadFileForTest(log).find("listening on") != std::string::npos; },
        kChildTimeout))
        << ReadFileForTest(log);
    return holder_->pid();
  }

  void StopHolder() {
    if (!holder_) return;
    holder_->Kill(SIGTERM);
    holder_->WaitFor(kChildTimeout);
    holder_.reset();
  }

  // Makes `dir` read-only for the daemon (restored at the end).
  void LockDirectory(const std::string& dir) {
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    locked_dirs_.push_back(dir);
  }

  // Whether file modes bind a daemon started with DropFileOverrides here.
  bool FileModesBindTheDaemon() {
    const std::string probe = dir_.path() + "/probe";
    WriteFile(probe, "x");
    ::chmod(probe.c_str(), 0400);
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", "echo y >> \"$0\"", probe};
    options.stderr_path = dir_.path() + "/probe.err";
    options.before_exec = DropFileOverrides;
    try {
      const zeb_test::ChildOutcome outcome = zeb_test::RunChildToEnd(options, kChildTimeout);
      return outcome.exit_code != 0 && ReadFileForTest(probe) == "x";
    } catch (const std::exception&) {
      return false;  // the capabilities could not be dropped
    }
  }

  void Check(const Case& c, bool bound_by_file_modes) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.path() + "/case-" + std::to_string(++cases_run_);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const State state = c.make(*this, dir);
    const Files before = FilesIn(dir);
    const std::string log = dir + ".log";
    ChildOptions options = DaemonOptions(state.db, log);
    options.argv.insert(options.argv.end(), state.args.begin(), state.args.end());
    options.env.insert(options.env.end(), state.env.begin(), state.env.end());
    if (bound_by_file_modes) options.before_exec = DropFileOverrides;
    ChildProcess daemon(options);

    if (state.says.empty()) {
      ASSERT_TRUE(zeb_test::WaitUntil(
          [&] {
            return ReadFileForTest(log).find("listening on") != std::string::npos ||
                   !daemon.Running();
          },
          kChildTimeout));
      EXPECT_TRUE(daemon.Running()) << ReadFileForTest(log);
      daemon.Kill(SIGTERM);
      const std::optional<int> status = daemon.WaitFor(kChildTimeout);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0") << ReadFileForTest(log);
      // Every setting of a test database has a 200-byte value.
      EXPECT_EQ(QueryOne(state.db, "SELECT count(*) FROM settings WHERE length(value) = 200"),
                std::to_string(state.settings));
    } else {
      const std::optional<int> status = daemon.WaitFor(kChildTimeout);
      ASSERT_TRUE(status.has_value()) << "the daemon did not stop: " << ReadFileForTest(log);
      const std::string said = ReadFileForTest(log);
      EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 1") << said;
      EXPECT_THAT(said, HasSubstr("zeb-settingsd: "));
      for (const std::string& part : state.says) EXPECT_THAT(said, HasSubstr(part));
      EXPECT_THAT(said, Not(HasSubstr("listening on")));
      EXPECT_EQ(Differences(before, FilesIn(dir)), "");
    }
    StopHolder();
  }

  ScopedTempDir dir_{"zeb-start"};
  std::optional<ChildProcess> holder_;
  std::vector<std::string> locked_dirs_;
  int cases_run_ = 0;
};

std::vector<std::string> Damaged(const std::string& db, const std::string& detail) {
  return {"database " + db + " is damaged (SQLite: " + detail,
          "zeb-settingsd has left it as it is: move it aside or restore a backup"};
}

TEST_F(DaemonStartTest, ServesAHealthyDatabaseAndLeavesEveryOtherAsItIs) {
  const Case cases[] = {
      {"healthy",
       [](DaemonStartTest&, const std::string& dir) {
         MakeDatabase(dir + "/settings.db");
         return State{dir + "/settings.db", {}};
       }},
      {"healthy, with committed writes still in its WAL after a crash",
       [](DaemonStartTest&, const std::string& dir) {
         MakeCrashImage(dir + "/settings.db");
         return State{dir + "/settings.db", {}, kSettings + kSettingsInWal};
       }},
      {"healthy, with a transaction of another program to roll back",
       [](DaemonStartTest&, const std::string& dir) {
         MakeHotJournalImage(dir + "/settings.db");
         return State{dir + "/settings.db", {}};
       }},
      {"healthy, with a checkpoint cut short by a crash",
       [](DaemonStartTest&, const std::string& dir) {
         MakeCrashImage(dir + "/settings.db");
         CheckpointFirstPageOnly(dir + "/settings.db");
         return State{dir + "/settings.db", {}, kSettings + kSettingsInWal};
       }},
      {"a damaged page",
       [](DaemonStartTest&, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeDatabase(db);
         DamagePage(db, 5);
         return State{db, Damaged(db, "")};
       }},
      {"a damaged page, with committed writes in its WAL and its -shm",
       [](DaemonStartTest&, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeCrashImage(db);
         DamagePage(db, 5);
         return State{db, Damaged(db, "")};
       }},
      {"a damaged page, with committed writes in its WAL but no -shm",
       [](DaemonStartTest&, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeCrashImage(db);
         fs::remove(db + "-shm");
         DamagePage(db, 5);
         return State{db, Damaged(db, "")};
       }},
      {"truncated",
       [](DaemonStartTest&, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeDatabase(db);
         fs::resize_file(db, fs::file_size(db) / 2);
         return State{db, Damaged(db, "database disk image is malformed")};
       }},
      {"not a database",
       [](DaemonStartTest&, const std::string& dir) {
         WriteFile(dir + "/settings.db", std::string(4096, 'g'));
         return State{dir + "/settings.db",
                      {"cannot use database " + dir + "/settings.db: file is not a database"}};
       }},
      {"a newer layout",
       [](DaemonStartTest&, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeDatabase(db);
         RunSql(db, "PRAGMA user_version = 7");
         return State{db,
                      {"database " + db +
                       ": layout version 7 was written by a newer zeb-settingsd (this one "
                       "knows up to 2)"}};
       }},
      {"a missing directory",
       [](DaemonStartTest&, const std::string& dir) {
         return State{dir + "/missing/settings.db",
                      {"cannot open database " + dir + "/missing/settings.db: directory " + dir +
                       "/missing does not exist"}};
       }},
      {"already served by another daemon",
       [](DaemonStartTest& t, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeDatabase(db);
         const pid_t holder = t.StartHolder(db);
         return State{db,
                      {"database " + db + " is in use by another zeb-settingsd (pid " +
                       std::to_string(holder) + ", lock file " + db + ".lock)"}};
       }},
      {"a symbolic link to a file that does not exist",
       [](DaemonStartTest&, const std::string& dir) {
         fs::create_symlink(dir + "/missing.db", dir + "/settings.db");
         return State{dir + "/settings.db",
                      {"cannot open database " + dir +
                       "/settings.db: it is a symbolic link to a file that does not exist"}};
       }},
      // Refused after the start has made a new database and migrated it.
      {"a new database, and another daemon serving the socket",
       [](DaemonStartTest& t, const std::string& dir) {
         t.StartHolder(t.dir_.path() + "/socket-holder.db");
         return State{dir + "/settings.db",
                      {"cannot listen on " + t.dir_.path() + "/run/ZEB.sock",
                       "another server is already listening there"}};
       }},
      {"the default place, made for the start, and a schema that does not load",
       [](DaemonStartTest&, const std::string& dir) {
         State state{"", {"schema " + dir + "/missing.json: cannot read"}};
         state.args = {"--schema", dir + "/missing.json"};
         state.env = {{"XDG_STATE_HOME", dir + "/state"}};
         return state;
       }},
  };
  for (const Case& c : cases) Check(c, false);
}

TEST_F(DaemonStartTest, RefusesADatabaseItMayNotWriteSayingWhy) {
  if (!FileModesBindTheDaemon()) {
    GTEST_SKIP() << "file modes cannot be made to bind the daemon here (running as root "
                    "without the right to drop CAP_DAC_OVERRIDE from a child)";
  }
  const Case cases[] = {
      {"a read-only file",
       [](DaemonStartTest&, const std::string& dir) {
         const std::string db = dir + "/settings.db";
         MakeDatabase(db);
         ::chmod(db.c_str(), 0400);
         return State{db,
                      {"database " + db +
                       " is read-only (Permission denied); zeb-settingsd "
                       "does not serve a database it cannot write"}};
       }},
      {"a new database in a read-only directory",
       [](DaemonStartTest& t, const std::string& dir) {
         ::mkdir((dir + "/ro").c_str(), 0700);
         t.LockDirectory(dir + "/ro");
         return State{dir + "/ro/settings.db",
                      {"cannot open database " + dir + "/ro/settings.db: directory " + dir +
                       "/ro is not writable (Permission denied)"}};
       }},
      {"a database in a read-only directory",
       [](DaemonStartTest& t, const std::string& dir) {
         ::mkdir((dir + "/ro").c_str(), 0700);
         MakeDatabase(dir + "/ro/settings.db");
         t.LockDirectory(dir + "/ro");
         return State{dir + "/ro/settings.db",
                      {"directory " + dir + "/ro is not writable (Permission denied)"}};
       }},
  };
  for (const Case& c : cases) Check(c, true);
}

// The lock keeps daemons apart, not readers: an sqlite3 shell reads the
// database beside the daemon. It dies with its holder, so a daemon killed
// without a chance to clean up does not keep its successor out.
TEST_F(DaemonStartTest, OneDaemonPerDatabaseButReadersWelcomeAndCrashesForgiven) {
  const std::string db = dir_.path() + "/settings.db";
  MakeDatabase(db);
  const pid_t first = StartHolder(db);
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM settings", SQLITE_OPEN_READONLY),
            std::to_string(kSettings));
  EXPECT_EQ(ModeOf(db + ".lock"), 0600);
  EXPECT_EQ(ReadFileForTest(db + ".lock"), std::to_string(first) + "\n");

  // Another name for the same file finds the same lock.
  fs::create_symlink(db, dir_.path() + "/alias.db");
  const std::string log = dir_.path() + "/second.log";
  const zeb_test::ChildOutcome second =
      zeb_test::RunChildToEnd(DaemonOptions(dir_.path() + "/alias.db", log), kChildTimeout);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_THAT(second.err, HasSubstr("in use by another zeb-settingsd (pid " +
                                    std::to_string(first) + ", lock file " + db + ".lock)"));

  holder_->Kill(SIGKILL);
  holder_->Wait();
  holder_.reset();
  StartHolder(db);
  EXPECT_TRUE(holder_->Running());
}

}  // namespace

#endif  // ZEB_SETTINGSD_PROGRAM
