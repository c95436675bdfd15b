// The daemon's schema file: what a domain declares for a key, and the
// refusal of a file that does not load, saying where.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_support.h"
#include "settings_schema.h"
#include "support/process.h"

namespace zeb::settingsd {
namespace {

using ::testing::HasSubstr;
using zeb_test::ScopedTempDir;

// Feeds JSON text and files to the schema class and checks what its lookups answer or what its
// errors say. Parse takes the text and a label for it, Load takes a path, and both report a
// refusal by throwing a SchemaError whose message carries that label or path. Find then answers by
// domain and key, with null for a pair that is not declared. The refusal tests run tables of cases
// in which returning normally counts as the failure.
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
  // An empty declaration is still a declaration: the pointer is non-null and both lists are empty,
  // which keeps it distinct from an undeclared key.
  const DeclaredValues* bare = schema.Find("default", "bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(bare->sub_keys.empty() && bare->values.empty());

  // The domain called "default" is no fallback: its keys are not found through "audio", nor the
  // other way round.
  EXPECT_EQ(schema.Find("audio", "display.resolution"), nullptr);  // another domain's key
  EXPECT_EQ(schema.Find("default", "volume"), nullptr);
  EXPECT_EQ(schema.Find("default", "display"), nullptr);  // no prefix matching
  EXPECT_NE(schema.Find("audio", "volume"), nullptr);
  EXPECT_EQ(SettingsSchema().Find("default", "theme"), nullptr);
}

TEST(SettingsSchemaTest, RefusesMalformedDocumentsSayingWhere) {
  // Reasons are matched as substrings, so some leave out the leading domain and key. Rows count
  // from 0: with sub-keys "w" and "h", row 0 holds two strings and passes, row 1 holds one, hence
  // "/values/1: expected 2 values, one per sub-key, got 1".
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
      // Reached only if nothing was thrown; the failure is non-fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const SchemaError& e) {
      EXPECT_THAT(e.what(), HasSubstr("my-schema.json"));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(SettingsSchemaTest, LoadNamesAFileItCannotRead) {
  ScopedTempDir dir("zeb-schema");
  // Nothing is created in the fresh directory, so the first path does not exist, while the second
  // exists but is no file.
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
  // The macro must expand to a string literal, since it is joined to the path by literal
  // concatenation. A refused file throws here and fails the test with the reason.
  const SettingsSchema schema =
      SettingsSchema::Load(ZEB_SOURCE_DIR "/apps/settingsd/demo-schema.json");
  EXPECT_NE(schema.Find("default", "display.resolution"), nullptr);
}

}  // namespace
}  // namespace zeb::settingsd
