// What watches cost the settings daemon, and what it refuses, on the real
// daemon over its socket: many watches parked on one connection (each tenth
// parked as fast as the first, a commit answered at once among them, all of
// them gone as soon as the connection closes, and the memory back), the
// largest filter a frame carries (its own bytes and little more), and the
// budgets, which refuse a watch with the name of the limit it would pass.
//
// A raw connection pipelines its watch calls, which the library's calls (each
// waiting for its answer) cannot: that is how one connection parks thousands.
//
// CI runs a small version of the first; scripts/hardening runs it at full
// size (ZEB_WATCHES_PARKED=100000). Times are printed, never asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "zeb/zebx.h"

namespace zeb_hardening {
namespace {

namespace zebx = brel::iface::zebx;

// Watches parked in the small version. Under a sanitizer the resident size is
// not held to anything, so a tenth suffices there to run every path.
constexpr long kSmallParked = kResidentSizeIsMeaningful ? 20000 : 2000;
// How far above its starting point the daemon may stay once the connection
// that parked the watches has closed (as for domains in daemon_memory_test).
constexpr long kMaxResidueAfterCloseKb = 2 * 1024;
// The largest filter a 4 MiB frame carries: as many keys as a watch may name,
// each as long as still fits.
constexpr size_t kLargestFilterKeys = 10000;
constexpr size_t kLargestFilterKeyBytes = 400;
// Largest filters parked to measure what one more costs.
constexpr int kLargestFilters = kResidentSizeIsMeaningful ? 16 : 3;
// What such a filter may cost beyond its own bytes (its keys with their
// lengths, as the request carries them).
constexpr long kMaxFilterOverheadBytes = 512 * 1024;
constexpr milliseconds kSettleTimeout{10000};
constexpr milliseconds kSteadyFor{300};

// The extended module's calls, as its bindings number them. The hello asks
// for zeb and then zebx, so zebx is module 2.
constexpr uint8_t kZebxModule = 2;
enum Method : uint32_t { kRootQuery = 0, kOpenDomain = 3, kRevision = 4, kWatch = 11 };

void PutU64(Bytes* out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}

Bytes CallHeader(uint32_t object, Method method) {
  Bytes out;
  PutU32(&out, object);
  out.push_back(kZebxModule);
  PutU32(&out, method);
  return out;
}

// A watch request: filter (kind, keys, prefix), after (history 0: any, then
// the revision), hold.
Bytes WatchRequest(uint32_t domain, const zebx::WatchFilter& filter, int64_t after,
                   uint32_t hold_ms) {
  Bytes out = CallHeader(domain, kWatch);
  out.push_back(static_cast<uint8_t>(filter.kind));
  PutU32(&out, static_cast<uint32_t>(filter.keys.size()));
  for (const std::string& key : filter.keys) PutString(&out, key);
  PutString(&out, filter.prefix);
  PutU64(&out, 0);
  PutU64(&out, static_cast<uint64_t>(after));
  PutU32(&out, hold_ms);
  return out;
}

// What the process holds that the kernel cannot take back without its say:
// its dirty private pages. Unlike the resident size, this leaves out pages
// handed back lazily (MADV_FREE: the runtime's idle large buffers), which
// count as resident until the kernel wants them.
long InUseKbOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return ResidentKbOf(pid);
}

std::string Text(const ReadFrame& frame) {
  return std::string(frame.payload.begin(), frame.payload.end());
}

// A raw connection with one domain of the extended module open, watching
// from the revision it found when it opened it.
class RawWatcher {
 public:
  bool Open(const std::string& socket, const std::string& domain) {
    if (!client_.Connect(socket) || !client_.Hello({"zeb", "zebx"})) return false;
    const ReadFrame root = client_.Call(next_++, CallHeader(0, kRootQuery));
    if (root.status != ReadFrame::kFrame || root.kind != kReply || root.payload.size() < 4) {
      return false;
    }
    root_ = GetU32(root.payload.data());
    Bytes open = CallHeader(root_, kOpenDomain);
    PutString(&open, domain);
    const ReadFrame opened = client_.Call(next_++, open);
    if (opened.status != ReadFrame::kFrame || opened.kind != kReply || opened.payload.size() < 4) {
      return false;
    }
    domain_ = GetU32(opened.payload.data());
    const ReadFrame revision = Sync();
    if (revision.status != ReadFrame::kFrame || revision.payload.size() != 16) return false;
    revision_ = static_cast<int64_t>(GetU32(&revision.payload[8]) |
                                     uint64_t{GetU32(&revision.payload[12])} << 32);
    return true;
  }

  // Sends a watch call and does not wait for its answer; its sequence.
  uint32_t Park(const zebx::WatchFilter& filter, uint32_t hold_ms = 60000) {
    const uint32_t sequence = next_++;
    EXPECT_TRUE(client_.Send(Frame(kRequest, sequence, WatchRequest(domain_, filter, revision_,
                                                                     hold_ms))));
    return sequence;
  }

  // One more call, answered once every call before it was served (they are
  // served in turn): its answer, the store's revision. Frames before it are
  // collected in `before`.
  ReadFrame Sync(std::vector<ReadFrame>* before = nullptr) {
    const uint32_t sequence = next_++;
    if (!client_.Send(Frame(kRequest, sequence, CallHeader(root_, kRevision)))) return {};
    for (;;) {
      ReadFrame frame = client_.Read(kSettleTimeout);
      if (frame.status != ReadFrame::kFrame || frame.sequence == sequence) return frame;
      if (before != nullptr) before->push_back(std::move(frame));
    }
  }

  ReadFrame ReadFor(uint32_t sequence) { return client_.ReadFor(sequence, kSettleTimeout); }

 private:
  RawClient client_;
  uint32_t next_ = 1;
  uint32_t root_ = 0;
  uint32_t domain_ = 0;
  int64_t revision_ = 0;
};

class DaemonWatchesTest : public HardeningTest {
 protected:
  void TearDown() override {
    if (daemon_) daemon_->Finish();
    daemon_.reset();
    HardeningTest::TearDown();
  }

  void StartDaemon(const std::vector<std::pair<std::string, std::string>>& env) {
    if (daemon_) daemon_->Finish();
    daemon_.emplace(dir());
    daemon_->Start({"--db", ":memory:"}, env);
  }

  long ResidentKb() const { return InUseKbOf(daemon_->pid()); }

  // The daemon's memory in use once it has stopped changing.
  long SettledKb() const {
    return SettledValue([this] { return ResidentKb(); }, kSteadyFor, kSettleTimeout);
  }

  // A short watch through the library, on a connection of its own: the
  // refusal's reason, or empty when the daemon took it.
  static std::string LibraryWatchRefusal(const std::string& domain) {
    zebx::Result<zebx::Session> session = zebx::Connect();
    if (!session || !session->extended) return "no session";
    zebx::Result<std::shared_ptr<zebx::IDomain>> opened = session->extended->openDomain(domain);
    if (!opened) return opened.error();
    zebx::WatchRequest request;
    request.after = *session->extended->revision();
    request.filter = zebx::WatchFilter::Keys({"probe"});
    request.hold_ms = 1;
    const zebx::Result<zebx::WatchBatch> batch = (*opened)->watch(request);
    return batch ? std::string() : batch.error();
  }

  std::optional<SettingsDaemon> daemon_;
};

// A filter of one key of `bytes` bytes, told apart by `n`.
zebx::WatchFilter KeyOf(size_t bytes, int n) {
  std::string key = "k" + std::to_string(n) + ".";
  key.resize(std::max(bytes, key.size()), 'x');
  return zebx::WatchFilter::Keys({key});
}

TEST_F(DaemonWatchesTest, ManyWatchesParkOnOneConnectionAtAnEvenPaceAndGoAtOnceWhenItCloses) {
  const long n = EnvCount("ZEB_WATCHES_PARKED", kSmallParked);
  // The daemon is full once they are parked: a probe tells when they are gone.
  StartDaemon({{"ZEB_MAX_WATCHES", std::to_string(n)},
               {"ZEB_MAX_WATCHES_PER_CONNECTION", std::to_string(n)}});
  {
    // Warm: the pool's threads, the allocator's first arenas and the tables'
    // first buckets are in the baseline.
    RawWatcher warm;
    ASSERT_TRUE(warm.Open(SocketPath(), "watched"));
    for (int i = 0; i < 1000; ++i) warm.Park(zebx::WatchFilter::Keys({"warm" + std::to_string(i)}));
    ASSERT_EQ(warm.Sync().status, ReadFrame::kFrame);
  }
  ASSERT_TRUE(zeb_test::WaitUntil([] { return LibraryWatchRefusal("watched").empty(); },
                                  kSettleTimeout));
  const long before = SettledKb();

  auto watcher = std::make_unique<RawWatcher>();
  ASSERT_TRUE(watcher->Open(SocketPath(), "watched"));
  // Keys and prefixes, many of them sharing a prefix length or a key, none
  // but the one of "key.3" selecting it.
  auto filter_of = [](long i) {
    switch (i % 4) {
      case 0:
        return zebx::WatchFilter::Keys({"key." + std::to_string(i), "shared"});
      case 1:
        return zebx::WatchFilter::Prefix("prefix." + std::to_string(i) + ".");
      case 2:
        return zebx::WatchFilter::Prefix(std::string(1 + i % 13, 'p'));
      default:
        return zebx::WatchFilter::Keys({"key." + std::to_string(i)});
    }
  };
  std::vector<double> tenths;
  const auto start = Clock::now();
  for (long tenth = 0; tenth < 10; ++tenth) {
    const auto t0 = Clock::now();
    for (long i = tenth * n / 10; i < (tenth + 1) * n / 10; ++i) watcher->Park(filter_of(i));
    std::vector<ReadFrame> answered;
    ASSERT_EQ(watcher->Sync(&answered).status, ReadFrame::kFrame);
    ASSERT_TRUE(answered.empty()) << "kind " << int{answered[0].kind} << ": " << Text(answered[0]);
    tenths.push_back(MillisecondsSince(t0));
  }
  const double parked_ms = MillisecondsSince(start);
  const long held = ResidentKb();

  // A commit among them reaches the one watch of its key at once; another
  // takes its place.
  zebx::Result<zebx::Session> session = zebx::Connect();
  ASSERT_TRUE(session && session->extended);
  std::shared_ptr<zebx::IDomain> domain = *session->extended->openDomain("watched");
  const auto commit = Clock::now();
  ASSERT_TRUE(domain->write({{"key.3", "now"}}).ok());
  const ReadFrame answer = watcher->ReadFor(4 + 3);  // the first three opened the domain
  const double answered_ms = MillisecondsSince(commit);
  ASSERT_EQ(answer.status, ReadFrame::kFrame);
  EXPECT_EQ(answer.kind, kReply) << Text(answer);
  watcher->Park(filter_of(n));
  std::vector<ReadFrame> answered;
  ASSERT_EQ(watcher->Sync(&answered).status, ReadFrame::kFrame);
  EXPECT_TRUE(answered.empty()) << "a commit of one key answered more watches than its own";
  EXPECT_NE(LibraryWatchRefusal("watched").find("(ZEB_MAX_WATCHES)"), std::string::npos);

  const auto close = Clock::now();
  watcher.reset();
  const bool dropped = zeb_test::WaitUntil(
      [] { return LibraryWatchRefusal("watched").empty(); }, kSettleTimeout);
  const double dropped_ms = MillisecondsSince(close);
  EXPECT_TRUE(dropped) << "the closed connection's watches still fill the daemon";
  // The trim that gives the memory back runs at most once a second.
  const auto trimmed = Clock::now();
  const bool back = zeb_test::WaitUntil(
      [&] { return ResidentKb() <= before + kMaxResidueAfterCloseKb; }, kSettleTimeout);
  const double back_ms = back ? MillisecondsSince(trimmed) + dropped_ms : -1;
  const long after = SettledKb();

  std::string pace;
  for (double ms : tenths) pace += " " + std::to_string(static_cast<long>(ms));
  std::printf(
      "[ figures  ] %ld watches parked on one connection in %.0f ms (each tenth, ms:%s; the "
      "last %.2fx the first); a commit answered among them in %.2f ms; all gone %.0f ms "
      "after the close\n",
      n, parked_ms, pace.c_str(), tenths.back() / std::max(tenths.front(), 0.001), answered_ms,
      dropped_ms);
  std::printf(
      "[ figures  ] %ld parked watches: daemon memory %ld KiB before, %ld KiB held (%.0f B a "
      "watch), %ld KiB after the close (%+ld KiB; within 2 MiB %.0f ms after it)\n",
      n, before, held, static_cast<double>(held - before) * 1024 / n, after, after - before,
      back_ms);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(after - before, kMaxResidueAfterCloseKb);
  }
}

TEST_F(DaemonWatchesTest, TheLargestFilterAFrameCarriesCostsItsOwnBytesAndLittleMore) {
  StartDaemon({{"ZEB_MAX_WATCH_BYTES_PER_CONNECTION", std::to_string(size_t{1} << 30)},
               {"ZEB_MAX_WATCH_BYTES", std::to_string(size_t{1} << 30)}});
  auto watcher = std::make_unique<RawWatcher>();
  auto park_largest = [&](int n) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < kLargestFilterKeys; ++i) {
      std::string key = std::to_string(n) + "." + std::to_string(i) + ".";
      key.resize(kLargestFilterKeyBytes, 'k');
      keys.push_back(std::move(key));
    }
    watcher->Park(zebx::WatchFilter::Keys(std::move(keys)));
    std::vector<ReadFrame> answered;
    ASSERT_EQ(watcher->Sync(&answered).status, ReadFrame::kFrame);
    ASSERT_TRUE(answered.empty()) << Text(answered[0]);
  };
  // A first round, closed, and the first two of the second pay for what
  // every later one reuses: the frames' buffers the serving threads keep,
  // the decoding's scratch, the allocator's own choices as it settles.
  ASSERT_TRUE(watcher->Open(SocketPath(), "big"));
  const long base = SettledKb();
  for (int n = 0; n < kLargestFilters; ++n) park_largest(n);
  watcher = std::make_unique<RawWatcher>();
  // The close's trim of the allocator runs a moment later, at most once a
  // second: it is over before the count starts.
  if (kResidentSizeIsMeaningful) {
    ASSERT_TRUE(zeb_test::WaitUntil(
        [&] { return ResidentKb() <= base + kMaxResidueAfterCloseKb; }, kSettleTimeout));
  }
  ASSERT_TRUE(watcher->Open(SocketPath(), "big"));
  park_largest(0);
  park_largest(1);
  const long first = SettledKb();
  for (int n = 2; n < kLargestFilters; ++n) park_largest(n);
  const long last = SettledKb();
  const long own = static_cast<long>(kLargestFilterKeys * (4 + kLargestFilterKeyBytes));
  const long each = (last - first) * 1024 / (kLargestFilters - 2);
  std::printf(
      "[ figures  ] a filter of %zu keys of %zu bytes (%ld bytes as sent) costs the daemon "
      "%ld bytes (%+ld), over %d of them\n",
      kLargestFilterKeys, kLargestFilterKeyBytes, own, each, each - own, kLargestFilters - 2);
  if (kResidentSizeIsMeaningful) {
    EXPECT_LE(each, own + kMaxFilterOverheadBytes);
  }
}

// Each limit in turn: what is parked first, then the watch that would pass
// the limit, refused with its name; and once what was parked is answered or
// gone, the same watch is taken.
TEST_F(DaemonWatchesTest, AWatchOverABudgetIsRefusedNamingTheLimitUntilTheBudgetComesBack) {
  constexpr size_t kLarge = 3000;  // a filter of about 3 KB
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<int, size_t>> parked;  // (connection, key bytes)
    bool refused_through_the_library;            // else on connection 0
    size_t refused_bytes;
    std::string reason;
    std::string domain = "d";  // of every watch of the row
  } cases[] = {
      {"watches of one connection",
       {{"ZEB_MAX_WATCHES_PER_CONNECTION", "3"}},
       {{0, 10}, {0, 10}, {0, 10}},
       false,
       10,
       "this connection has 3 parked watches already; 3 is the most "
       "(ZEB_MAX_WATCHES_PER_CONNECTION)"},
      {"filter bytes of one connection",
       {{"ZEB_MAX_WATCH_BYTES_PER_CONNECTION", "4096"}},
       {{0, kLarge}},
       false,
       kLarge,
       "a watch filter of 3033 bytes does not fit: this connection's parked watches hold 3033 "
       "bytes of filters, 4096 is the most (ZEB_MAX_WATCH_BYTES_PER_CONNECTION)"},
      // The index keeps each watch's domain name, so a long one is charged too.
      {"a domain name's bytes of one connection",
       {{"ZEB_MAX_WATCH_BYTES_PER_CONNECTION", "4096"}},
       {{0, 10}},
       false,
       10,
       "a watch filter of 3042 bytes does not fit: this connection's parked watches hold 3042 "
       "bytes of filters, 4096 is the most (ZEB_MAX_WATCH_BYTES_PER_CONNECTION)",
       std::string(kLarge, 'n')},
      {"watches of the daemon",
       {{"ZEB_MAX_WATCHES", "4"}},
       {{0, 10}, {0, 10}, {1, 10}, {1, 10}},
       true,
       5,
       "the settings server holds 4 parked watches already; 4 is the most (ZEB_MAX_WATCHES)"},
      {"filter bytes of the daemon",
       {{"ZEB_MAX_WATCH_BYTES", "6100"}},
       {{0, kLarge}, {1, kLarge}},
       true,
       5,
       "a watch filter of 38 bytes does not fit: the settings server's parked watches hold "
       "6066 bytes of filters, 6100 is the most (ZEB_MAX_WATCH_BYTES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartDaemon(c.env);
    std::unique_ptr<RawWatcher> connections[2];
    for (auto& connection : connections) {
      connection = std::make_unique<RawWatcher>();
      ASSERT_TRUE(connection->Open(SocketPath(), c.domain));
    }
    int n = 0;
    for (const auto& [connection, bytes] : c.parked) connections[connection]->Park(KeyOf(bytes, n++));
    for (auto& connection : connections) {
      std::vector<ReadFrame> answered;
      ASSERT_EQ(connection->Sync(&answered).status, ReadFrame::kFrame);
      ASSERT_TRUE(answered.empty()) << Text(answered[0]);
    }
    RawWatcher& first = *connections[0];
    if (c.refused_through_the_library) {
      // The client's Result carries the reason.
      EXPECT_EQ(LibraryWatchRefusal(c.domain), c.reason);
      connections[0].reset();  // closed: its watches go
      EXPECT_TRUE(zeb_test::WaitUntil([&c] { return LibraryWatchRefusal(c.domain).empty(); },
                                      kSettleTimeout));
    } else {
      const ReadFrame refused = first.ReadFor(first.Park(KeyOf(c.refused_bytes, n)));
      ASSERT_EQ(refused.status, ReadFrame::kFrame);
      EXPECT_EQ(refused.kind, kError);
      EXPECT_EQ(Text(refused), c.reason);
      // A commit answers what the connection parked, which gives its budget back.
      zebx::Result<zebx::Session> session = zebx::Connect();
      ASSERT_TRUE(session && session->extended);
      std::vector<zeb::SettingItem> items;
      for (int i = 0; i < n; ++i) items.emplace_back(KeyOf(c.parked[i].second, i).keys[0], "v");
      ASSERT_TRUE((*session->extended->openDomain(c.domain))->write(items).ok());
      const ReadFrame taken = first.ReadFor(first.Park(KeyOf(c.refused_bytes, n), 1));
      ASSERT_EQ(taken.status, ReadFrame::kFrame);
      EXPECT_EQ(taken.kind, kReply) << Text(taken);
    }
  }
}

// A watch set's watches are parked watches, held to the same budgets: an add
// past a limit is refused naming it and adds none of its watches, a removal
// gives the room back, and the daemon's limit counts them with every other.
TEST_F(DaemonWatchesTest, AWatchSetIsHeldToTheWatchBudgets) {
  StartDaemon({{"ZEB_MAX_WATCHES_PER_CONNECTION", "3"},
               {"ZEB_MAX_WATCHES", "4"},
               {"ZEB_MAX_WATCH_BYTES_PER_CONNECTION", "4096"}});
  zebx::Result<zebx::Session> session = zebx::Connect();
  ASSERT_TRUE(session && session->extended);
  const zebx::RevisionMark now = *session->extended->revision();
  auto entries = [&](std::vector<uint64_t> tags) {
    std::vector<zebx::WatchSetEntry> out;
    for (uint64_t tag : tags) {
      out.push_back({tag, "d" + std::to_string(tag), zebx::WatchFilter::All(), now});
    }
    return out;
  };
  std::shared_ptr<zebx::IWatchSet> set = *session->extended->watchSet();
  const std::string per_connection =
      "this connection has 3 parked watches already; 3 is the most "
      "(ZEB_MAX_WATCHES_PER_CONNECTION)";
  const struct {
    const char* name;
    std::vector<uint64_t> removed;
    std::vector<uint64_t> added;
    std::string refused;  // empty: taken
    bool answer_first = false;  // a change of d1 taken by a next before the add
  } kSteps[] = {
      {"past the connection's limit", {}, {1, 2, 3, 4}, "domain \"d4\": " + per_connection},
      {"none of the refused add stayed", {}, {1, 2, 3}, ""},
      {"one more", {}, {4}, "domain \"d4\": " + per_connection},
      {"a tag in use", {}, {1}, "the watch set holds tag 1 already"},
      {"a tag twice", {}, {5, 5}, "a watch set's add names tag 5 twice"},
      {"a removal gives room back", {3}, {4}, ""},
      // Answered, a watch waits in the set's news unparked: it still counts.
      {"a watch answered still counts", {}, {6}, "domain \"d6\": " + per_connection, true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(set->remove(step.removed).ok());
    if (step.answer_first) {
      ASSERT_TRUE((*session->extended->openDomain("d1"))->write({zeb::SettingItem("k", "v")}).ok());
      ASSERT_TRUE(zeb_test::WaitUntil(
          [&] {
            zebx::Result<zebx::WatchSetBatch> batch = set->next(0);
            return batch && !batch->items.empty();
          },
          kSettleTimeout));
    }
    const zebx::Result<void> added = set->add(entries(step.added));
    EXPECT_EQ(added.ok() ? std::string() : added.error(), step.refused);
  }
  // A watch's domain name counts with its filter: the set keeps it.
  ASSERT_TRUE(set->remove({4}).ok());
  const zebx::Result<void> long_name =
      set->add({{7, std::string(5000, 'd'), zebx::WatchFilter::All(), now}});
  ASSERT_FALSE(long_name.ok());
  EXPECT_NE(long_name.error().find("a watch filter of 5032 bytes does not fit: this connection's "
                                   "parked watches hold 68 bytes of filters, 4096 is the most "
                                   "(ZEB_MAX_WATCH_BYTES_PER_CONNECTION)"),
            std::string::npos)
      << long_name.error();
  ASSERT_TRUE(set->add(entries({4})).ok());
  zebx::Result<zebx::Session> other = zebx::Connect();
  ASSERT_TRUE(other && other->extended);
  std::shared_ptr<zebx::IWatchSet> more = *other->extended->watchSet();
  ASSERT_TRUE(more->add(entries({10})).ok());
  const zebx::Result<void> refused = more->add(entries({11}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "domain \"d11\": the settings server holds 4 parked watches already; 4 is the most "
            "(ZEB_MAX_WATCHES)");
  set.reset();  // released: its watches go
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return more->add(entries({11})).ok(); }, kSettleTimeout));
}

// A typo in a limit must not silently leave the default in force.
TEST_F(DaemonWatchesTest, AMalformedLimitStopsTheDaemonAtStartNamingIt) {
  for (const char* value : {"0", "12k", "-1", "262144"}) {
    SCOPED_TRACE(value);
    zeb_test::ChildOptions options;
    options.argv = {SettingsDaemon::Program(), "--db", ":memory:"};
    options.env = {{"VORN_RUNTIME_DIR", dir()}, {"ZEB_MAX_WATCHES", value}};
    options.stderr_path = dir() + "/refused.log";
    zeb_test::ChildProcess daemon(options);
    EXPECT_EQ(zeb_test::ChildProcess::DescribeStatus(daemon.Wait()), "exited with 1");
    EXPECT_NE(zeb_test::ReadFileForTest(options.stderr_path)
                  .find(std::string("ZEB_MAX_WATCHES='") + value + "' is not a number from 1 to 262143"),
              std::string::npos)
        << zeb_test::ReadFileForTest(options.stderr_path);
  }
}

}  // namespace
}  // namespace zeb_hardening
