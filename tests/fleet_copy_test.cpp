// The daemon's side of fleet domains without a cluster: where settings live
// in etcd (the key layout and the domain patterns), the store as a copy that
// takes another home's revisions, and a change feed that starts over when the
// copy is read anew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change_feed.h"
#include "fleet_layout.h"
#include "settings_store.h"
#include "support/process.h"
#include "support/thrown.h"

namespace zeb::settingsd {
namespace {

namespace zebx = brel::iface::zebx;
using ::testing::HasSubstr;

// Each case is checked both ways: the domain and key must build the etcd key, and Parse must take
// that key apart into the same two. The domain is percent-escaped and the key left raw, so the
// first slash after the domain always ends it: "a/b" becomes "a%2Fb", while "k/with/slashes" stays
// as it is.
TEST(FleetLayout, PutsEachSettingUnderOneKeyAndReadsOnlyThatKeyBack) {
  const FleetLayout layout("/zeb/");
  const struct {
    std::string domain;
    std::string key;
    // Values holding a NUL byte are built with an explicit length, as a plain literal would end at
    // the NUL. The 25 in the "sp ace" case is 23 characters of prefix and escaped domain plus the
    // two raw key bytes.
    std::string etcd_key;
  } kCases[] = {
      {"proxy", "http.host", "/zeb/settings/proxy/http.host"},
      {"a/b", "k/with/slashes", "/zeb/settings/a%2Fb/k/with/slashes"},
      {"100%", "", "/zeb/settings/100%25/"},
      {"sp ace", std::string("\0\xff", 2), std::string("/zeb/settings/sp%20ace/\0\xff", 25)},
      {std::string("\n\x7f\xc3\xa9", 4), "k", "/zeb/settings/%0A%7F%C3%A9/k"},
      {"", "k", "/zeb/settings//k"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.etcd_key);
    EXPECT_EQ(layout.SettingKey(c.domain, c.key), c.etcd_key);
    const auto place = layout.Parse(c.etcd_key);
    // Ends the test here, since the next lines dereference the optional.
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->domain, c.domain);
    EXPECT_EQ(place->key, c.key);
  }
  EXPECT_EQ(layout.DomainPrefix("proxy"), "/zeb/settings/proxy/");
  // Keys a daemon leaves alone: the history, others' keys, and domains not
  // written as the layout writes them (which would be a second key of one
  // setting).
  const char* kForeign[] = {"/zeb/history", "/other/settings/d/k", "/zeb/settings/no-slash",
                            "/zeb/settings/bad%2/k", "/zeb/settings/bad%zz/k",
                            "/zeb/settings/%61/k", "/zeb/settings/sp ace/k",
                            "/zeb/settings/low%2fcase/k"};
  // For example "%61" decodes to "a", but the layout writes that domain as plain "a", so the
  // escaped form is refused; "%2f" fails because the layout writes its hex digits in upper case.
  for (const char* key : kForeign) EXPECT_FALSE(layout.Parse(key).has_value()) << key;
  EXPECT_THROW(FleetLayout(""), std::invalid_argument);
}

TEST(DomainPatterns, MatchNamesAndPrefixesAndRefuseAStarElsewhere) {
  // A trailing star matches by prefix, the dot included: "fleet." matches with nothing after it,
  // "fleet" does not. Without a star the whole name must be equal, so "proxy2" is not "proxy".
  const DomainPatterns patterns = DomainPatterns::Parse("fleet.*,proxy");
  const struct {
    const char* domain;
    bool fleet;
  } kCases[] = {{"fleet.", true}, {"fleet.app", true}, {"proxy", true}, {"proxy2", false},
                {"fleet", false}, {"default", false}, {"", false}};
  for (const auto& c : kCases) EXPECT_EQ(patterns.Matches(c.domain), c.fleet) << c.domain;
  // A star alone is an empty prefix, which each name begins with.
  EXPECT_TRUE(DomainPatterns::Parse("*").Matches("anything"));
  for (const char* bad : {"", "a,,b", "a,", "*x", "fl*et"}) {
    EXPECT_THROW(DomainPatterns::Parse(bad), std::invalid_argument) << bad;
  }
}

class CopyStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser reads it.
  zeb_test::ScopedTempDir dir_{"zeb-copy"};
  const std::string path_ = dir_.path() + "/settings.fleet.db";
};

TEST_F(CopyStoreTest, TakesCommitsAtTheirOwnRevisionsAndKeepsThemAcrossReopen) {
  // One pair of revision and change count for each listener call. It is declared outside the block
  // because the listener holds it by reference.
  std::vector<std::pair<int64_t, size_t>> commits;
  {
    SettingsStore copy(path_);
    copy.SetCommitListener([&](int64_t, std::vector<StoredChange> changes) {
      commits.emplace_back(changes.front().revision, changes.size());
    });
    // Two changes at one revision reach the listener as one commit, {40, 2}.
    copy.Apply(40, {{"fleet.a", "k", "1", false, 40}, {"fleet.b", "j", "2", false, 40}}, 1000);
    // Removing "never", which the copy does not hold, is dropped, so the listener sees {45, 1};
    // the revision still moves to 45.
    copy.Apply(45, {{"fleet.a", "k", "", true, 45}, {"fleet.a", "never", "", true, 45}}, 2000);
    // Only after the copy's revision: a commit from further back is a bug.
    EXPECT_THAT(zeb_test::ThrownText([&] { copy.Apply(45, {{"fleet.a", "x", "y", false, 45}}, 0); }),
                HasSubstr("revision 45"));
    EXPECT_EQ(copy.revision(), 45);
    // The last argument of Apply is kept as this mark. The refused call passed 0 and has not
    // overwritten the 2000.
    EXPECT_EQ(copy.Mark(SettingsStore::kConfirmedMark), 2000);
    copy.Close();
  }
  EXPECT_EQ(commits, (std::vector<std::pair<int64_t, size_t>>{{40, 2}, {45, 1}}));
  SettingsStore copy(path_);
  EXPECT_EQ(copy.revision(), 45);
  EXPECT_TRUE(copy.Get("fleet.a", {}).empty());
  const std::vector<StoredSetting> b = copy.Get("fleet.b", {});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].revision, 40);
  const KeptHistory history = copy.LoadHistory();
  // Two sets at 40 and the one removal at 45 that took effect.
  EXPECT_EQ(history.changes.size(), 3u);
  EXPECT_EQ(copy.Mark(SettingsStore::kConfirmedMark), 2000);
}

TEST_F(CopyStoreTest, AResetHoldsExactlyTheHomesContentInAHistoryThatBeginsThere) {
  KeptHistory told;
  {
    SettingsStore copy(path_);
    copy.SetResetListener([&](KeptHistory h) { told = std::move(h); });
    copy.Apply(3, {{"fleet.a", "gone", "x", false, 3}}, 0);
    // The settings carry revisions of their own, 88 and 61, below the 90 at which the copy now
    // stands. The earlier "gone" is not among them and must vanish.
    copy.Reset(777, 90, {{"fleet.a", "k", "v", false, 88}, {"fleet.c", "m", "w", false, 61}}, 5000);
    EXPECT_EQ(told.history_id, 777u);
    EXPECT_EQ(told.floor, 90);
    EXPECT_EQ(told.revision, 90);
    copy.Close();
  }
  SettingsStore copy(path_);
  EXPECT_EQ(copy.history_id(), 777u);
  EXPECT_EQ(copy.revision(), 90);
  EXPECT_EQ(copy.ListDomains(), (std::vector<std::string>{"fleet.a", "fleet.c"}));
  const std::vector<StoredSetting> a = copy.Get("fleet.a", {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].key, "k");
  // The setting's own revision, not the 90 of the reset.
  EXPECT_EQ(a[0].revision, 88);
  const KeptHistory history = copy.LoadHistory();
  EXPECT_EQ(history.floor, 90);
  // The two settings are present as content only; no changes are made up for them, and the one at
  // revision 3 is gone too.
  EXPECT_TRUE(history.changes.empty());
  EXPECT_EQ(copy.Mark(SettingsStore::kConfirmedMark), 5000);
}

TEST(ChangeFeedRestart, AnswersAResyncFromBeforeTheNewFloorOrTheOldHistoryAndGoesOnAfterIt) {
  const std::shared_ptr<ChangeFeed> feed =
      ChangeFeed::Start(KeptHistory{11, 0, 2, {{"d", "k", "1", false, 1}, {"d", "k", "2", false, 2}}},
                        size_t{1} << 20);
  // The new history starts empty, with floor and revision both at 50.
  feed->Restart(KeptHistory{12, 50, 50, {}});
  const auto answer = [&](zebx::HistoryId history, zebx::Revision after) {
    zebx::WatchRequest request;
    request.after = zebx::RevisionMark{history, after};
    return feed->AnswerNow("d", request);
  };
  EXPECT_EQ(answer(11, 2).kind, zebx::WatchBatch::Kind::kResync);   // the old history
  EXPECT_EQ(answer(12, 10).kind, zebx::WatchBatch::Kind::kResync);  // below the floor
  // A mark exactly at the floor can still be answered, since nothing after 50 has been lost.
  const zebx::WatchBatch now = answer(12, 50);
  EXPECT_EQ(now.kind, zebx::WatchBatch::Kind::kNothingNew);
  EXPECT_EQ(now.reached, (zebx::RevisionMark{12, 50}));
  // The feed stands at 50 and the change carries 51, so the same question from 50 now gets this
  // change instead of nothing new.
  feed->Append(50, {{"d", "k", "3", false, 51}});
  const zebx::WatchBatch next = answer(12, 50);
  ASSERT_EQ(next.kind, zebx::WatchBatch::Kind::kChanges);
  ASSERT_EQ(next.changes.size(), 1u);
  EXPECT_EQ(next.changes[0].value, "3");
  feed->Stop();
}

}  // namespace
}  // namespace zeb::settingsd
