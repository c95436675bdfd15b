// The extended interface against the real zeb-settingsd, over its socket:
// removals and listings, revisions that outlive a restart, watches under
// concurrent writers, resyncs, many parked watches, and a watch that outlives
// the daemon.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/watch_events.h"
#include "zeb/zebx.h"

#if defined(ZEB_SETTINGSD_PROGRAM)

namespace {

namespace zebx = brel::iface::zebx;
using brel::iface::zeb::SettingItem;
using zeb_test::ChildOptions;
using zeb_test::ChildProcess;
using zeb_test::ReadFileForTest;
using zebx::WatchEvent;

// An upper bound, not a pace: the waits below end as soon as their condition holds, so a passing
// test seldom spends it.
constexpr std::chrono::seconds kPatience{20};

// Counts the entries of /proc/<pid>/task, where Linux keeps one directory per thread. The names
// there are thread ids, so skipping a leading dot drops just "." and "..". A process whose
// directory cannot be opened counts as 0.
size_t ThreadsOf(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Collects what a watch's callback is told, with kPatience as the bound on waiting. The list it
// hands back grows from the first event on, so later waits in a test return the earlier events
// too.
class Events : public zeb_test::WatchEvents {
 public:
  Events() : WatchEvents(kPatience) {}
  std::vector<WatchEvent> UntilRevision(zebx::Revision revision) {
    return Until([revision](const std::vector<WatchEvent>& events) {
      // At least rather than exactly, since the watch may already have gone past that revision.
      // The empty check comes first because back() needs an element.
      return !events.empty() && events.back().revision >= revision;
    });
  }
};

// Gives each test a daemon of its own on a fresh directory. StartDaemon and StopDaemon may also be
// called in the middle of a test: the database path stays the same, so the next daemon takes up
// what the last one stored. Sessions and domains obtained before a restart belong to the old
// daemon's connection; tests open new ones afterwards.
class ExtendedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { StartDaemon(); }
  void TearDown() override {
    // Empty after a StopDaemon that went through with no start after it; then there is nothing
    // left to stop.
    if (daemon_) StopDaemon();
  }

  void StartDaemon() {
    ChildOptions options;
    options.argv = {ZEB_SETTINGSD_PROGRAM, "--db", dir_.path() + "/settings.db"};
    // The daemon gets the same runtime directory that env_ sets for this process, which is how
    // client and daemon meet without touching any other daemon on the machine.
    options.env.emplace_back("VORN_RUNTIME_DIR", run_dir_);
    // A new file per start (daemon-1.err, then daemon-2.err), so that a "listening on" line from
    // before a restart cannot be taken for the new daemon being ready.
    log_ = dir_.path() + "/daemon-" + std::to_string(++starts_) + ".err";
    options.stderr_path = log_;
    daemon_.emplace(options);
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] {
          // A daemon that exits early ends the wait as well, so a failed start is reported at once
          // with its log by the check below, not after the full patience.
          return ReadFileForTest(log_).find("listening on") != std::string::npos ||
                 !daemon_->Running();
        },
        kPatience));
    ASSERT_TRUE(daemon_->Running()) << ReadFileForTest(log_);
  }
  // Asks for an orderly end and insists on exit status 0, so every restart in these tests also
  // checks the shutdown. The daemon is reset last: if it did not stop in time the ASSERT returns
  // before that, and TearDown tries again.
  void StopDaemon() {
    daemon_->Kill(SIGTERM);
    const std::optional<int> status = daemon_->WaitFor(kPatience);
    ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
    EXPECT_EQ(ChildProcess::DescribeStatus(*status), "exited with 0") << ReadFileForTest(log_);
    daemon_.reset();
  }
  // Opens a new connection on every call. It uses EXPECT because an ASSERT cannot return a value;
  // after a failure the caller gets a session whose `extended` may be null and has to check it
  // before use.
  zebx::Session Connect() {
    zebx::Result<zebx::Session> session = zebx::Connect();
    EXPECT_TRUE(session.ok()) << session.error();
    if (!session) return zebx::Session{};
    EXPECT_TRUE(session->extended) << session->unavailable;
    return *session;
  }
  // A domain on a connection of its own, so threads that each call this do not share one. The
  // session object ends here while the domain is used on by the caller. Null when connecting or
  // opening failed.
  std::shared_ptr<zebx::IDomain> Domain(const std::string& name) {
    zebx::Session session = Connect();
    if (!session.extended) return nullptr;
    zebx::Result<std::shared_ptr<zebx::IDomain>> domain = session.extended->openDomain(name);
    EXPECT_TRUE(domain.ok()) << domain.error();
    return domain ? *domain : nullptr;
  }
  // Enough commits to push the oldest out of the kept history.
  static void PushOutTheOldest(zebx::IDomain& domain) {
    // Three commits of 10000 changes each, to the same keys k0 to k9999. The value is the round,
    // so every key ends as "2", which the helper's resync test relies on. The store's revision
    // rises by just 3.
    for (int round = 0; round < 3; ++round) {
      std::vector<SettingItem> items;
      for (int i = 0; i < 10000; ++i) items.emplace_back("k" + std::to_string(i), std::to_string(round));
      ASSERT_TRUE(domain.write(items).ok());
    }
  }
  // The store's present position: which history it is, and the last revision in it. Tests take it
  // before they write, then use it as a watch's starting point or count revisions from it.
  zebx::RevisionMark Mark() {
    zebx::Result<zebx::RevisionMark> mark = Connect().extended->revision();
    EXPECT_TRUE(mark.ok()) << mark.error();
    return mark ? *mark : zebx::RevisionMark{};
  }

  // Declared first because run_dir_ is built from it. Members are destroyed in reverse order, so
  // the daemon goes before the environment setting and the directory it works in.
  zeb_test::ScopedTempDir dir_{"zeb-extended"};
  const std::string run_dir_ = dir_.path() + "/run";
  std::string log_;
  int starts_ = 0;
  zeb_test::ScopedEnv env_{"VORN_RUNTIME_DIR", run_dir_};
  std::optional<ChildProcess> daemon_;
};

// Follows one revision counter through the whole test: write +1, the plain set +2, remove +3, a
// remove that finds nothing +0, replace +4, then a restart, after which the next write must be +5.
TEST_F(ExtendedDaemonTest, RemovesListsAndCountsRevisionsThroughBothModulesAcrossARestart) {
  zebx::Session session = Connect();
  ASSERT_TRUE(session.extended);
  std::shared_ptr<zebx::IDomain> a = *session.extended->openDomain("a");
  const zebx::RevisionMark start = *session.extended->revision();

  // Two settings in one write are one commit: the revision rises by 1, not by 2, and both settings
  // carry it.
  const zebx::Result<zebx::Revision> written = a->write({SettingItem("x", "1"), SettingItem("y", "2")});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, start.revision + 1);
  // The zeb module's plain set is a commit as well.
  session.settings->getSettingsServer("b")->setSetting({SettingItem("z", "3")});
  // The set went to domain "b", yet the number goes on from the write to "a": revisions are
  // counted over the whole store, not per domain.
  EXPECT_EQ(session.extended->revision()->revision, start.revision + 2);

  // A name that was never set is no error. It is left out of `removed`, and the commit still
  // happens for the one that was there.
  const zebx::Result<zebx::RemoveResult> removed = a->remove({"x", "never-set"});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(removed->revision, start.revision + 3);
  EXPECT_EQ(removed->removed, std::vector<std::string>{"x"});
  // Removing nothing commits nothing.
  EXPECT_EQ(a->remove({"x"})->revision, start.revision + 3);
  EXPECT_TRUE(a->remove({"x"})->removed.empty());

  // "b" was made through the plain module and is listed beside "a" all the same.
  EXPECT_EQ(*session.extended->listDomains(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*a->listKeys(), std::vector<std::string>{"y"});
  const zebx::Snapshot snapshot = *a->read({});
  ASSERT_EQ(snapshot.entries.size(), 1u);
  // An entry keeps the revision of the commit that last set it (+1), while the snapshot's mark is
  // the store's present revision (+3), although the commits between did not touch "y".
  EXPECT_EQ(snapshot.entries[0], (zebx::Entry{"y", "2", start.revision + 1}));
  EXPECT_EQ(snapshot.mark.revision, start.revision + 3);

  // replace: the domain holds exactly what it is given.
  EXPECT_EQ(*a->replace({SettingItem("w", "4")}), start.revision + 4);
  EXPECT_EQ(*a->listKeys(), std::vector<std::string>{"w"});

  // Both hang on the connection to the daemon that is about to stop, so they are let go first;
  // what follows connects anew.
  session = zebx::Session{};
  a.reset();
  StopDaemon();
  StartDaemon();
  const zebx::RevisionMark after_restart = Mark();
  // The history id must be the same as well as the number: a revision means something only within
  // its history, and a changed id would make every earlier mark useless for continuing a watch.
  EXPECT_EQ(after_restart, (zebx::RevisionMark{start.history, start.revision + 4}));
  EXPECT_EQ(*Domain("a")->write({SettingItem("v", "5")}), start.revision + 5);
  // The revision stored with a single entry outlives the restart too, not just the store's
  // counter.
  EXPECT_EQ(Domain("b")->read({"z"})->entries.at(0).revision, start.revision + 2);
}

// A load in parts is one commit when it is committed, and nothing at all
// when its client lets go of it first; it ends with its commit.
TEST_F(ExtendedDaemonTest, ALoadInPartsIsOneCommitOrNothing) {
  std::shared_ptr<zebx::IDomain> domain = Domain("parts");
  ASSERT_TRUE(domain);
  ASSERT_TRUE(domain->write({SettingItem("old", "1")}).ok());
  const zebx::RevisionMark start = Mark();
  {
    // The end of this block drops the last reference to the load without a commit. Had any of it
    // been applied, "never" would be listed, "old" would be gone (the load is a replacing one) or
    // the mark would have moved.
    zebx::Result<std::shared_ptr<zebx::ILoad>> dropped = domain->load(true);
    ASSERT_TRUE(dropped.ok()) << dropped.error();
    ASSERT_TRUE((*dropped)->add({SettingItem("never", "1")}).ok());
  }
  EXPECT_EQ(*domain->listKeys(), std::vector<std::string>{"old"});
  EXPECT_EQ(Mark(), start);

  zebx::Result<std::shared_ptr<zebx::ILoad>> load = domain->load(true);
  ASSERT_TRUE(load.ok()) << load.error();
  std::vector<std::string> keys;
  for (int part = 0; part < 3; ++part) {
    std::vector<SettingItem> items;
    for (int i = 0; i < 10000; ++i) {
      // Numbered across the parts, so no key comes twice: part 2 adds k20000 to k29999, and the
      // three parts make 30000 keys.
      keys.push_back("k" + std::to_string(part * 10000 + i));
      items.emplace_back(keys.back(), std::to_string(part));
    }
    ASSERT_TRUE((*load)->add(items).ok()) << part;
  }
  EXPECT_EQ(Mark(), start) << "nothing is written before the commit";
  const zebx::Result<zebx::Revision> committed = (*load)->commit();
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_EQ(*committed, start.revision + 1);
  // The daemon lists keys in string order, where "k10" comes before "k2", so the expected list is
  // sorted the same way instead of staying in the order of adding.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(*domain->listKeys(), keys) << "replace: the old key is gone";
  const zebx::Result<zebx::Revision> again = (*load)->commit();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "this load has ended; begin another");
}

// Several writers at once; each watcher must see exactly the committed
// changes its filter selects, in commit order.
TEST_F(ExtendedDaemonTest, WatchersSeeEveryChangeInCommitOrderUnderConcurrentWriters) {
  const struct {
    const char* name;
    zebx::WatchFilter filter;
  } cases[] = {
      {"whole domain", zebx::WatchFilter::All()},
      {"keys", zebx::WatchFilter::Keys({"w0.k1", "w2.k3", "w3.k0"})},
      {"prefix", zebx::WatchFilter::Prefix("w1.")},
  };
  // Taken before any watch starts and given to each as `after`, so the watches share one starting
  // point and no commit can fall between starting them.
  const zebx::RevisionMark start = Mark();
  // Held by pointer so that an Events keeps its address while the vector grows, since a running
  // watch calls back into it. Declared before `watches`, so the watches are destroyed first and no
  // callback reaches an Events that is gone.
  std::vector<std::unique_ptr<Events>> events;
  std::vector<std::unique_ptr<zebx::Watch>> watches;
  for (const auto& c : cases) {
    events.push_back(std::make_unique<Events>());
    zebx::Watch::Options options;
    options.domain = "busy";
    options.filter = c.filter;
    options.after = start;
    zebx::Result<std::unique_ptr<zebx::Watch>> watch =
        zebx::Watch::Start(options, events.back()->Callback());
    ASSERT_TRUE(watch.ok()) << c.name << ": " << watch.error();
    watches.push_back(std::move(*watch));
  }

  constexpr int kWriters = 4;
  constexpr int kCommits = 40;
  struct Committed {
    zebx::Revision revision;
    std::vector<zebx::Change> changes;
  };
  std::mutex committed_mutex;
  std::vector<Committed> committed;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::shared_ptr<zebx::IDomain> domain = Domain("busy");
      std::shared_ptr<zebx::IDomain> other = Domain("elsewhere");
      for (int i = 0; i < kCommits; ++i) {
        const std::string prefix = "w" + std::to_string(w) + ".k";
        const std::string key = prefix + std::to_string(i % 5);
        // Never the same key as the first: the two are 2 apart modulo 5. For i = 3 the commit sets
        // k3 and k0.
        const std::string second = prefix + std::to_string((i + 2) % 5);
        Committed c;
        // Each writer removes at i = 6, 13, 20, 27 and 34. The key is there each time, because the
        // commit two steps earlier set it as its second: i = 4 sets k1 (6 % 5), which i = 6
        // removes. No other writer touches this writer's keys.
        if (i % 7 == 6) {
          const zebx::RemoveResult removed = *domain->remove({key});
          c.revision = removed.revision;
          for (const std::string& k : removed.removed) {
            c.changes.push_back({zebx::Change::Kind::kRemoved, k, "", removed.revision});
          }
        } else {
          const std::string value = std::to_string(w) + "/" + std::to_string(i);
          // Both settings share one revision, so the order of their two events is the order given
          // here; c.changes below lists them the same way.
          c.revision = *domain->write({SettingItem(key, value), SettingItem(second, value + "b")});
          c.changes = {{zebx::Change::Kind::kSet, key, value, c.revision},
                       {zebx::Change::Kind::kSet, second, value + "b", c.revision}};
        }
        // Another domain's commits raise the revision and must not show up.
        EXPECT_TRUE(other->write({SettingItem(key, "x")}).ok());
        // Taken after the commit, so writers may get here in another order than they committed in;
        // the sort by revision after the joins restores it. A removal that found nothing has no
        // change to expect and is not kept.
        std::lock_guard<std::mutex> lock(committed_mutex);
        if (!c.changes.empty()) committed.push_back(std::move(c));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::sort(committed.begin(), committed.end(),
            [](const Committed& a, const Committed& b) { return a.revision < b.revision; });

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::string> expected;
    for (const Committed& c : committed) {
      for (const zebx::Change& change : c.changes) {
        // The filter's own Matches decides what is expected, so this test compares the daemon's
        // selection with the client's idea of the same filter.
        if (!cases[i].filter.Matches(change.key)) continue;
        expected.push_back(std::to_string(change.revision) +
                           (change.kind == zebx::Change::Kind::kSet ? " set " : " removed ") +
                           change.key + "=" + change.value);
      }
    }
    ASSERT_FALSE(expected.empty());
    // Waits for at least the expected number, so an extra event that has come by then is not cut
    // off and spoils the comparison. A resync or an interruption would show up as " other ".
    const std::vector<WatchEvent> got = events[i]->Until(
        [&](const std::vector<WatchEvent>& e) { return e.size() >= expected.size(); });
    std::vector<std::string> seen;
    for (const WatchEvent& e : got) {
      seen.push_back(std::to_string(e.revision) +
                     (e.kind == WatchEvent::Kind::kSet       ? " set "
                      : e.kind == WatchEvent::Kind::kRemoved ? " removed "
                                                             : " other ") +
                     e.key + "=" + e.value);
    }
    EXPECT_EQ(seen, expected);
  }
}

// A watch that cannot be continued is told so, with nothing in part.
TEST_F(ExtendedDaemonTest, AWatchFromARevisionTheDaemonCannotContinueIsAResync) {
  std::shared_ptr<zebx::IDomain> domain = Domain("big");
  ASSERT_TRUE(domain);
  ASSERT_NO_FATAL_FAILURE(PushOutTheOldest(*domain));
  // The three marks below are built from this one. Revision 0 lies before commits no longer kept,
  // history ^ 1 is certain to differ from the real id, and revision + 1 has not been committed
  // yet.
  const zebx::RevisionMark now = Mark();
  const struct {
    const char* name;
    zebx::RevisionMark after;
  } cases[] = {
      {"older than the kept history", {now.history, 0}},
      {"of another history", {now.history ^ 1, now.revision}},
      {"newer than the store", {now.history, now.revision + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zebx::WatchRequest request;
    request.after = c.after;
    request.hold_ms = 1000;
    const zebx::Result<zebx::WatchBatch> batch = domain->watch(request);
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(batch->kind, zebx::WatchBatch::Kind::kResync);
    EXPECT_TRUE(batch->changes.empty());
    // A resync names the point the client may go on from once it has read the domain again, here
    // the present one, since nothing was written meanwhile.
    EXPECT_EQ(batch->reached, now);
  }
  // The last commit is still kept: a watch from just before it goes on.
  zebx::WatchRequest kept;
  // One below the present revision leaves exactly the last commit to tell, and its 10000 changes
  // must come in a single answer.
  kept.after = {now.history, now.revision - 1};
  const zebx::Result<zebx::WatchBatch> batch = domain->watch(kept);
  ASSERT_TRUE(batch.ok()) << batch.error();
  EXPECT_EQ(batch->kind, zebx::WatchBatch::Kind::kChanges);
  EXPECT_EQ(batch->changes.size(), 10000u);
}

// What a watch set answers, gathered over its next calls until `done` holds
// (or the patience ran out); each answer names a watch at most once.
std::vector<zebx::WatchSetItem> NextUntil(
    zebx::IWatchSet& set, const std::function<bool(const std::vector<zebx::WatchSetItem>&)>& done) {
  std::vector<zebx::WatchSetItem> items;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // `done` is asked about everything gathered so far, and before the first call too. An answer may
  // bring nothing, so the loop goes on until the deadline; an error ends it early, and the caller
  // gets what came before it.
  while (!done(items) && std::chrono::steady_clock::now() < deadline) {
    zebx::Result<zebx::WatchSetBatch> batch = set.next(1000);
    EXPECT_TRUE(batch.ok()) << batch.error();
    if (!batch) break;
    // New for every answer: a tag may come again in a later answer, just not twice in one.
    std::set<uint64_t> tags;
    for (zebx::WatchSetItem& item : batch->items) {
      EXPECT_TRUE(tags.insert(item.tag).second) << "tag " << item.tag << " twice in one answer";
      items.push_back(std::move(item));
    }
  }
  return items;
}

// Watches of several domains and filters on one connection: each is told
// of every change its filter selects and of nothing else, in commit order,
// under writers of all the domains at once.
TEST_F(ExtendedDaemonTest, AWatchSetOfManyDomainsSeesEachChangeInCommitOrder) {
  zebx::Session session = Connect();
  ASSERT_TRUE(session.extended);
  std::shared_ptr<zebx::IWatchSet> set = *session.extended->watchSet();
  const zebx::RevisionMark now = Mark();
  // The tags must run from 1 in this order, because the check below finds a watch's entry as
  // entries[tag - 1].
  const std::vector<zebx::WatchSetEntry> entries = {
      {1, "alpha", zebx::WatchFilter::All(), now},
      {2, "beta", zebx::WatchFilter::Prefix("ui."), now},
      {3, "gamma", zebx::WatchFilter::Keys({"k"}), now},
  };
  ASSERT_TRUE(set->add(entries).ok());

  constexpr int kCommitsPerDomain = 40;
  std::mutex mutex;
  // The revision can be the key because revisions are unique over all domains and every commit
  // here makes one change. That comes to 80 entries: 40 for "alpha", 20 each for "beta" and
  // "gamma".
  std::map<zebx::Revision, std::pair<uint64_t, std::string>> expected;  // tag, key
  std::vector<std::thread> writers;
  for (const zebx::WatchSetEntry& entry : entries) {
    writers.emplace_back([&, entry] {
      std::shared_ptr<zebx::IDomain> domain = Domain(entry.domain);
      for (int i = 0; i < kCommitsPerDomain; ++i) {
        // Every other commit writes a key the filter passes over.
        const std::string key = i % 2 == 0 ? (entry.tag == 2 ? "ui." + std::to_string(i) : "k")
                                           : "other";
        const zebx::Result<zebx::Revision> r = domain->write({SettingItem(key, std::to_string(i))});
        ASSERT_TRUE(r.ok()) << r.error();
        // Watch 1 takes the whole domain, so it is also told of the "other" keys that the filters
        // of watches 2 and 3 leave out.
        if (entry.tag == 1 || i % 2 == 0) {
          std::lock_guard<std::mutex> lock(mutex);
          expected[*r] = {entry.tag, key};
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::vector<zebx::WatchSetItem> items =
      NextUntil(*set, [&](const std::vector<zebx::WatchSetItem>& got) {
        // Counts changes, not items: one item may carry several commits of its domain.
        size_t changes = 0;
        for (const zebx::WatchSetItem& item : got) changes += item.batch.changes.size();
        return changes >= expected.size();
      });
  std::map<zebx::Revision, std::pair<uint64_t, std::string>> seen;
  std::map<uint64_t, zebx::Revision> last_of;
  for (const zebx::WatchSetItem& item : items) {
    ASSERT_TRUE(item.ended.empty()) << item.ended;
    EXPECT_EQ(item.domain, entries[item.tag - 1].domain);
    ASSERT_NE(item.batch.kind, zebx::WatchBatch::Kind::kResync);
    for (const zebx::Change& change : item.batch.changes) {
      // A watch not seen yet starts at 0 here, which every real revision exceeds. Strictly greater
      // is right because a commit has one change; a repeated delivery would fail as well.
      EXPECT_GT(change.revision, last_of[item.tag]) << "out of commit order";
      last_of[item.tag] = change.revision;
      seen[change.revision] = {item.tag, change.key};
    }
  }
  EXPECT_EQ(seen, expected);
}

// Each watch of a set is answered on its own: one the daemon cannot continue
// gets its resync while the others go on, and all of them go on from there.
TEST_F(ExtendedDaemonTest, AWatchSetResyncsOnlyTheWatchesThatCannotGoOn) {
  std::shared_ptr<zebx::IDomain> big = Domain("big");
  ASSERT_TRUE(big);
  ASSERT_NO_FATAL_FAILURE(PushOutTheOldest(*big));
  const zebx::RevisionMark now = Mark();
  zebx::Session session = Connect();
  std::shared_ptr<zebx::IWatchSet> set = *session.extended->watchSet();
  // Watch 1 starts too far back and watch 2 from a foreign history, both in "big"; watch 3 is up
  // to date in "small" and has nothing to be told yet.
  ASSERT_TRUE(set->add({{1, "big", zebx::WatchFilter::Keys({"k1"}), {now.history, 0}},
                        {2, "big", zebx::WatchFilter::All(), {now.history ^ 1, now.revision}},
                        {3, "small", zebx::WatchFilter::All(), now}})
                  .ok());
  zebx::Result<zebx::WatchSetBatch> first = set->next(1000);
  ASSERT_TRUE(first.ok()) << first.error();
  std::map<uint64_t, zebx::WatchBatch::Kind> kinds;
  for (const zebx::WatchSetItem& item : first->items) kinds[item.tag] = item.batch.kind;
  // Comparing the whole map also shows that watch 3 is absent: the resyncs of the others must not
  // produce an answer for it.
  EXPECT_EQ(kinds, (std::map<uint64_t, zebx::WatchBatch::Kind>{
                       {1, zebx::WatchBatch::Kind::kResync}, {2, zebx::WatchBatch::Kind::kResync}}));

  const zebx::Revision in_big = *big->write({SettingItem("k1", "new")});
  const zebx::Revision in_small = *Domain("small")->write({SettingItem("s", "1")});
  std::map<uint64_t, std::vector<zebx::Revision>> changes;
  NextUntil(*set, [&](const std::vector<zebx::WatchSetItem>& got) {
    // The predicate gets all items again on each call, so it starts from nothing; otherwise
    // revisions from earlier answers would be listed twice. What the last call leaves in `changes`
    // is what is compared afterwards.
    changes.clear();
    for (const zebx::WatchSetItem& item : got) {
      for (const zebx::Change& c : item.batch.changes) changes[item.tag].push_back(c.revision);
    }
    // A tag enters the map only with a change, so the two resyncs do not count here, and size 3
    // means that each watch has gone on.
    return changes.size() == 3;
  });
  EXPECT_EQ(changes, (std::map<uint64_t, std::vector<zebx::Revision>>{
                         {1, {in_big}}, {2, {in_big}}, {3, {in_small}}}));
}

// A parked watch holds no thread of the daemon: with a thousand of them
// waiting (far more than its pool of threads) it has far fewer threads than
// watches and goes on answering before any of them is, and one commit then
// reaches them all.
TEST_F(ExtendedDaemonTest, AThousandParkedWatchesCostTheDaemonNoThreads) {
  constexpr int kWatchers = 1000;
  // Connecting a thousand clients takes a while under a sanitizer on a
  // loaded machine; it is not what this test measures.
  constexpr std::chrono::seconds kConnectPatience{120};
  const zebx::RevisionMark start = Mark();
  // Warm: let the daemon's pool reach its resting size before counting.
  ASSERT_TRUE(Domain("warm")->write({SettingItem("k", "v")}).ok());
  // The baseline for the later count, taken before the thousand clients connect, so threads kept
  // for connections would count against the daemon too.
  const size_t threads_before = ThreadsOf(daemon_->pid());

  std::atomic<int> connected{0};
  std::atomic<int> refused{0};
  std::atomic<int> watching{0};
  std::atomic<int> answered{0};
  std::atomic<int> delivered{0};
  // Every client connects first and only then do they all watch, so that each
  // hold starts once connecting is over, however long that took.
  std::mutex mutex;
  std::condition_variable all_in;
  bool go = false;
  std::vector<std::thread> watchers;
  const auto connecting = std::chrono::steady_clock::now();
  for (int i = 0; i < kWatchers; ++i) {
    watchers.emplace_back([&] {
      const zebx::Result<zebx::Session> session = zebx::Connect();
      std::shared_ptr<zebx::IDomain> domain;
      if (session && session->extended) {
        if (auto opened = session->extended->openDomain("many")) domain = *opened;
      }
      // Every thread raises exactly one of the two counters, whether or not it got through, so
      // their sum reaches kWatchers even when some are refused.
      ++(domain ? connected : refused);
      {
        std::unique_lock<std::mutex> lock(mutex);
        all_in.wait(lock, [&] { return go; });
      }
      if (!domain) return;
      zebx::WatchRequest request;
      request.after = start;
      request.filter = zebx::WatchFilter::Keys({"go"});
      // Must outlast everything up to the final write, the half second of sleep included. A hold
      // that ran out sooner would answer without the change, and the counts of answered and
      // delivered watches would be wrong.
      request.hold_ms = 15000;
      // Raised just before the call, so it says that a thread is about to watch, not that its
      // request has arrived; the sleep further down covers the difference.
      ++watching;
      const zebx::Result<zebx::WatchBatch> batch = domain->watch(request);
      ++answered;
      if (batch && batch->kind == zebx::WatchBatch::Kind::kChanges && batch->changes.size() == 1 &&
          batch->changes[0].value == "now") {
        ++delivered;
      }
    });
  }
  // EXPECT and not ASSERT: returning from here would destroy threads that are still joinable,
  // which ends the whole program. The test has to go on, open `go` and join them.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return connected + refused == kWatchers; },
                                  kConnectPatience))
      << connected << " connected, " << refused << " refused";
  EXPECT_EQ(refused, 0);
  const auto watching_from = std::chrono::steady_clock::now();
  {
    // Set under the mutex so that no watcher can find `go` false, miss the notification and then
    // sleep for good.
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  all_in.notify_all();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return watching == connected; }, kPatience));
  const auto seconds_since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  std::printf("[ figures  ] %d clients connected in %.1f s; all watching %.1f s later\n",
              kWatchers, std::chrono::duration<double>(watching_from - connecting).count(),
              seconds_since(watching_from));
  // Time for the last watch calls to reach the daemon and park.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Allows for some growth of the pool, but for less than 100 more threads with 1000 watches
  // waiting; a thread per watch would be ten times over.
  EXPECT_LT(ThreadsOf(daemon_->pid()), threads_before + kWatchers / 10);
  // Still answering while every watch waits.
  EXPECT_TRUE(Domain("many")->read({"go"}).ok());
  EXPECT_TRUE(Domain("other")->write({SettingItem("go", "elsewhere")}).ok());
  // The read and the write to the same key in another domain must have woken no watch; the next
  // write is the first that may.
  EXPECT_EQ(answered, 0);
  EXPECT_TRUE(Domain("many")->write({SettingItem("go", "now")}).ok());
  for (std::thread& t : watchers) t.join();
  EXPECT_EQ(delivered, kWatchers);
}

// The daemon goes down and comes back under a running watch. The whole story has to be three
// events: the first value, one interruption, the second value, with nothing lost, repeated or read
// anew.
TEST_F(ExtendedDaemonTest, AWatchGoesOnAcrossADaemonRestartWithoutAGap) {
  Events events;
  zebx::Watch::Options options;
  options.domain = "survivor";
  // Short waits between attempts to reconnect, so that the watch finds the new daemon well within
  // kPatience.
  options.min_backoff = std::chrono::milliseconds(20);
  options.max_backoff = std::chrono::milliseconds(200);
  zebx::Result<std::unique_ptr<zebx::Watch>> watch = zebx::Watch::Start(options, events.Callback());
  ASSERT_TRUE(watch.ok()) << watch.error();

  const zebx::Revision first = *Domain("survivor")->write({SettingItem("a", "1")});
  // Seen before the daemon stops, so that the first value is sure to come ahead of the
  // interruption in the list.
  events.UntilRevision(first);
  StopDaemon();
  events.Until([](const std::vector<WatchEvent>& e) {
    return !e.empty() && e.back().kind == WatchEvent::Kind::kInterrupted;
  });
  StartDaemon();
  // May well be committed before the watch has reconnected. It must arrive all the same, because
  // the watch continues from its last revision and not from the moment it is back.
  const zebx::Revision second = *Domain("survivor")->write({SettingItem("a", "2")});
  const std::vector<WatchEvent> got = events.UntilRevision(second);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, WatchEvent::Kind::kSet);
  EXPECT_EQ(got[0].value, "1");
  EXPECT_EQ(got[1].kind, WatchEvent::Kind::kInterrupted);
  // Its history outlived the restart: no resync, just the next change.
  EXPECT_EQ(got[2].kind, WatchEvent::Kind::kSet);
  EXPECT_EQ(got[2].value, "2");
  EXPECT_EQ(got[2].revision, first + 1);
}

// A helper's watch the daemon cannot continue gets its resync (the settings
// its filter selects, re-read) while another watch of the same helper goes on
// with its changes; both go on from there.
TEST_F(ExtendedDaemonTest, AHelpersWatchResyncsAloneAndGoesOn) {
  std::shared_ptr<zebx::IDomain> big = Domain("big");
  ASSERT_TRUE(big);
  ASSERT_NO_FATAL_FAILURE(PushOutTheOldest(*big));
  const zebx::RevisionMark now = Mark();
  Events resynced;
  Events going_on;
  // The position in this vector is the index the callback receives, which is how events are sorted
  // into `resynced` and `going_on`.
  std::vector<zebx::Watch::Options> watches(2);
  watches[0].domain = "big";
  watches[0].filter = zebx::WatchFilter::Keys({"k1", "k2"});
  watches[0].after = zebx::RevisionMark{now.history, 0};
  watches[1].domain = "small";
  zebx::Result<std::unique_ptr<zebx::Watch>> watch =
      zebx::Watch::StartMany(watches, [&](size_t index, const WatchEvent& e) {
        (index == 0 ? resynced : going_on).Callback()(e);
      });
  ASSERT_TRUE(watch.ok()) << watch.error();
  const std::vector<WatchEvent> first = resynced.First(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, WatchEvent::Kind::kResync);
  EXPECT_GE(first[0].revision, now.revision);
  std::vector<std::string> entries;
  for (const zebx::Entry& e : first[0].entries) entries.push_back(e.key + "=" + e.value);
  // The value is 2 because the last of the three rounds wrote it. The other 9998 keys of the
  // domain are left out by the filter.
  EXPECT_EQ(entries, (std::vector<std::string>{"k1=2", "k2=2"}));

  const zebx::Revision small = *Domain("small")->write({SettingItem("s", "1")});
  // One commit with one key the filter selects and one it does not; just k2 may reach the watch,
  // under the commit's revision.
  const zebx::Revision in_big = *big->write({SettingItem("k2", "new"), SettingItem("k3", "x")});
  const std::vector<WatchEvent> after_resync = resynced.First(2);
  ASSERT_EQ(after_resync.size(), 2u);
  EXPECT_EQ(after_resync[1].kind, WatchEvent::Kind::kSet);
  EXPECT_EQ(after_resync[1].key + "=" + after_resync[1].value + " @" +
                std::to_string(after_resync[1].revision),
            "k2=new @" + std::to_string(in_big));
  const std::vector<WatchEvent> other = going_on.First(1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].revision, small);
}

// One helper for several domains: one connection and one thread for all of
// them, their events in commit order with the watch each belongs to, and
// across a restart of the daemon every watch is told of the outage once and
// goes on from where it was.
TEST_F(ExtendedDaemonTest, OneHelperWatchesManyDomainsOnOneThreadAcrossARestart) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<size_t, WatchEvent>> events;
  // Returns a copy made under the lock, since the watch's thread may still be adding to the list.
  // After a timeout it returns what there is, so callers check the size.
  auto until = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kPatience, [&] { return events.size() >= count; });
    return events;
  };
  std::vector<zebx::Watch::Options> watches(2);
  watches[0].domain = "one";
  watches[1].domain = "two";
  watches[1].filter = zebx::WatchFilter::Prefix("x.");
  for (auto& w : watches) {
    w.min_backoff = std::chrono::milliseconds(20);
    w.max_backoff = std::chrono::milliseconds(200);
  }
  // A thread made and gone first: a sanitizer starts its own with the first.
  std::thread([] {}).join();
  const size_t threads_before = ThreadsOf(::getpid());
  zebx::Result<std::unique_ptr<zebx::Watch>> watch =
      zebx::Watch::StartMany(watches, [&](size_t index, const WatchEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(index, e);
        changed.notify_all();
      });
  ASSERT_TRUE(watch.ok()) << watch.error();
  // One more thread for two watches; one thread for each would make it two.
  EXPECT_EQ(ThreadsOf(::getpid()), threads_before + 1);

  std::shared_ptr<zebx::IDomain> one = Domain("one");
  std::shared_ptr<zebx::IDomain> two = Domain("two");
  const zebx::Revision r1 = *two->write({SettingItem("x.b", "1")});
  ASSERT_TRUE(two->write({SettingItem("y", "passed over")}).ok());
  const zebx::Revision r3 = *one->write({SettingItem("a", "1")});
  // Two events from three commits: "y" does not start with "x." and is passed over. Waiting for
  // both here puts them ahead of the interruptions.
  ASSERT_EQ(until(2).size(), 2u);
  StopDaemon();
  ASSERT_EQ(until(4).size(), 4u);
  StartDaemon();
  one = Domain("one");
  two = Domain("two");
  const zebx::Revision r4 = *one->write({SettingItem("a", "2")});
  const zebx::Revision r5 = *two->write({SettingItem("x.b", "2")});
  const std::vector<std::pair<size_t, WatchEvent>> got = until(6);
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> seen;
  for (const auto& [index, e] : got) {
    seen.push_back(std::to_string(index) + (e.kind == WatchEvent::Kind::kInterrupted
                                                ? std::string(" interrupted")
                                                : " " + std::to_string(e.revision) + " " + e.key +
                                                      "=" + e.value));
  }
  // The history outlived the restart: no resync.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1 " + std::to_string(r1) + " x.b=1", "0 " + std::to_string(r3) + " a=1",
                      seen[2].substr(0, 1) + " interrupted", seen[3].substr(0, 1) + " interrupted",
                      "0 " + std::to_string(r4) + " a=2", "1 " + std::to_string(r5) + " x.b=2"}));
  // The two interruptions may come in either order, so the comparison above takes their index from
  // `seen` itself and would accept "0 interrupted" twice. This check closes that gap: they must
  // belong to different watches.
  EXPECT_NE(seen[2], seen[3]);
  // Reached once the callback has returned.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return (*watch)->reached(1).revision == r5; }, kPatience));
}

}  // namespace

#endif  // ZEB_SETTINGSD_PROGRAM
