// The settings daemon: its SQLite store and schema reader directly, and the
// daemon process as a user runs it (start, stop, refusals at start).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "rix/rix_testing.h"
#include "settings_schema.h"
#include "settings_service.h"
#include "settings_store.h"
#include "support/process.h"
#include "support/stub_counts.h"
#include "vorn/testing.h"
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
using zeb_test::DamagePage;
using zeb_test::ModeOf;
using zeb_test::QueryOne;
using zeb_test::ReadFileForTest;
using zeb_test::RunSql;
using zeb_test::ScopedEnv;
using zeb_test::ScopedTempDir;
using zeb_test::WriteFile;

using Entries = std::vector<StoredSetting>;

std::string Bytes(const char* data, size_t size) { return std::string(data, size); }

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

// The bound is the reply's exact size: an answer that fits is given, one byte
// more is refused here rather than by the transport, which could only fail
// the call without saying why.
TEST_F(SettingsStoreTest, RefusesAnAnswerPastItsBoundInsteadOfGrowingWithoutLimit) {
  SettingsStore store(db_);
  const std::string big(1000, 'v');
  store.Set("d", {{"k", big}, {"l", "1"}});
  const auto reply_size = [](const std::vector<StoredSetting>& settings) {
    std::vector<brel::iface::zeb::SettingItem> items;
    for (const StoredSetting& s : settings) items.emplace_back(s.key, s.value);
    return static_cast<size_t>(brel::iface::zeb::SettingItemsMarshaller::SizeOf(items));
  };
  // A few bytes of request may name one large value any number of times.
  const auto bound = [](size_t limit) {
    const brel::iface::zebx::AnswerSize size = brel::iface::zebx::GetSettingAnswerSize();
    return AnswerBudget{limit, size.fixed, size.per_element};
  };
  const size_t twice = reply_size({{"k", big}, {"k", big}});
  EXPECT_EQ(store.Get("d", {"k", "k"}, bound(twice)).size(), 2u);
  try {
    store.Get("d", {"k", "k"}, bound(twice - 1));
    ADD_FAILURE() << "an answer one byte past its bound was given";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the answer exceeds the " + std::to_string(twice - 1) +
                                    "-byte frame limit"));
  }
  EXPECT_THROW(store.Get("d", {"k", "k", "k"}, bound(twice)), StoreError);
  // The whole domain counts too.
  const size_t all = reply_size(store.Get("d", {}));
  EXPECT_EQ(store.Get("d", {}, bound(all)).size(), 2u);
  EXPECT_THROW(store.Get("d", {}, bound(all - 1)), StoreError);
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
  EXPECT_EQ(store.revision(), 1);  // a refused write commits no revision

  // The failed transaction is gone: the store goes on writing.
  EXPECT_EQ(store.Set("d", {{"kept", "newer"}, {"first", "1"}}), 2);
  EXPECT_EQ(store.Get("d", {}), (Entries{{"first", "1"}, {"kept", "newer"}}));
}

// A database of the layout before revisions: its settings stay, at revision
// 0, and commits count from there on; a migration that fails changes nothing.
TEST_F(SettingsStoreTest, MigratesTheLayoutBeforeRevisionsInOneTransaction) {
  const std::string old_layout =
      "CREATE TABLE settings (domain BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
      " PRIMARY KEY (domain, key)) WITHOUT ROWID;"
      "INSERT INTO settings VALUES (CAST('d' AS BLOB), CAST('k' AS BLOB), CAST('v' AS BLOB));"
      "PRAGMA user_version = 1;";
  RunSql(db_, old_layout);
  uint64_t history = 0;
  {
    SettingsStore store(db_);
    EXPECT_EQ(store.revision(), 0);
    history = store.history_id();
    EXPECT_NE(history, 0u);
    int64_t at = -1;
    const Entries got = store.Get("d", {}, AnswerBudget(), &at);
    EXPECT_EQ(got, (Entries{{"k", "v"}}));
    EXPECT_EQ(got.at(0).revision, 0);
    EXPECT_EQ(at, 0);
    EXPECT_EQ(store.Set("d", {{"k2", "v2"}}), 1);
  }
  EXPECT_EQ(QueryOne(db_, "PRAGMA user_version"), "2");
  SettingsStore reopened(db_);
  EXPECT_EQ(reopened.revision(), 1);
  EXPECT_EQ(reopened.history_id(), history);
  const KeptHistory kept = reopened.LoadHistory();
  EXPECT_EQ(kept.floor, 0);
  ASSERT_EQ(kept.changes.size(), 1u);
  EXPECT_EQ(kept.changes[0].key, "k2");
  EXPECT_EQ(kept.changes[0].revision, 1);
  reopened.Close();

  // A table in the way of the migration: it fails whole.
  const std::string blocked = dir_.path() + "/blocked.db";
  RunSql(blocked, old_layout + "CREATE TABLE changes (x);");
  EXPECT_THROW(SettingsStore{blocked}, StoreError);
  EXPECT_EQ(QueryOne(blocked, "PRAGMA user_version"), "1");
  EXPECT_EQ(QueryOne(blocked, "SELECT count(*) FROM pragma_table_info('settings')"), "3");
  EXPECT_EQ(QueryOne(blocked, "SELECT count(*) FROM sqlite_master WHERE name = 'state'"), "0");
}

// The kept history is bounded by changes and by bytes: whole old commits go,
// the newest stays, and its floor says where it begins.
TEST_F(SettingsStoreTest, KeepsABoundedHistoryOfWholeCommits) {
  const struct {
    const char* name;
    size_t commits;
    size_t per_commit;
    size_t value_bytes;
  } cases[] = {
      {"many changes", 25, 1000, 1},
      {"many bytes", 70, 1, size_t{1} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsStore store(SettingsStore::kInMemory);
    std::vector<std::pair<int64_t, std::vector<StoredChange>>> heard;
    store.SetCommitListener([&](int64_t floor, std::vector<StoredChange> changes) {
      heard.emplace_back(floor, std::move(changes));
    });
    for (size_t i = 0; i < c.commits; ++i) {
      store.Set("d", c.per_commit, [&](size_t j) {
        return StoredSetting{"k" + std::to_string(j), std::string(c.value_bytes, 'v')};
      });
    }
    const KeptHistory kept = store.LoadHistory();
    EXPECT_EQ(kept.revision, static_cast<int64_t>(c.commits));
    EXPECT_GT(kept.floor, 0);
    ASSERT_FALSE(kept.changes.empty());
    uint64_t bytes = 0;
    for (const StoredChange& change : kept.changes) bytes += change.key.size() + change.value.size();
    EXPECT_LE(kept.changes.size(), 2 * kKeptChanges);
    EXPECT_LE(bytes, 2 * kKeptChangeBytes);
    // Whole commits, from right after the floor to the newest.
    EXPECT_EQ(kept.changes.front().revision, kept.floor + 1);
    EXPECT_EQ(kept.changes.size(), (kept.revision - kept.floor) * c.per_commit);
    // The listener heard every commit in order, with the floor as it moved.
    ASSERT_EQ(heard.size(), c.commits);
    for (size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].second.front().revision, static_cast<int64_t>(i + 1));
    }
    EXPECT_EQ(heard.back().first, kept.floor);
  }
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
       "is not a regular file"},
      {"below a regular file",
       [](const std::string& dir) {
         WriteFile(dir + "/plain-file", "x");
         return dir + "/plain-file/settings.db";
       },
       "plain-file is not a directory"},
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

// On a file, reads go to a pool of read connections beside the writer; in
// memory, one connection serves everything. Both must see every write that
// returned, from any thread.
TEST_F(SettingsStoreTest, CallsFromManyThreadsAllLand) {
  for (const std::string& path : {db_, std::string(SettingsStore::kInMemory)}) {
    SCOPED_TRACE(path);
    StoreLimits limits;
    limits.read_connections = 2;  // fewer than the threads: some wait for one
    SettingsStore store(path, limits);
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
}

// Runs `hold` on another thread and `call` on this one while `hold` is inside
// the pause it is handed (which returns once `call` is done), so that `call`
// meets the store busy for as long as it cares to wait, however slow the
// machine.
void WhileHeld(const std::function<void(const std::function<void()>& pause)>& hold,
               const std::function<void()>& call) {
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    bool paused = false;
    try {
      hold([&] {
        paused = true;
        held.set_value();
        released.wait();
      });
    } catch (const StoreError&) {
      // The holder outlives its own limit too; only `call` is under test.
    }
    if (!paused) held.set_value();
  });
  held.get_future().wait();
  struct Join {
    std::promise<void>& release;
    std::thread& holder;
    ~Join() {
      release.set_value();
      holder.join();
    }
  } join{release, holder};
  call();
}

// A call over a limit fails with a sentence that names the limit (it becomes
// the client's reason), writes nothing, and leaves the store serving.
TEST_F(SettingsStoreTest, RefusesCallsOverItsLimitsSayingWhich) {
  static constexpr std::chrono::milliseconds kLimit{200};
  StoreLimits small;
  small.max_keys = 3;
  small.max_entries = 3;
  small.call_time = kLimit;
  small.read_connections = 1;
  const auto past_the_limit = [] { std::this_thread::sleep_for(kLimit * 2); };
  const struct {
    const char* name;
    std::function<void(SettingsStore&)> call;
    const char* reason;
  } cases[] = {
      {"too many keys",
       [](SettingsStore& s) {
         s.Get("d", {"a", "b", "c", "d"});
       },
       "asked for 4 keys in one call; at most 3 are answered at a time"},
      {"too many settings",
       [](SettingsStore& s) {
         s.Set("d", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
       },
       "asked to write 4 settings in one call; at most 3 are written at a time"},
      {"a read that runs past the time limit",
       [&](SettingsStore& s) {
         s.SetReadHookForTesting([&](const std::string&) { past_the_limit(); });
         s.Get("d", {"kept", "kept"});
       },
       "took longer than 200 ms, the most one call may hold the settings store"},
      {"a write that runs past the time limit",
       [&](SettingsStore& s) {
         s.Set("d", 2, [&](size_t i) {
           if (i == 1) past_the_limit();
           return StoredSetting{"new" + std::to_string(i), "x"};
         });
       },
       "took longer than 200 ms, the most one call may hold the settings store"},
      {"a write kept waiting by another write",
       [&](SettingsStore& s) {
         WhileHeld(
             [&](const std::function<void()>& pause) {
               s.Set("d", 1, [&](size_t) {
                 pause();
                 return StoredSetting{"other", "x"};
               });
             },
             [&] {
               s.Set("d", {{"new", "x"}});
             });
       },
       "cannot write the settings: other calls kept the settings store busy for 200 ms"},
      {"a read kept waiting for a read connection",
       [&](SettingsStore& s) {
         std::function<void()> pause_reader;
         s.SetReadHookForTesting([&](const std::string&) { pause_reader(); });
         WhileHeld(
             [&](const std::function<void()>& pause) {
               pause_reader = pause;
               s.Get("d", {"kept", "kept"});
             },
             [&] { s.Get("d", {"kept"}); });
       },
       "cannot read the settings: other calls kept the settings store busy for 200 ms"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsStore store(dir_.path() + "/limits-" + std::to_string(round++) + ".db", small);
    store.Set("d", {{"kept", "old"}});
    try {
      c.call(store);
      ADD_FAILURE() << "the call went through";
    } catch (const StoreError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
    store.SetReadHookForTesting(nullptr);
    EXPECT_EQ(store.Get("d", {}), (Entries{{"kept", "old"}}));
  }

  // The documented limits, at their edge.
  SettingsStore store(db_);
  std::vector<std::string> keys(kMaxKeysPerCall, "k");
  EXPECT_NO_THROW(store.Get("d", keys));
  keys.push_back("k");
  EXPECT_THROW(store.Get("d", keys), StoreError);
  EXPECT_THROW(store.Set("d", kMaxEntriesPerCall + 1,
                         [](size_t i) {
                           return StoredSetting{std::to_string(i), ""};
                         }),
               StoreError);
}

// One long statement (no row to look at the clock between) is stopped by
// SQLite's progress handler, and says it was the time limit.
TEST(SqliteConnectionTest, AStatementPastItsDeadlineIsStoppedNamingTheLimit) {
  SqliteConnection db("scratch", ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.SetDeadline(SqliteConnection::Clock::now(), std::chrono::milliseconds(1500));
  try {
    db.Rows(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT count(*) FROM n");
    FAIL() << "an endless statement ended";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("database scratch: cannot run"));
    EXPECT_THAT(e.what(), HasSubstr("it took longer than 1500 ms"));
  }
  db.ClearDeadline();
  EXPECT_EQ(db.Rows("SELECT 42"), std::vector<std::string>{"42"});
}

TEST_F(SettingsStoreTest, CreatesItsFilesPrivateWhateverTheUmask) {
  struct Umask {
    mode_t saved = ::umask(0);
    ~Umask() { ::umask(saved); }
  } open_umask;
  SettingsStore store(db_);
  store.Set("d", {{"k", "v"}});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(ModeOf(db_ + suffix), 0600) << suffix;
  }
}

// ---------------------------------------------------------------------------
// The service over the store, as clients reach it.

class SettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { brel::shelf::vorn::SetTransportForTesting(kSocket); }
  void TearDown() override {
    brel::shelf::vorn::SetTransportForTesting(kAuto);
    stub_counts_.ExpectBack();
  }

  zeb_test::StubCounts stub_counts_;

  static constexpr auto kSocket = brel::shelf::vorn::TransportKind::kSocket;
  static constexpr auto kAuto = brel::shelf::vorn::TransportKind::kAuto;

  ScopedTempDir dir_{"zeb-service"};
  ScopedEnv runtime_dir_{"VORN_RUNTIME_DIR", dir_.path() + "/run"};
  rix::ScopedRecorderForTesting reports_;
  const std::shared_ptr<SettingsStore> store_ =
      std::make_shared<SettingsStore>(dir_.path() + "/settings.db");
  const std::shared_ptr<SettingsServer> server_ =
      std::make_shared<SettingsServer>(store_, std::make_shared<SettingsSchema>());
};

// A read held up inside the store (standing in for a long one) keeps neither
// reads nor writes of other clients waiting, and answers from the snapshot it
// started with, although they changed its keys meanwhile.
TEST_F(SettingsServiceTest, ALongReadHoldsUpNoOtherClient) {
  // Far above what the short calls take; reached only if they wait for the long one.
  constexpr std::chrono::seconds kGenerous{30};
  using brel::iface::zeb::IZebServer;
  using brel::iface::zeb::SettingItem;
  using Items = std::vector<SettingItem>;
  store_->Set("slow", {{"a", "old"}, {"b", "old"}});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  store_->SetReadHookForTesting([&](const std::string& domain) {
    if (domain != "slow" || !armed.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  server_->Publish();
  struct Withdraw {
    SettingsServer& server;
    ~Withdraw() { server.Withdraw(); }
  } withdraw{*server_};
  struct Release {
    std::promise<void>& release;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Release() { Now(); }
  } release_guard{release};

  auto long_read = std::async(std::launch::async, [] {
    return IZebServer::Connect()->getSettingsServer("slow")->getSetting({"a", "b"});
  });
  ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);

  auto short_calls = std::async(std::launch::async, [] {
    auto slow = IZebServer::Connect()->getSettingsServer("slow");
    slow->setSetting({SettingItem("a", "new"), SettingItem("b", "new")});
    auto other = IZebServer::Connect()->getSettingsServer("other");
    other->setSetting({SettingItem("k", "v")});
    Items answers = slow->getSetting({"a", "b"});
    for (const SettingItem& item : other->getSetting({})) answers.push_back(item);
    return answers;
  });
  ASSERT_EQ(short_calls.wait_for(kGenerous), std::future_status::ready)
      << "calls of other clients waited for the long read";
  EXPECT_EQ(short_calls.get(),
            (Items{SettingItem("a", "new"), SettingItem("b", "new"), SettingItem("k", "v")}));

  release_guard.Now();
  EXPECT_EQ(long_read.get(), (Items{SettingItem("a", "old"), SettingItem("b", "old")}));
  EXPECT_TRUE(reports_.Fatals().empty());
}

// A domain lives while a client holds it: once released it is gone, and its
// entry with it; asked for again, it is made anew and serves what was stored.
TEST_F(SettingsServiceTest, ADomainGoesWithItsLastClientAndComesBackWithItsSettings) {
  using brel::iface::zeb::IZebServer;
  using Items = std::vector<brel::iface::zeb::SettingItem>;
  server_->Publish();
  struct Withdraw {
    SettingsServer& server;
    ~Withdraw() { server.Withdraw(); }
  } withdraw{*server_};
  auto root = IZebServer::Connect();
  auto domain = root->getSettingsServer("d");
  ASSERT_TRUE(domain);
  domain->setSetting({{"k", "v"}});
  EXPECT_EQ(root->getSettingsServer("d"), domain);
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u);

  // The release call is answered once the stub, and with it the domain, is gone.
  domain.reset();
  EXPECT_EQ(server_->LiveDomainsForTesting(), 0u);

  auto again = root->getSettingsServer("d");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getSetting({}), (Items{{"k", "v"}}));
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u);
  EXPECT_TRUE(reports_.Fatals().empty());
}

// Many threads asking for one name while others let go of it: whoever holds
// the domain at the same moment holds the same object, and once nobody does,
// nothing of it is left in the server.
TEST_F(SettingsServiceTest, ConcurrentAsksForOneNameShareTheLiveObject) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::multiset<const void*> held;  // guarded by mutex: the objects threads hold now
  std::atomic<int> mismatches{0};
  auto anchor = server_->getSettingsServer("anchored");  // alive throughout
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (server_->getSettingsServer("anchored") != anchor) ++mismatches;
        auto domain = server_->getSettingsServer("churn");
        {
          std::lock_guard<std::mutex> lock(mutex);
          for (const void* other : held) mismatches += other != domain.get();
          held.insert(domain.get());
        }
        std::lock_guard<std::mutex> lock(mutex);
        held.erase(held.find(domain.get()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u) << "only the anchored domain is alive";
  std::weak_ptr<brel::iface::zeb::ISettings> gone = server_->getSettingsServer("churn");
  EXPECT_TRUE(gone.expired());
  anchor.reset();
  EXPECT_EQ(server_->LiveDomainsForTesting(), 0u);
}

// Clients on connections of their own ask for one name at the same moment:
// the domain they get is one object, which lives while any of them holds it
// and goes with the last.
TEST_F(SettingsServiceTest, ClientsAskingForOneNameAtOnceShareOneDomain) {
  using brel::iface::zeb::IZebServer;
  using Items = std::vector<brel::iface::zeb::SettingItem>;
  constexpr int kClients = 8;
  server_->Publish();
  struct Withdraw {
    SettingsServer& server;
    ~Withdraw() { server.Withdraw(); }
  } withdraw{*server_};
  std::vector<std::shared_ptr<IZebServer>> roots(kClients);
  for (auto& root : roots) {
    root = IZebServer::Connect();
    ASSERT_TRUE(root);
  }
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::shared_ptr<brel::iface::zeb::ISettings>> domains(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      started.wait();
      domains[i] = roots[i]->getSettingsServer("shared");
    });
  }
  go.set_value();
  for (auto& thread : threads) thread.join();
  for (const auto& domain : domains) ASSERT_TRUE(domain);
  domains[0]->setSetting({{"k", "v"}});
  EXPECT_EQ(server_->LiveDomainsForTesting(), 1u);

  // The object every client holds is the one the server hands out now: it
  // lives until the last of them lets go, in whichever order they do.
  std::weak_ptr<brel::iface::zeb::ISettings> live = server_->getSettingsServer("shared");
  for (int i = kClients - 1; i > 0; --i) {
    EXPECT_EQ(domains[i]->getSetting({}), (Items{{"k", "v"}})) << i;
    domains[i].reset();
    EXPECT_FALSE(live.expired()) << "dropped while client 0.." << i - 1 << " held it";
  }
  domains[0].reset();
  EXPECT_TRUE(live.expired());
  EXPECT_EQ(server_->LiveDomainsForTesting(), 0u);
  EXPECT_TRUE(reports_.Fatals().empty());
}

// What a failing call throws is what its client is told: a sentence naming
// the limit it hit.
TEST_F(SettingsServiceTest, AFailedCallThrowsItsReason) {
  using brel::iface::zeb::SettingItem;
  DomainSettings domain("d", store_, std::make_shared<SettingsSchema>());
  const std::string mib(1 << 20, 'v');
  store_->Set("big", {{"1", mib}, {"2", mib}, {"3", mib}, {"4", mib}});
  DomainSettings big("big", store_, std::make_shared<SettingsSchema>());
  const struct {
    const char* name;
    std::function<void()> call;
    const char* reason;
  } cases[] = {
      {"too many keys",
       [&] { domain.getSetting(brel::iface::zeb::SettingKeys(kMaxKeysPerCall + 1, "k")); },
       "asked for 10001 keys in one call; at most 10000 are answered at a time"},
      {"too many settings",
       [&] {
         domain.setSetting(std::vector<SettingItem>(kMaxEntriesPerCall + 1, SettingItem("k", "v")));
       },
       "asked to write 10001 settings in one call; at most 10000 are written at a time"},
      {"an answer past the frame limit", [&] { big.getSetting({}); },
       "the answer exceeds the 4 MiB frame limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "the call went through";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_TRUE(domain.getSetting({}).empty());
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

// The database's own states at start have a table of their own
// (daemon_start_test); these are the other files it is given.
TEST_F(SettingsDaemonTest, RefusesToStartNamingTheFileAndTheReason) {
  ::mkdir((dir_.path() + "/a-dir").c_str(), 0700);
  WriteFile(dir_.path() + "/broken.json", R"({"default": {"k": {"values": [1]}}})");
  WriteFile(dir_.path() + "/truncated.json", R"({"default": )");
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

  // The runtime's rule, not one of the daemon's own: a relative dir would
  // move with the working directory, and no socket is named for it.
  options.env = {{"VORN_RUNTIME_DIR", "relative/run"}};
  const Outcome relative = RunToEnd(options);
  EXPECT_EQ(relative.exit_code, 1) << relative.status;
  EXPECT_THAT(relative.err, HasSubstr("zeb-settingsd: cannot listen: "));
  EXPECT_THAT(relative.err, HasSubstr("VORN_RUNTIME_DIR"));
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
  for (const std::string& db : {source, damaged}) {
    SettingsStore store(db);
    store.Set("d", 300, [](size_t i) { return StoredSetting{std::to_string(i), "value"}; });
  }
  DamagePage(damaged, 3);
  const std::string existing = dir_.path() + "/existing.db";
  WriteFile(existing, "an older backup");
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
