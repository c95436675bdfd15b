// The bulk forms of the extended interface against the daemon's service,
// over both transports: writes and replaces from views that read back as the
// base's calls answer them, reads whose answers outlive their call, refusals
// that write nothing, and a domain read in parts at one revision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rix/rix_testing.h"
#include "settings_schema.h"
#include "settings_service.h"
#include "settings_store.h"
#include "support/process.h"
#include "support/transports.h"
#include "vorn/testing.h"
#include "zeb/zebx.h"

namespace zeb::settingsd {
namespace {

namespace vorn = brel::shelf::vorn;
namespace zebx = brel::iface::zebx;
using ::testing::HasSubstr;

constexpr char kSchema[] = R"({"typed": {"level": {"type": "int", "max": 9, "default": "5"}}})";

// "key=value@revision" per entry; "(default)" for a default.
std::vector<std::string> Lines(const zebx::EntriesSnapshot& snapshot) {
  std::vector<std::string> out;
  for (const zebx::EntryView& e : snapshot) {
    out.push_back(std::string(e.key) + "=" + std::string(e.value) +
                  (e.source == zebx::Source::kDefault ? "(default)" : "@" + std::to_string(e.revision)));
  }
  return out;
}

std::vector<std::string> Lines(const zebx::Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const zebx::Entry& e : snapshot.entries) {
    out.push_back(e.key + "=" + e.value + "@" + std::to_string(e.revision));
  }
  return out;
}

class BulkService : public ::testing::TestWithParam<vorn::TransportKind> {
 protected:
  void SetUp() override {
    vorn::SetTransportForTesting(GetParam());
    server_->Publish();
    zebx::Result<zebx::Session> session = zebx::Connect();
    ASSERT_TRUE(session.ok()) << session.error();
    ASSERT_TRUE(session->extended) << session->unavailable;
    extended_ = session->extended;
  }
  void TearDown() override {
    extended_.reset();
    server_->Withdraw();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
  }
  std::shared_ptr<zebx::IDomain> Domain(const std::string& name) {
    return extended_->openDomain(name).value();
  }

  zeb_test::ScopedTempDir dir_{"zeb-bulk"};
  zeb_test::ScopedEnv runtime_dir_{"VORN_RUNTIME_DIR", dir_.path() + "/run"};
  rix::ScopedRecorderForTesting reports_;
  const std::shared_ptr<SettingsStore> store_ =
      std::make_shared<SettingsStore>(dir_.path() + "/settings.db");
  const std::shared_ptr<SettingsServer> server_ = std::make_shared<SettingsServer>(
      store_, std::make_shared<const SettingsSchema>(SettingsSchema::Parse(kSchema, "test")));
  std::shared_ptr<zebx::IZebxServer> extended_;
};

TEST_P(BulkService, ViewsWriteReplaceAndReadWhatTheBaseCallsDo) {
  std::shared_ptr<zebx::IDomain> domain = Domain("d");
  // Arbitrary bytes, an empty value, and one key twice: the later wins.
  const std::string binary("\0\xff", 2);
  const std::vector<zebx::ItemView> items = {
      {"a", "1"}, {"b", binary}, {"c", ""}, {"a", "2"}};
  const zebx::Revision written = domain->writeItems(items).value();

  const std::vector<std::string> expected = {"a=2@" + std::to_string(written),
                                             "b=" + binary + "@" + std::to_string(written),
                                             "c=@" + std::to_string(written)};
  EXPECT_EQ(Lines(domain->read({}).value()), expected);
  zebx::EntriesSnapshot all = domain->readItems(zebx::ReadRequest{}).value();
  EXPECT_EQ(Lines(all), expected);
  EXPECT_EQ(all.mark(), (zebx::RevisionMark{store_->history_id(), written}));
  EXPECT_FALSE(all.more());

  // Named keys in the order asked, twice where asked twice, the unset left out.
  const std::vector<std::string_view> keys = {"c", "missing", "a", "c"};
  zebx::ReadRequest named;
  named.keys = keys;
  zebx::EntriesSnapshot some = domain->readItems(named).value();
  // The answer owns its bytes: it outlives the domain and the connection.
  domain.reset();
  extended_.reset();
  EXPECT_EQ(Lines(some), (std::vector<std::string>{"c=@" + std::to_string(written),
                                                   "a=2@" + std::to_string(written),
                                                   "c=@" + std::to_string(written)}));

  extended_ = zebx::Connect().value().extended;
  domain = Domain("d");
  const zebx::Revision replaced = domain->replaceItems(std::vector<zebx::ItemView>{{"b", "x"}}).value();
  EXPECT_GT(replaced, written);
  EXPECT_EQ(Lines(domain->read({}).value()),
            (std::vector<std::string>{"b=x@" + std::to_string(replaced)}));
}

// A refused bulk write writes nothing; the reasons are the base's.
TEST_P(BulkService, ARefusedWriteOfViewsWritesNothing) {
  std::shared_ptr<zebx::IDomain> domain = Domain("typed");
  ASSERT_TRUE(domain->writeItems(std::vector<zebx::ItemView>{{"kept", "1"}}).ok());
  const std::vector<zebx::ItemView> too_many(kMaxEntriesPerCall + 1, zebx::ItemView{"k", "v"});
  const struct {
    const char* name;
    std::vector<zebx::ItemView> items;
    const char* reason;
  } kCases[] = {
      {"an empty key", {{"x", "1"}, {"", "2"}}, "a key is empty"},
      {"a value outside its type", {{"x", "1"}, {"level", "10"}}, R"(level: "10" is above)"},
      {"more items than a call takes", too_many, "at most 10000"},
  };
  for (const auto& c : kCases) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (replace ? " (replace)" : " (write)"));
      const zebx::Result<zebx::Revision> r =
          replace ? domain->replaceItems(c.items) : domain->writeItems(c.items);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.outcome().status, vorn::CallStatus::kFailedAtServer);
      EXPECT_THAT(r.outcome().reason, HasSubstr(c.reason));
      EXPECT_EQ(store_->Get("typed", {}).size(), 1u);
    }
  }
}

TEST_P(BulkService, ANamedReadAnswersDefaultsAndOnlyKeysWhenAsked) {
  std::shared_ptr<zebx::IDomain> domain = Domain("typed");
  const zebx::Revision set = domain->writeItems(std::vector<zebx::ItemView>{{"other", "v"}}).value();
  const std::vector<std::string_view> keys = {"level", "other"};
  zebx::ReadRequest request;
  request.keys = keys;
  EXPECT_EQ(Lines(domain->readItems(request).value()),
            (std::vector<std::string>{"level=5(default)", "other=v@" + std::to_string(set)}));
  request.keys_only = true;
  EXPECT_EQ(Lines(domain->readItems(request).value()),
            (std::vector<std::string>{"level=(default)", "other=@" + std::to_string(set)}));
}

// An answer past the frame limit: a read of named keys fails (a few bytes
// of request may name one large value many times over), a read of the whole
// domain stops and says there is more.
TEST_P(BulkService, AnAnswerPastTheFrameLimitFailsANamedReadAndEndsAPart) {
  const std::string large(1 << 20, 'v');
  std::vector<zebx::ItemView> items;
  const std::vector<std::string> names = {"k0", "k1", "k2", "k3", "k4", "k5"};
  for (const std::string& name : names) items.push_back({name, large});
  std::shared_ptr<zebx::IDomain> domain = Domain("big");
  // Half at a time: the whole is past the frame limit as a request too.
  ASSERT_TRUE(domain->writeItems(zebx::Span<zebx::ItemView>(items.data(), 3)).ok());
  ASSERT_TRUE(domain->writeItems(zebx::Span<zebx::ItemView>(items.data() + 3, 3)).ok());

  const std::vector<std::string_view> keys(5, "k0");
  zebx::ReadRequest named;
  named.keys = keys;
  const zebx::Result<zebx::EntriesSnapshot> failed = domain->readItems(named);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.outcome().reason, HasSubstr("frame limit"));

  std::vector<std::string> read;
  zebx::ReadRequest part;
  std::string from;
  int parts = 0;
  for (;; ++parts) {
    part.from = from;
    zebx::EntriesSnapshot page = domain->readItems(part).value();
    part.at = page.mark();
    for (const zebx::EntryView& e : page) {
      EXPECT_EQ(e.value, large);
      read.emplace_back(e.key);
    }
    if (!page.more()) break;
    ASSERT_FALSE(page.empty());
    from = page.NextFrom();
  }
  EXPECT_EQ(read, names);
  EXPECT_GE(parts, 1);  // the 6 MiB took at least two answers
}

// Parts at one revision: changes elsewhere leave them be; a change of the
// domain itself between parts fails the next one, which says to begin anew.
TEST_P(BulkService, PartsAtOneRevisionFailOnceTheirDomainChanged) {
  std::shared_ptr<zebx::IDomain> domain = Domain("d");
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("key" + std::to_string(i));
  std::vector<zebx::ItemView> items;
  for (const std::string& n : names) items.push_back({n, n});
  ASSERT_TRUE(domain->writeItems(items).ok());

  zebx::ReadRequest request;
  request.limit = 4;
  zebx::EntriesSnapshot first = domain->readItems(request).value();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_TRUE(first.more());
  // Another domain's commit raises the store's revision, not this domain's.
  ASSERT_TRUE(Domain("other")->writeItems(std::vector<zebx::ItemView>{{"x", "1"}}).ok());

  std::string from = first.NextFrom();
  request.at = first.mark();
  request.from = from;
  zebx::EntriesSnapshot second = domain->readItems(request).value();
  EXPECT_EQ(second.mark(), first.mark());
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].key, "key4");

  ASSERT_TRUE(domain->remove({"key9"}).ok());
  from = second.NextFrom();
  request.from = from;
  const zebx::Result<zebx::EntriesSnapshot> changed = domain->readItems(request);
  ASSERT_FALSE(changed.ok());
  EXPECT_THAT(changed.outcome().reason, HasSubstr("the domain changed since revision"));

  const struct {
    const char* name;
    zebx::RevisionMark at;
    const char* reason;
  } kCases[] = {
      {"ahead of the store", {0, store_->revision() + 5}, "is ahead of the store's"},
      {"of another history", {store_->history_id() + 1, 1}, "another history"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    request.at = c.at;
    const zebx::Result<zebx::EntriesSnapshot> r = domain->readItems(request);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.outcome().reason, HasSubstr(c.reason));
  }
}

INSTANTIATE_TEST_SUITE_P(OnEachTransport, BulkService, zeb_test::EachTransport(),
                         zeb_test::TransportName);

}  // namespace
}  // namespace zeb::settingsd
