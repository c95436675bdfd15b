// The daemon's typed schema: the second form of a key's entry, the rules it
// makes, their text forms and refusals, and the domain patterns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "key_index.h"
#include "settings_schema.h"
#include "value_rule.h"

namespace zeb::settingsd {
namespace {

using ::testing::HasSubstr;

// Checks a typed settings schema from parse to answer: JSON text goes through
// SettingsSchema::Parse, and the tests then ask the result either for a key's KeySchema or for the
// refusal a write would get, where an empty string means the value is taken. KeyWith serves the
// two tables by wrapping one entry as key "k" of domain "d" in a document named "inline", the
// names their expected messages contain. The other schema tests parse whole documents to cover
// shortened messages, kept metadata, untyped entries and domain patterns. The last test covers
// KeyIndex alone, the lookup from a key to its position. No state is shared between tests.
SettingsSchema KeyWith(const std::string& entry) {
  // The entry is pasted in as raw JSON, so it has to be one complete object: {"type": "bool"}
  // becomes {"d": {"k": {"type": "bool"}}}. A SchemaError from Parse is left to reach the caller,
  // which the table of bad entries depends on.
  return SettingsSchema::Parse(R"({"d": {"k": )" + entry + "}}", "inline");
}

// Each row: a key's entry, a value written to it, and what a write is told:
// empty when the value is taken, else the refusal after "k: ".
TEST(TypedSchemaTest, ChecksEveryTypeAndRuleWithTheReasonAWriteIsGiven) {
  // Far over both the 4-byte limit of its row and the length a message quotes. The expected text
  // keeps 32 of the 300 bytes, while the 5-byte "abcde" is quoted whole.
  const std::string kLong(300, 'a');
  const struct {
    const char* entry;
    std::string value;
    std::string refusal;
  } cases[] = {
      // No type: anything, as in the first form.
      {R"({"values": [["x"]]})", "anything at all", ""},
      {R"({})", std::string("\0\xff", 2), ""},

      {R"({"type": "string"})", std::string("\0\xff", 2), ""},
      {R"({"type": "string"})", "", ""},
      {R"({"type": "string", "max_bytes": 4})", "abcd", ""},
      {R"({"type": "string", "max_bytes": 4})", "abcde", R"("abcde" is longer than 4 bytes)"},
      {R"({"type": "string", "max_bytes": 0})", "", ""},
      // A long value is cut short, and its length given.
      {R"({"type": "string", "max_bytes": 4})", kLong,
       "\"" + std::string(32, 'a') + "...\" (300 bytes) is longer than 4 bytes"},

      {R"({"type": "bool"})", "true", ""},
      {R"({"type": "bool"})", "false", ""},
      {R"({"type": "bool"})", "True", R"("True" is not true or false)"},
      {R"({"type": "bool"})", "1", R"("1" is not true or false)"},
      {R"({"type": "bool"})", "true ", R"("true " is not true or false)"},
      {R"({"type": "bool"})", "", R"("" is not true or false)"},

      {R"({"type": "int"})", "0", ""},
      {R"({"type": "int"})", "-12", ""},
      {R"({"type": "int"})", "9223372036854775807", ""},
      {R"({"type": "int"})", "-9223372036854775808", ""},
      {R"({"type": "int"})", "9223372036854775808",
       R"("9223372036854775808" is out of the range of a 64-bit integer)"},
      {R"({"type": "int"})", "-9223372036854775809",
       R"("-9223372036854775809" is out of the range of a 64-bit integer)"},
      {R"({"type": "int"})", "+1",
       R"("+1" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "007",
       R"("007" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "-0",
       R"("-0" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", " 1",
       R"(" 1" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "1\n",
       R"("1\x0a" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "0x10",
       R"("0x10" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "1e3",
       R"("1e3" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "1.0",
       R"("1.0" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "-",
       R"("-" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int"})", "",
       R"("" is not an integer (decimal digits, a leading '-' for a negative one))"},
      {R"({"type": "int", "min": 0, "max": 100})", "0", ""},
      {R"({"type": "int", "min": 0, "max": 100})", "100", ""},
      {R"({"type": "int", "min": 0, "max": 100})", "-1", R"("-1" is below the minimum 0)"},
      {R"({"type": "int", "min": 0, "max": 100})", "101", R"("101" is above the maximum 100)"},
      {R"({"type": "int", "min": -5})", "-6", R"("-6" is below the minimum -5)"},
      {R"({"type": "int", "min": -5})", "9223372036854775807", ""},
      {R"({"type": "int", "max": 9223372036854775807})", "9223372036854775807", ""},

      {R"({"type": "double"})", "0", ""},
      {R"({"type": "double"})", "-0", ""},
      {R"({"type": "double"})", "0.5", ""},
      {R"({"type": "double"})", "-1e-3", ""},
      {R"({"type": "double"})", "2E+8", ""},
      {R"({"type": "double"})", "1e308", ""},
      {R"({"type": "double"})", "4.9e-324", ""},
      {R"({"type": "double"})", "1e309", R"("1e309" is out of the range of a double)"},
      {R"({"type": "double"})", "1e-400", R"("1e-400" is out of the range of a double)"},
      {R"({"type": "double"})", "nan",
       R"("nan" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "-inf",
       R"("-inf" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "+1",
       R"("+1" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", ".5",
       R"(".5" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "5.",
       R"("5." is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "01",
       R"("01" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "0x1p3",
       R"("0x1p3" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "1e",
       R"("1e" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double"})", "1,5",
       R"("1,5" is not a number (a JSON number such as 0.5 or -1e-3))"},
      {R"({"type": "double", "min": 0.5, "max": 1.5})", "0.5", ""},
      {R"({"type": "double", "min": 0.5, "max": 1.5})", "1.5", ""},
      {R"({"type": "double", "min": 0.5, "max": 1.5})", "0.49", R"("0.49" is below the minimum 0.5)"},
      {R"({"type": "double", "min": 0.5, "max": 1.5})", "2e0", R"("2e0" is above the maximum 1.5)"},
      {R"({"type": "double", "min": 0})", "-0", ""},

      {R"({"type": "enum", "choices": ["light", "dark"]})", "light", ""},
      {R"({"type": "enum", "choices": ["light", "dark"]})", "dark", ""},
      {R"({"type": "enum", "choices": ["light", "dark"]})", "purple",
       R"("purple" is not one of light, dark)"},
      {R"({"type": "enum", "choices": ["light", "dark"]})", "Light",
       R"("Light" is not one of light, dark)"},
      {R"({"type": "enum", "choices": ["light", "dark"]})", "light\0", ""},
      {R"({"type": "enum", "choices": [""]})", "", ""},
      // Quotes, backslashes and control bytes of a value are escaped, so it
      // can close neither its quotes nor the line.
      {R"({"type": "enum", "choices": ["a\"b"]})", "a\\\"\n\x7f\xc3\xa9",
       R"("a\x5c\x22\x0a\x7f\xc3\xa9" is not one of a\x22b)"},
  };
  // Some rows sit on the edges of the number formats. "-0" is refused as an int but taken as a
  // double, where it also passes a minimum of 0 because negative zero compares equal to zero.
  // 4.9e-324, the smallest double above zero, is taken, while 1e-400 would underflow and is
  // refused as out of range.
  for (const auto& c : cases) {
    // Values may hold NUL and bytes that are not text, so PrintToString escapes them for the
    // trace.
    SCOPED_TRACE(std::string(c.entry) + " <- " + ::testing::PrintToString(c.value));
    const SettingsSchema schema = KeyWith(c.entry);
    const std::string refusal = schema.ForDomain("d").Refusal("k", c.value);
    // The key prefix is added only to a real refusal, since an accepted value must give a wholly
    // empty string and not a bare "k: ". With a maximum of 100, the value "101" has to give: k:
    // "101" is above the maximum 100.
    EXPECT_EQ(refusal, c.refusal.empty() ? "" : "k: " + c.refusal);
  }
}

// A message has two parts whose size the schema's author controls, the key and the list of
// choices. Both are made oversized here, so a missing cut in either one shows.
TEST(TypedSchemaTest, ARefusalCutsALongKeyAndAListOfManyChoices) {
  std::string choices;
  // Builds the inside of a JSON array. Only the first item goes without a comma: i = 0 adds
  // "choice0" in quotes, i = 1 adds a comma, a space and "choice1".
  for (int i = 0; i < 100; ++i) choices += (i ? ", \"choice" : "\"choice") + std::to_string(i) + "\"";
  // The closing run ends, in order, the choices array, the key's entry, the domain and the
  // document.
  const SettingsSchema schema = SettingsSchema::Parse(
      R"({"d": {")" + std::string(200, 'k') + R"(": {"type": "enum", "choices": [)" + choices +
          "]}}}",
      "inline");
  // The key is passed at its full 200 bytes, as the schema declares it, because shortening belongs
  // to the message and not to the lookup.
  const std::string refusal =
      schema.ForDomain("d").Refusal(std::string(200, 'k'), "none of them");
  // rfind with a start of 0 can match only at the very beginning, so this is a prefix test. The
  // key is cut after 96 bytes, a longer allowance than the 32 a value gets.
  EXPECT_EQ(refusal.rfind(std::string(96, 'k') + "...: \"none of them\" is not one of choice0, ", 0),
            0u)
      << refusal;
  // The total counts the choices left out as well, so a reader can tell that the list is partial.
  EXPECT_THAT(refusal, HasSubstr(", ... (100 choices)"));
  // Uncut, the message would take 1219 bytes: 200 of key, 988 of choices with their separators,
  // and 31 of text between and around them. The limit therefore fails if either cut is lost.
  EXPECT_LT(refusal.size(), 400u);
}

// Mistakes in an entry must surface while the schema is parsed, before any value is checked
// against it. That includes a default or a listed value that the entry's own rule would refuse.
TEST(TypedSchemaTest, RefusesEntriesThatDoNotCheckNamingThePlace) {
  const struct {
    const char* entry;
    const char* reason;
  } cases[] = {
      {R"({"type": "float"})",
       R"(/type: unknown type "float" (expected string, bool, int, double or enum))"},
      {R"({"type": 1})", "/type: expected a string"},
      {R"({"type": "int", "min": 10, "max": 5})", R"("k": "min" 10 is above "max" 5)"},
      {R"({"type": "double", "min": 1.5, "max": 0.5})", R"("min" 1.5 is above "max" 0.5)"},
      {R"({"type": "int", "min": 0, "max": 100, "default": "150"})",
       R"(/default: the default "150" is above the maximum 100)"},
      {R"({"type": "int", "default": "seventy"})", R"(/default: the default "seventy" is not an)"},
      {R"({"type": "int", "default": 70})", "/default: expected a string"},
      {R"({"type": "enum", "choices": ["light"], "default": "dark"})",
       R"(/default: the default "dark" is not one of light)"},
      {R"({"type": "bool", "default": "yes"})", R"(the default "yes" is not true or false)"},
      {R"({"type": "string", "max_bytes": 2, "default": "abc"})", "is longer than 2 bytes"},
      {R"({"type": "int", "min": 1.5})", "/min: expected an integer within 64 bits"},
      {R"({"type": "int", "max": 9223372036854775808})", "/max: expected an integer within 64 bits"},
      {R"({"type": "int", "min": "0"})", "/min: expected an integer"},
      {R"({"type": "double", "max": "1"})", "/max: expected a number"},
      {R"({"type": "string", "max_bytes": -1})", "/max_bytes: expected a non-negative integer"},
      {R"({"type": "string", "max_bytes": 1.5})", "/max_bytes: expected a non-negative integer"},
      {R"({"type": "string", "min": 1})", R"(/min: a key of type string takes no "min")"},
      {R"({"type": "bool", "choices": ["true"]})", R"(a key of type bool takes no "choices")"},
      {R"({"type": "int", "max_bytes": 3})", R"(a key of type int takes no "max_bytes")"},
      {R"({"type": "enum"})", R"("k": a key of type enum needs "choices")"},
      {R"({"type": "enum", "choices": []})", "/choices: expected at least one choice"},
      {R"({"type": "enum", "choices": ["a", "b", "a"]})", R"(the choice "a" is given twice)"},
      {R"({"type": "enum", "choices": ["a", 1]})", "/choices/1: expected a string"},
      {R"({"default": "x"})", R"(/default: "default" needs a "type")"},
      {R"({"min": 0})", R"(/min: "min" needs a "type")"},
      {R"({"choices": ["a"]})", R"(/choices: "choices" needs a "type")"},
      {R"({"summary": 3})", "/summary: expected a string"},
      {R"({"type": "int", "typo": 1})", R"(unknown member "typo")"},
      {R"({"type": "int", "values": [["1"], ["x"]]})",
       R"(/values/1: the value "x" is not an integer)"},
      {R"({"type": "enum", "choices": ["a"], "sub_keys": ["s", "t"]})",
       "/sub_keys: an enum without \"values\" answers one choice a row"},
  };
  // A reason is only a fragment of the message, chosen to hold the part that tells its row from
  // the others. Several start with the path of the member at fault. Positions in such a path count
  // from zero, so the 1 in ["a", 1] is /choices/1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Only SchemaError is caught. Any other exception leaves the loop and fails the test, so an
    // error of the JSON parser must not escape from Parse in its own type.
    try {
      KeyWith(c.entry);
      // Reached only when Parse returned, which means that the bad entry was taken. The failure is
      // not fatal, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const SchemaError& e) {
      // The place starts with the source name given to Parse, then the domain and key in quotes. A
      // conflict between members, such as a "min" of 10 over a "max" of 5, is reported at the key
      // itself and not at one of the two.
      EXPECT_THAT(e.what(), HasSubstr("schema inline: /\"d\"/\"k\""));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
}

TEST(TypedSchemaTest, KeepsWhatATypedEntryDescribes) {
  const SettingsSchema schema = SettingsSchema::Parse(R"({"display": {
      "theme": {"type": "enum", "choices": ["light", "dark"], "default": "light",
                "summary": "Colour scheme", "description": "Dark suits dim rooms."},
      "brightness": {"type": "int", "min": 0, "max": 100, "default": "70"},
      "scale": {"type": "double", "min": 0.5},
      "name": {"type": "string", "max_bytes": 64, "values": [["one"], ["two"]]},
      "note": {"summary": "Untyped, described"},
      "old": {"values": [["a"]]}}})",
                                                      "inline");
  // Lookup gives null for a key without an entry, and an entry may have no rule, so both are
  // asserted before anything is read through them.
  const KeySchema* theme = schema.Lookup("display", "theme");
  ASSERT_NE(theme, nullptr);
  ASSERT_TRUE(theme->rule);
  EXPECT_EQ(theme->rule->type(), ValueType::kEnum);
  EXPECT_EQ(theme->rule->choices(), (std::vector<std::string>{"light", "dark"}));
  EXPECT_EQ(theme->default_value, "light");
  EXPECT_EQ(theme->summary, "Colour scheme");
  EXPECT_EQ(theme->description, "Dark suits dim rooms.");
  // The choices stay in the rule and are not copied here: possible.values holds only what "values"
  // lists, and this entry has none. Code that offers possible values has to turn to the choices
  // itself.
  EXPECT_TRUE(theme->possible.values.empty());

  const KeySchema* brightness = schema.Lookup("display", "brightness");
  ASSERT_TRUE(brightness && brightness->rule);
  EXPECT_EQ(brightness->rule->int_min(), 0);
  EXPECT_EQ(brightness->rule->int_max(), 100);
  // A default keeps the text it was written as, whatever the type, so the int's default is the
  // string "70".
  EXPECT_EQ(brightness->default_value, "70");
  const KeySchema* scale = schema.Lookup("display", "scale");
  ASSERT_TRUE(scale && scale->rule);
  EXPECT_EQ(scale->rule->double_min(), 0.5);
  // A bound that was left out is absent, not replaced by the largest double, so "no maximum" can
  // still be told from a very large one.
  EXPECT_FALSE(scale->rule->double_max());
  EXPECT_FALSE(scale->default_value);
  const KeySchema* name = schema.Lookup("display", "name");
  ASSERT_TRUE(name && name->rule);
  EXPECT_EQ(name->rule->max_bytes(), 64u);
  // A rule and a "values" list can stand side by side: the rule limits the length while the two
  // listed rows are kept apart from it.
  EXPECT_EQ(name->possible.values.size(), 2u);

  const KeySchema* note = schema.Lookup("display", "note");
  ASSERT_NE(note, nullptr);
  // A summary alone makes no rule, so the entry is described but its values are not restricted.
  EXPECT_FALSE(note->rule);
  EXPECT_EQ(note->summary, "Untyped, described");
  // The answer is for the domain as a whole: the typed keys make it true even though "note" and
  // "old" have no rule.
  EXPECT_TRUE(schema.ForDomain("display").checks());

  // Its text is the document, read back as the same schema.
  const SettingsSchema again = SettingsSchema::Parse(schema.text(), "again");
  // Parsing the text must give the same text again. If text() dropped or changed a member, a
  // schema passed on as text would differ from the one in force.
  EXPECT_EQ(again.text(), schema.text());
  EXPECT_EQ(again.Lookup("display", "theme")->default_value, "light");
}

TEST(TypedSchemaTest, AFirstFormSchemaChecksNothingAndDefaultsNothing) {
  const SettingsSchema schema = SettingsSchema::Parse(R"({"d": {
      "display.theme": {"values": [["light"], ["dark"]]},
      "display.resolution": {"sub_keys": ["w", "h"], "values": [["1", "2"]]}}})",
                                                      "inline");
  const SettingsSchema::Domain domain = schema.ForDomain("d");
  EXPECT_FALSE(domain.checks());
  // "purple" is not among the listed values and is still taken: without a "type", "values" offers
  // possible values and restricts nothing.
  EXPECT_EQ(domain.Refusal("display.theme", "purple"), "");
  const KeySchema* theme = domain.Lookup("display.theme");
  ASSERT_NE(theme, nullptr);
  EXPECT_FALSE(theme->rule);
  EXPECT_FALSE(theme->default_value);
  // A schema built from no document must still give a usable domain that checks nothing.
  EXPECT_FALSE(SettingsSchema().ForDomain("d").checks());
}

TEST(TypedSchemaTest, APatternCoversTheDomainsThatBeginWithIt) {
  const SettingsSchema schema = SettingsSchema::Parse(R"({
      "app.*": {"level": {"type": "int", "default": "1"}, "shared": {"type": "bool"}},
      "app.mail.*": {"level": {"type": "int", "default": "2"}},
      "app.mail": {"level": {"type": "int", "default": "3"}},
      "*": {"anywhere": {"type": "bool", "default": "true"}},
      "other": {"plain": {"values": [["x"]]}}})",
                                                      "inline");
  const struct {
    const char* domain;
    const char* key;
    bool found;
    const char* default_value;  // null: none
  } cases[] = {
      {"app.mail", "level", true, "3"},         // its own block first
      {"app.mail", "shared", true, nullptr},    // not in its block: the patterns', longest first
      {"app.mail.work", "level", true, "2"},    // the longer pattern
      {"app.calendar", "level", true, "1"},
      {"app.", "level", true, "1"},             // the prefix itself is covered
      {"app", "level", false, nullptr},         // shorter than the prefix
      {"apps", "level", false, nullptr},
      {"other", "anywhere", true, "true"},      // "*" covers every domain
      {"", "anywhere", true, "true"},
  };
  // The search goes key by key, not block by block. For "shared" in "app.mail", the domain's own
  // block lacks the key, "app.mail.*" does not cover the domain because its prefix ends in a dot,
  // and "app.*" supplies the entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.key);
    const KeySchema* entry = schema.Lookup(c.domain, c.key);
    ASSERT_EQ(entry != nullptr, c.found);
    // A row that expects no entry is finished here, before the pointer is used.
    if (entry == nullptr) continue;
    // A null in the table means an entry without a default. It needs its own branch because
    // comparing a string with a null pointer is undefined.
    if (c.default_value == nullptr) {
      EXPECT_FALSE(entry->default_value);
    } else {
      EXPECT_EQ(entry->default_value, c.default_value);
    }
  }
  // Refusals follow the same search as Lookup: the bool rule applied here comes from "app.*",
  // though "app.mail" has a block of its own.
  EXPECT_EQ(schema.ForDomain("app.mail").Refusal("shared", "maybe"),
            "shared: \"maybe\" is not true or false");
  EXPECT_NE(schema.Find("other", "plain"), nullptr);
  // A name without a star covers only itself, so "other" does not answer for "another". The "*"
  // block does cover "another" but declares no "plain".
  EXPECT_EQ(schema.Find("another", "plain"), nullptr);
}

// Every key found at its entry, through collisions and wrap-arounds of a
// table kept at most half full; keys that differ in a byte or a length, or
// are prefixes, are not found.
TEST(KeyIndexTest, FindsEveryKeyAtItsEntryAndNoOther) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("key." + std::to_string(i));
  // The empty string is a key like any other and must be found at its own position, 1000.
  keys.push_back("");
  // The length is given because a plain literal would stop at the NUL and store "nul", which the
  // list of absent keys below expects not to find.
  keys.push_back(std::string("nul\0byte", 8));
  const KeyIndex index(keys);
  for (size_t n = 0; n < keys.size(); ++n) {
    ASSERT_EQ(index.Find(keys[n]), n) << keys[n];
  }
  // These are near misses of stored keys: a shared prefix, one past the last number, an extra
  // zero, a key cut at its NUL, one byte more after the NUL, and another case. A match on the
  // hash, the length or the text before a NUL alone would let one through.
  for (const std::string& absent :
       {std::string("key."), std::string("key.1000"), std::string("key.01"), std::string("ke"),
        std::string("nul"), std::string("nul\0bytes", 9), std::string("KEY.1")}) {
    EXPECT_FALSE(index.Find(absent)) << absent;
  }
  EXPECT_FALSE(KeyIndex().Find("anything"));
  // With no keys stored, even the empty key must be absent, so an unused slot may not pass for a
  // stored empty string.
  EXPECT_FALSE(KeyIndex(std::vector<std::string>{}).Find(""));
}

}  // namespace
}  // namespace zeb::settingsd
