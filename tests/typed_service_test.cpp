// The daemon's service with a typed schema, as clients of both modules reach
// it over the socket: every write path (a load in parts among them) checked
// with nothing written on a refusal, defaults on reads, removals back to the default for a watcher,
// descriptions, possible values of an enum, and a schema change that keeps
// every stored value and lists those that no longer fit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rix/rix_testing.h"
#include "settings_schema.h"
#include "settings_service.h"
#include "settings_store.h"
#include "support/process.h"
#include "support/typed_entry.h"
#include "support/watch_events.h"
#include "vorn/call_outcome.h"
#include "vorn/testing.h"
#include "zeb/zebx.h"

namespace zeb::settingsd {
namespace {

namespace vorn = brel::shelf::vorn;
namespace zebx = brel::iface::zebx;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::ISettings;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;
using brel::iface::zeb::SettingValues;
using ::testing::HasSubstr;
using Items = std::vector<SettingItem>;

constexpr char kSchema[] = R"({
  "d": {
    "theme": {"type": "enum", "choices": ["light", "dark"], "default": "light",
              "summary": "Colour scheme", "description": "Dark suits dim rooms."},
    "level": {"type": "int", "min": 0, "max": 100, "default": "70"},
    "scale": {"type": "double", "min": 0.5, "max": 4},
    "on": {"type": "bool"},
    "name": {"type": "string", "max_bytes": 8, "default": ""},
    "mode": {"type": "enum", "choices": ["a", "b"], "values": [["a"]]},
    "free": {"values": [["x"], ["y"]]}
  },
  "v1": {"theme": {"values": [["light"], ["dark"]]}}
})";

std::shared_ptr<const SettingsSchema> Schema(const std::string& text) {
  return std::make_shared<const SettingsSchema>(SettingsSchema::Parse(text, "test"));
}

class TypedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::SetTransportForTesting(vorn::TransportKind::kSocket);
    server_->Publish();
  }
  void TearDown() override {
    server_->Withdraw();
    vorn::SetTransportForTesting(vorn::TransportKind::kAuto);
  }

  std::shared_ptr<ISettings> Settings(const std::string& domain) {
    std::shared_ptr<IZebServer> root = IZebServer::Connect();
    return root ? root->getSettingsServer(domain) : nullptr;
  }
  std::shared_ptr<zebx::IDomain> Extended(const std::string& domain) {
    zebx::Result<zebx::Session> session = zebx::Connect();
    if (!session || !session->extended) return nullptr;
    return session->extended->openDomain(domain).value();
  }
  std::shared_ptr<zebx::IZebxServer> ExtendedServer() {
    zebx::Result<zebx::Session> session = zebx::Connect();
    return session ? session->extended : nullptr;
  }
  // What the store holds for `domain`, as "key=value" in key order.
  std::vector<std::string> Stored(const std::string& domain) {
    std::vector<std::string> out;
    for (const StoredSetting& s : store_->Get(domain, {})) out.push_back(s.key + "=" + s.value);
    return out;
  }

  zeb_test::ScopedTempDir dir_{"zeb-typed"};
  zeb_test::ScopedEnv runtime_dir_{"VORN_RUNTIME_DIR", dir_.path() + "/run"};
  rix::ScopedRecorderForTesting reports_;
  const std::shared_ptr<SettingsStore> store_ =
      std::make_shared<SettingsStore>(dir_.path() + "/settings.db");
  const std::shared_ptr<SettingsServer> server_ =
      std::make_shared<SettingsServer>(store_, Schema(kSchema));
};

// Each row through each write path of both modules, as the second item of a
// call whose first fits: a refused call fails at the server with the refusal
// and leaves the domain as it was (a replace removes nothing either).
TEST_F(TypedServiceTest, EveryWritePathRefusesAValueOutsideItsTypeAndWritesNothing) {
  const struct {
    const char* key;
    std::string value;
    const char* refusal;  // empty: written
  } kRows[] = {
      {"theme", "dark", ""},
      {"theme", "purple", R"(theme: "purple" is not one of light, dark)"},
      {"level", "100", ""},
      {"level", "150", R"(level: "150" is above the maximum 100)"},
      {"level", "07", R"(level: "07" is not an integer)"},
      {"scale", "0.25", R"(scale: "0.25" is below the minimum 0.5)"},
      {"scale", "nan", R"(scale: "nan" is not a number)"},
      {"on", "yes", R"(on: "yes" is not true or false)"},
      {"name", "nine byte", R"(name: "nine byte" is longer than 8 bytes)"},
      {"mode", "b", ""},  // a value its "values" do not list is still of its type
      {"free", "anything", ""},
      {"undeclared", std::string("\0\xff", 2), ""},
  };
  const struct {
    const char* name;
    std::function<std::string(const Items&)> write;  // the failure's reason, empty on success
  } kPaths[] = {
      {"setSetting",
       [&](const Items& items) {
         // Held past the outcome: its release call would be the last call.
         const std::shared_ptr<ISettings> settings = Settings("d");
         settings->setSetting(items);
         const vorn::CallOutcome& outcome = vorn::LastCallOutcome();
         if (outcome.ok()) return std::string();
         EXPECT_EQ(outcome.status, vorn::CallStatus::kFailedAtServer);
         return outcome.reason;
       }},
      {"write",
       [&](const Items& items) {
         const zebx::Result<zebx::Revision> r = Extended("d")->write(items);
         return r ? std::string() : r.outcome().reason;
       }},
      {"replace",
       [&](const Items& items) {
         const zebx::Result<zebx::Revision> r = Extended("d")->replace(items);
         return r ? std::string() : r.outcome().reason;
       }},
      // The bulk forms check the views before the store sees them.
      {"writeItems",
       [&](const Items& items) {
         std::vector<std::string> bytes;
         for (const SettingItem& item : items) {
           bytes.push_back(item.getKey());
           bytes.push_back(item.getValue());
         }
         std::vector<zebx::ItemView> views;
         for (size_t i = 0; i < bytes.size(); i += 2) views.push_back({bytes[i], bytes[i + 1]});
         const zebx::Result<zebx::Revision> r = Extended("d")->writeItems(views);
         return r ? std::string() : r.outcome().reason;
       }},
      // A load in parts: each add is checked, and a refused one ends it here.
      {"load",
       [&](const Items& items) {
         std::shared_ptr<zebx::ILoad> load = Extended("d")->load(false).value();
         for (const SettingItem& item : items) {
           const zebx::Result<void> added = load->add({item});
           if (!added) return added.outcome().reason;
         }
         const zebx::Result<zebx::Revision> r = load->commit();
         return r ? std::string() : r.outcome().reason;
       }},
  };
  for (const auto& path : kPaths) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(path.name) + " " + row.key + "=" + row.value);
      store_->Replace("d", 1, [](size_t) { return StoredSetting{"kept", "before"}; });
      const std::string reason = path.write({SettingItem("level", "1"), SettingItem(row.key, row.value)});
      if (*row.refusal == '\0') {
        EXPECT_EQ(reason, "");
        EXPECT_THAT(Stored("d"), ::testing::Contains(std::string(row.key) + "=" + row.value));
      } else {
        EXPECT_THAT(reason, HasSubstr(row.refusal));
        EXPECT_EQ(Stored("d"), std::vector<std::string>{"kept=before"});
      }
    }
  }
  // A schema of the first form checks nothing, as before.
  const std::shared_ptr<ISettings> v1 = Settings("v1");
  v1->setSetting({SettingItem("theme", "purple")});
  EXPECT_TRUE(vorn::LastCallOutcome().ok()) << vorn::LastCallOutcome().reason;
  EXPECT_EQ(Stored("v1"), std::vector<std::string>{"theme=purple"});
}

TEST_F(TypedServiceTest, AnUnsetKeyReadsAsItsDefaultUntilItIsSetAndAgainOnceItIsReset) {
  std::shared_ptr<ISettings> settings = Settings("d");
  std::shared_ptr<zebx::IDomain> domain = Extended("d");
  const SettingKeys asked{"theme", "scale", "level", "missing", "theme", "name"};
  const std::vector<std::string> keys(asked.begin(), asked.end());

  // In the order asked, a key asked twice answered twice; no default, nothing.
  EXPECT_EQ(settings->getSetting(asked),
            (Items{{"theme", "light"}, {"level", "70"}, {"theme", "light"}, {"name", ""}}));
  const auto typed = zeb_test::TypedEntryOf;
  // read answers the same entries as readTyped, without their sources.
  const auto read_both = [&](const std::vector<std::string>& which) {
    zebx::TypedSnapshot snapshot = domain->readTyped(which).value();
    const std::vector<zebx::Entry> plain(snapshot.entries.begin(), snapshot.entries.end());
    EXPECT_EQ(domain->read(which).value().entries, plain);
    return snapshot.entries;
  };
  EXPECT_EQ(read_both(keys), (std::vector<zebx::TypedEntry>{
                                 typed("theme", "light", 0, zebx::Source::kDefault),
                                 typed("level", "70", 0, zebx::Source::kDefault),
                                 typed("theme", "light", 0, zebx::Source::kDefault),
                                 typed("name", "", 0, zebx::Source::kDefault)}));

  const zebx::Revision set = domain->write({SettingItem("level", "5")}).value();
  EXPECT_EQ(settings->getSetting(asked),
            (Items{{"theme", "light"}, {"level", "5"}, {"theme", "light"}, {"name", ""}}));
  EXPECT_EQ(read_both({"level", "theme"}),
            (std::vector<zebx::TypedEntry>{typed("level", "5", set, zebx::Source::kStored),
                                           typed("theme", "light", 0, zebx::Source::kDefault)}));
  // Listings hold what is stored, and nothing else.
  EXPECT_EQ(settings->getSetting({}), (Items{{"level", "5"}}));
  EXPECT_EQ(read_both({}),
            (std::vector<zebx::TypedEntry>{typed("level", "5", set, zebx::Source::kStored)}));
  EXPECT_EQ(domain->listKeys().value(), std::vector<std::string>{"level"});
  EXPECT_EQ(ExtendedServer()->listDomains().value(), std::vector<std::string>{"d"});

  // A reset is a removal: the stored value goes and the default is back.
  EXPECT_EQ(domain->remove({"level"}).value().removed, std::vector<std::string>{"level"});
  EXPECT_EQ(settings->getSetting({"level"}), (Items{{"level", "70"}}));
  EXPECT_TRUE(domain->listKeys().value().empty());
  // A key of the first form has no default.
  EXPECT_TRUE(Settings("v1")->getSetting({"theme"}).empty());
  EXPECT_TRUE(reports_.Fatals().empty());
}

TEST_F(TypedServiceTest, DefaultsThatWouldOverflowAnAnswerFailTheCallAsTheStoreDoes) {
  const std::string big(1024, 'x');
  server_->ReplaceSchema(Schema(R"({"d": {"k": {"type": "string", "default": ")" + big + R"("}}})"));
  const SettingKeys asked(kMaxKeysPerCall, "k");  // ten thousand defaults of 1 KiB
  const std::shared_ptr<ISettings> settings = Settings("d");
  EXPECT_TRUE(settings->getSetting(asked).empty());
  EXPECT_THAT(vorn::LastCallOutcome().reason, HasSubstr("the answer exceeds the 4 MiB frame limit"));
  const zebx::Result<zebx::Snapshot> read =
      Extended("d")->read(std::vector<std::string>(asked.begin(), asked.end()));
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.outcome().reason, HasSubstr("the answer exceeds the 4 MiB frame limit"));
}

TEST_F(TypedServiceTest, AWatcherLearnsThatARemovalBroughtAKeyBackToItsDefault) {
  zeb_test::WatchEvents events(std::chrono::seconds(10));
  zebx::Watch::Options options;
  options.domain = "d";
  zebx::Result<std::unique_ptr<zebx::Watch>> watch = zebx::Watch::Start(options, events.Callback());
  ASSERT_TRUE(watch.ok()) << watch.error();
  std::shared_ptr<zebx::IDomain> domain = Extended("d");
  ASSERT_TRUE(domain->write({SettingItem("level", "5"), SettingItem("scale", "1")}).ok());
  ASSERT_TRUE(domain->remove({"level", "scale"}).ok());
  const std::vector<zebx::WatchEvent> seen = events.First(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].kind, zebx::WatchEvent::Kind::kRemoved);
  EXPECT_EQ(seen[2].key, "level");
  EXPECT_EQ(seen[2].value, "70") << "the default it reads as now";
  EXPECT_EQ(seen[3].kind, zebx::WatchEvent::Kind::kRemoved);
  EXPECT_EQ(seen[3].key, "scale");
  EXPECT_EQ(seen[3].value, "") << "no default";
}

TEST_F(TypedServiceTest, DescribesWhatTheSchemaSaysOfEachKey) {
  const std::vector<zebx::KeyDescription> described =
      Extended("d")->describe({"theme", "level", "scale", "name", "free", "missing"}).value();
  ASSERT_EQ(described.size(), 6u);
  const zebx::KeyDescription& theme = described[0];
  EXPECT_TRUE(theme.declared);
  EXPECT_EQ(theme.type, "enum");
  EXPECT_EQ(theme.choices, (std::vector<std::string>{"light", "dark"}));
  EXPECT_TRUE(theme.has_default);
  EXPECT_EQ(theme.default_value, "light");
  EXPECT_EQ(theme.summary, "Colour scheme");
  EXPECT_EQ(theme.description, "Dark suits dim rooms.");
  EXPECT_EQ(described[1].type, "int");
  EXPECT_EQ(described[1].min, "0");
  EXPECT_EQ(described[1].max, "100");
  EXPECT_EQ(described[2].min, "0.5");
  EXPECT_EQ(described[2].max, "4");
  EXPECT_FALSE(described[2].has_default);
  EXPECT_EQ(described[3].max_bytes, "8");
  EXPECT_TRUE(described[3].has_default) << "an empty default is a default";
  EXPECT_EQ(described[4].type, "");
  EXPECT_EQ(described[4].values, (std::vector<std::vector<std::string>>{{"x"}, {"y"}}));
  EXPECT_EQ(described[5].key, "missing");
  EXPECT_FALSE(described[5].declared);

  const zebx::Result<std::string> schema = ExtendedServer()->schema();
  ASSERT_TRUE(schema.ok()) << schema.error();
  EXPECT_EQ(*schema, SettingsSchema::Parse(kSchema, "again").text());
}

TEST_F(TypedServiceTest, AnEnumWithoutValuesOffersItsChoicesAsPossibleValues) {
  std::shared_ptr<ISettings> settings = Settings("d");
  const auto rows = [](std::vector<SettingValues> values) {
    return PossibleValues(SettingKeys(), std::move(values));
  };
  EXPECT_EQ(settings->getPossibleValues("theme"), rows({{"light"}, {"dark"}}));
  EXPECT_EQ(settings->getPossibleValues("mode"), rows({{"a"}})) << "its own values first";
  EXPECT_EQ(settings->getPossibleValues("free"), rows({{"x"}, {"y"}}));
  EXPECT_EQ(settings->getPossibleValues("level"), PossibleValues());
  EXPECT_EQ(Settings("v1")->getPossibleValues("theme"), rows({{"light"}, {"dark"}}));
}

// A new schema rewrites nothing: a stored value it no longer takes stays,
// reads as it was, is listed by check, and may not be written again.
TEST_F(TypedServiceTest, ASchemaChangeKeepsEveryValueAndCheckListsThoseThatNoLongerFit) {
  std::shared_ptr<zebx::IDomain> domain = Extended("d");
  ASSERT_TRUE(domain->write({SettingItem("theme", "dark"), SettingItem("level", "50")}).ok());
  ASSERT_TRUE(Extended("other")->write({SettingItem("theme", "dark")}).ok());
  EXPECT_TRUE(ExtendedServer()->check().value().misfits.empty());

  server_->ReplaceSchema(Schema(R"({"d": {
      "theme": {"type": "enum", "choices": ["light", "sepia"]},
      "level": {"type": "int", "max": 10}}})"));
  EXPECT_EQ(Stored("d"), (std::vector<std::string>{"level=50", "theme=dark"}));
  EXPECT_EQ(Settings("d")->getSetting({"theme"}), (Items{{"theme", "dark"}}));
  const zebx::CheckReport report = ExtendedServer()->check().value();
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.checked, 2u) << "only the domain with typed keys is read";
  ASSERT_EQ(report.misfits.size(), 2u);
  EXPECT_EQ(report.misfits[0].domain, "d");
  EXPECT_EQ(report.misfits[0].key, "level");
  EXPECT_EQ(report.misfits[0].value, "50");
  EXPECT_EQ(report.misfits[0].reason, R"(level: "50" is above the maximum 10)");
  EXPECT_EQ(report.misfits[1].reason, R"(theme: "dark" is not one of light, sepia)");
  EXPECT_EQ(server_->CheckStored().misfits.size(), 2u);

  EXPECT_FALSE(domain->write({SettingItem("theme", "dark")}).ok());
  ASSERT_TRUE(domain->remove({"level"}).ok());
  EXPECT_EQ(ExtendedServer()->check().value().misfits.size(), 1u);

  // A load whose adds fitted when they came is checked again at its commit
  // under a schema that came in since.
  std::shared_ptr<zebx::ILoad> load = domain->load(true).value();
  ASSERT_TRUE(load->add({SettingItem("level", "9"), SettingItem("theme", "sepia")}).ok());
  server_->ReplaceSchema(Schema(R"({"d": {"level": {"type": "int", "max": 5}}})"));
  const zebx::Result<zebx::Revision> committed = load->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.outcome().reason, R"(level: "9" is above the maximum 5)");
  EXPECT_EQ(Stored("d"), std::vector<std::string>{"theme=dark"});
}

}  // namespace
}  // namespace zeb::settingsd
