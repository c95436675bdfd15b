// The settings daemon SIGKILLed again and again in the middle of a stream of
// setSetting lists: after every restart each list whose call was answered is
// there whole, and no list is there in part. And backups taken in the middle
// of such a stream: each restores to a database that holds every list
// answered before it began, and no list in part.
//
// Long runs: ZEB_DAEMON_KILLS (default 10), ZEB_BACKUPS (default 2).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_support.h"
#include "hardening_support.h"
#include "rix/rix_testing.h"

namespace zeb_hardening {
namespace {

// Items per list: enough that a list spans more than one page of the store,
// so a torn write would show.
constexpr int kItemsPerList = 24;
const std::string kDomain = "durable";

std::string Key(long list, int item) {
  return "l" + std::to_string(list) + "." + std::to_string(item);
}
std::string Value(long list, int item) {
  // Long enough to fill the pages; distinct per list and item.
  return std::string(200, static_cast<char>('a' + item % 26)) + std::to_string(list);
}

std::vector<zeb::SettingItem> List(long list) {
  std::vector<zeb::SettingItem> items;
  for (int i = 0; i < kItemsPerList; ++i) items.emplace_back(Key(list, i), Value(list, i));
  return items;
}

class DurabilityTest : public HardeningTest {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    daemon_.emplace(dir());
  }

  // Starts the daemon on `db` (by default the test's database) and waits
  // until it listens.
  void StartDaemon(const std::string& db = std::string()) {
    daemon_->Start({"--db", db.empty() ? dir() + "/settings.db" : db});
  }
  void KillDaemon() { daemon_->Kill(); }
  void StopDaemon() { daemon_->Stop(); }

  // Every list below `written` is whole or absent; those in `acknowledged`
  // are whole; the next few were never sent and are absent. Each list is
  // read by its own keys: the whole domain soon outgrows one reply frame.
  // Returns how many lists are present.
  long CheckStore(long written, const std::set<long>& acknowledged) {
    auto root = zeb::IZebServer::Connect();
    EXPECT_TRUE(root);
    if (!root) return -1;
    auto domain = root->getSettingsServer(kDomain);
    long present = 0;
    for (long list = 0; list < written + 3; ++list) {
      zeb::SettingKeys keys;
      for (int i = 0; i < kItemsPerList; ++i) keys.push_back(Key(list, i));
      const std::vector<zeb::SettingItem> items = domain->getSetting(keys);
      if (items.empty()) {
        EXPECT_EQ(acknowledged.count(list), 0u) << "acknowledged list " << list << " is lost";
        continue;
      }
      EXPECT_LT(list, written) << "list " << list << " was never sent";
      ++present;
      EXPECT_EQ(items, List(list)) << "list " << list << " is there in part or changed";
    }
    return present;
  }

  void TearDown() override {
    daemon_->Finish();
    daemon_.reset();
    HardeningTest::TearDown();
  }

  std::optional<SettingsDaemon> daemon_;
};

TEST_F(DurabilityTest, KilledDaemonKeepsEveryAnsweredListWholeAndNoListInPart) {
  const long kills = EnvCount("ZEB_DAEMON_KILLS", 10);
  rix::ScopedRecorderForTesting reports;  // the lost calls report; that is expected here
  std::mt19937 random(20240611);
  std::set<long> acknowledged;
  long written = 0;  // lists 0 .. written-1 have been sent (some perhaps not taken)

  for (long kill = 0; kill < kills; ++kill) {
    StartDaemon();
    CheckStore(written, acknowledged);
    // A writer streams lists; a list counts as acknowledged once a later call
    // on the same connection has been answered, which the daemon does only
    // after it has finished with the list.
    std::atomic<long> next{written};
    std::atomic<bool> done{false};
    std::set<long> confirmed;
    std::thread writer([&] {
      auto root = zeb::IZebServer::Connect();
      auto domain = root ? root->getSettingsServer(kDomain) : nullptr;
      while (domain) {
        const long list = next++;
        domain->setSetting(List(list));
        if (domain->getSetting(zeb::SettingKeys{Key(list, 0)}).size() != 1) break;
        confirmed.insert(list);
      }
      done = true;
    });
    // Kill it at a random moment once some lists have gone through.
    ASSERT_TRUE(
        zeb_test::WaitUntil([&] { return next.load() > written + 3 || done; }, kStartTimeout));
    std::this_thread::sleep_for(milliseconds(random() % 40));
    KillDaemon();
    writer.join();
    acknowledged.insert(confirmed.begin(), confirmed.end());
    written = next.load();
  }
  StartDaemon();
  const long present = CheckStore(written, acknowledged);
  std::printf(
      "[ figures  ] %ld daemon kills: %ld lists sent, %zu acknowledged, %ld present, "
      "none in part\n",
      kills, written, acknowledged.size(), present);
  EXPECT_GE(present, static_cast<long>(acknowledged.size()));
}

// "Acknowledged" as above: a later call on the same connection was answered.
TEST_F(DurabilityTest, BackupsTakenUnderWritesRestoreWithEveryAcknowledgedList) {
  const long backups = EnvCount("ZEB_BACKUPS", 2);
  rix::ScopedRecorderForTesting reports;
  StartDaemon();
  std::mutex mutex;
  std::set<long> acknowledged;  // guarded by mutex
  std::atomic<long> next{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto root = zeb::IZebServer::Connect();
    auto domain = root ? root->getSettingsServer(kDomain) : nullptr;
    while (domain && !stop) {
      const long list = next++;
      domain->setSetting(List(list));
      if (domain->getSetting(zeb::SettingKeys{Key(list, 0)}).size() != 1) break;
      std::lock_guard<std::mutex> lock(mutex);
      acknowledged.insert(list);
    }
  });
  const auto acknowledged_now = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return acknowledged;
  };
  // Lists go through before, between and after the backups, so that each is
  // taken in the middle of the stream.
  const auto let_some_through = [&] {
    const size_t seen = acknowledged_now().size();
    EXPECT_TRUE(
        zeb_test::WaitUntil([&] { return acknowledged_now().size() >= seen + 5; }, kStartTimeout));
  };
  std::vector<std::set<long>> before(static_cast<size_t>(backups));
  for (long b = 0; b < backups; ++b) {
    let_some_through();
    before[b] = acknowledged_now();
    zeb_test::ChildOptions options;
    options.argv = {SettingsDaemon::Program(), "--backup",
                    dir() + "/backup-" + std::to_string(b) + ".db", "--db", dir() + "/settings.db"};
    options.stderr_path = dir() + "/backup-" + std::to_string(b) + ".log";
    const zeb_test::ChildOutcome outcome = zeb_test::RunChildToEnd(options, kStartTimeout);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("backed up database " + dir() + "/settings.db to "),
              std::string::npos)
        << outcome.err;
  }
  let_some_through();
  stop = true;
  writer.join();
  const long written = next.load();
  StopDaemon();

  for (long b = 0; b < backups; ++b) {
    SCOPED_TRACE("backup " + std::to_string(b));
    const std::string backup = dir() + "/backup-" + std::to_string(b) + ".db";
    EXPECT_EQ(zeb_test::QueryOne(backup, "PRAGMA integrity_check", SQLITE_OPEN_READONLY), "ok");
    // A restored copy is another history of revisions than the source's.
    const char* history = "SELECT value FROM state WHERE name = 'history'";
    EXPECT_NE(zeb_test::QueryOne(backup, history, SQLITE_OPEN_READONLY),
              zeb_test::QueryOne(dir() + "/settings.db", history, SQLITE_OPEN_READONLY));
    EXPECT_EQ(zeb_test::ModeOf(backup), 0600);
    EXPECT_EQ(zeb_test::ModeOf(backup + "-wal"), -1) << "a backup is one file";
    // Restored as its README says: copied into place as the database.
    const std::string restored = dir() + "/restored-" + std::to_string(b);
    ASSERT_EQ(::mkdir(restored.c_str(), 0700), 0);
    std::filesystem::copy_file(backup, restored + "/settings.db");
    StartDaemon(restored + "/settings.db");
    const long present = CheckStore(written, before[b]);
    std::printf(
        "[ figures  ] backup %ld under writes: %zu lists acknowledged before it, %ld "
        "present, none in part\n",
        b, before[b].size(), present);
    StopDaemon();
  }
}

}  // namespace
}  // namespace zeb_hardening
