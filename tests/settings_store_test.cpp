// The daemon's SQLite store on its own: what it answers, keeps, migrates and
// refuses, its history and its limits, and the deadline of one statement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "settings_store.h"
#include "sqlite_connection.h"
#include "support/process.h"
#include "zeb/zeb.h"
#include "zeb/zebx.h"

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
using zeb_test::ModeOf;
using zeb_test::QueryOne;
using zeb_test::RunSql;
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

}  // namespace
}  // namespace zeb::settingsd
