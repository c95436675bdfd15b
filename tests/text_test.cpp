/*
 * Checks the text form of the settings value types and of primitives along three routes:
 * toString(), the << operators and ToString(). Tables hold lambdas that run inside the loop, so
 * each rendering happens under a trace naming its case. Inserted() gives the yardstick for default
 * stream formatting. The later tests vary the surroundings: another global locale, a field width,
 * a stream that has already failed.
 */
#include "zeb/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace brel::iface::zeb {
namespace {

// What the caller's stream gets from one insertion with default formatting.
template <typename T>
std::string Inserted(const T& value) {
  // A new stream starts with width 0, a space as fill and six digits of precision, so no
  // formatting carries over from an earlier insertion.
  std::ostringstream os;
  os << value;
  return os.str();
}

const SettingItem kItemKV("k", "v");
const SettingItem kItemLW("l", "w");
const PossibleValues kPossible({"a", "b"}, {{"1", "2"}, {}});

struct RenderingCase {
  const char* name;
  std::function<std::string()> render;
  // A std::string rather than a C string, so expected text can hold zero bytes and is compared
  // over its full length.
  std::string expected;
};

// The text cannot be parsed back: no keys and one empty key both give [], and a key containing a
// piece of the format is written as it stands. The zero-byte case passes explicit lengths, since a
// bare literal would end at the first zero; its 28 bytes are the 25 of an empty item plus three
// for the key.
TEST(TextTest, RendersValuesWithTheFixedPieces) {
  const RenderingCase cases[] = {
      {"default item", [] { return SettingItem().toString(); }, "SettingItem; key=; value="},
      {"item", [] { return kItemKV.toString(); }, "SettingItem; key=k; value=v"},
      {"default possible values", [] { return PossibleValues().toString(); },
       "PossibleValues; sub_keys=[]; values=[]"},
      {"possible values", [] { return kPossible.toString(); },
       "PossibleValues; sub_keys=[a, b]; values=[[1, 2], []]"},
      {"vector of items", [] { return Inserted(std::vector<SettingItem>{kItemKV, kItemLW}); },
       "[SettingItem; key=k; value=v, SettingItem; key=l; value=w]"},
      {"empty vector of items", [] { return Inserted(std::vector<SettingItem>{}); }, "[]"},
      {"empty keys", [] { return Inserted(SettingKeys{}); }, "[]"},
      {"keys holding one empty string", [] { return Inserted(SettingKeys{""}); }, "[]"},
      {"keys ending in an empty string", [] { return Inserted(SettingKeys{"a", ""}); },
       "[a, ]"},
      {"one value", [] { return Inserted(SettingValues{"x"}); }, "[x]"},
      {"three values", [] { return Inserted(SettingValues{"x", "y", "z"}); }, "[x, y, z]"},
      {"empty list of lists", [] { return Inserted(std::vector<SettingValues>{}); }, "[]"},
      {"list of one empty list", [] { return Inserted(std::vector<SettingValues>{{}}); },
       "[[]]"},
      {"pieces inside a key are not escaped",
       [] { return SettingItem("; value=", "]").toString(); },
       "SettingItem; key=; value=; value=]"},
      {"brackets inside list elements are not escaped",
       [] { return Inserted(SettingKeys{"]", "a, b"}); }, "[], a, b]"},
      {"zero bytes are written", [] { return SettingItem(std::string("a\0b", 3), "").toString(); },
       std::string("SettingItem; key=a\0b; value=", 28)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.render(), c.expected);
  }
}

TEST(TextTest, ToStringOfPrimitives) {
  const RenderingCase cases[] = {
      {"unsigned char is one byte", [] { return ToString<unsigned char>(65); }, "A"},
      {"unsigned char zero", [] { return ToString<unsigned char>(0); }, std::string(1, '\0')},
      {"unsigned char 255", [] { return ToString<unsigned char>(255); }, "\xff"},
      {"negative int", [] { return ToString(-42); }, "-42"},
      {"smallest int", [] { return ToString(INT_MIN); }, "-2147483648"},
      {"int without grouping", [] { return ToString(1234567); }, "1234567"},
      {"smallest long long", [] { return ToString(LLONG_MIN); }, "-9223372036854775808"},
      {"largest long long", [] { return ToString(LLONG_MAX); }, "9223372036854775807"},
      {"true", [] { return ToString(true); }, "1"},
      {"false", [] { return ToString(false); }, "0"},
      {"half", [] { return ToString(0.5); }, "0.5"},
      {"hundred", [] { return ToString(100.0); }, "100"},
      {"six significant digits", [] { return ToString(3.14159265); }, "3.14159"},
      {"a million", [] { return ToString(1e6); }, "1e+06"},
      {"rounds up into scientific", [] { return ToString(999999.5); }, "1e+06"},
      {"largest fixed", [] { return ToString(123456.0); }, "123456"},
      {"smallest fixed exponent", [] { return ToString(0.0001); }, "0.0001"},
      {"small", [] { return ToString(0.00001); }, "1e-05"},
      {"negative", [] { return ToString(-2.5); }, "-2.5"},
      {"zero", [] { return ToString(0.0); }, "0"},
      {"three exponent digits", [] { return ToString(1e100); }, "1e+100"},
      {"string", [] { return ToString(std::string("a b")); }, "a b"},
      {"string with zero bytes",
       [] { return ToString(std::string("\0a\0", 3)); }, std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.render(), c.expected);
  }
}

TEST(TextTest, ToStringOfValuesMatchesTheirOtherRenderings) {
  const SettingKeys keys{"a", ""};
  const SettingValues values{"1", "2"};
  const std::vector<SettingItem> items{kItemKV, kItemLW};
  const std::vector<SettingValues> lists{{"x"}, {}};

  // Comparing the routes with each other catches one drifting from the rest, while the literals
  // below fix the text itself.
  EXPECT_EQ(ToString(kItemKV), kItemKV.toString());
  EXPECT_EQ(ToString(kItemKV), Inserted(kItemKV));
  EXPECT_EQ(ToString(kPossible), kPossible.toString());
  EXPECT_EQ(ToString(kPossible), Inserted(kPossible));
  EXPECT_EQ(ToString(keys), "[a, ]");
  EXPECT_EQ(ToString(values), "[1, 2]");
  EXPECT_EQ(ToString(items), Inserted(items));
  EXPECT_EQ(ToString(lists), "[[x], []]");
}

// The pointer test uses these stubs for their addresses and calls none of their methods itself, so
// the overrides return null or empty results.
class FakeZebServer final : public IZebServer {
 public:
  std::shared_ptr<ISettings> getSettingsServer(const std::string&) override { return nullptr; }
};

class FakeSettings final : public ISettings {
 public:
  std::vector<SettingItem> getSetting(const SettingKeys&) override { return {}; }
  void setSetting(const std::vector<SettingItem>&) override {}
  PossibleValues getPossibleValues(const std::string&) override { return {}; }
};

TEST(TextTest, ToStringOfSharedPointersIsTheAddress) {
  // The standard leaves the printed form of a pointer to the implementation, so the expected text
  // for null is taken from a stream, not written out.
  const std::string null_text = Inserted(static_cast<const void*>(nullptr));

  auto server = std::make_shared<FakeZebServer>();
  auto settings = std::make_shared<FakeSettings>();
  auto brokers = std::make_shared<InterfaceBrokers>();
  // The expected address comes from the concrete object while ToString sees the interface pointer;
  // the two match because the interface is the sole base and sits at the start of the object.
  EXPECT_EQ(ToString(std::shared_ptr<IZebServer>(server)),
            Inserted(static_cast<const void*>(server.get())));
  EXPECT_EQ(ToString(std::shared_ptr<ISettings>(settings)),
            Inserted(static_cast<const void*>(settings.get())));
  EXPECT_EQ(ToString(brokers), Inserted(static_cast<const void*>(brokers.get())));
  EXPECT_NE(ToString(brokers), null_text);

  EXPECT_EQ(ToString(std::shared_ptr<IZebServer>()), null_text);
  EXPECT_EQ(ToString(std::shared_ptr<ISettings>()), null_text);
  EXPECT_EQ(ToString(std::shared_ptr<InterfaceBrokers>()), null_text);
}

// A locale that groups thousands and writes a decimal comma, as some
// programs install globally.
class GroupingPunctuation : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The byte 3 means groups of three digits, repeated leftwards: under this locale a stream writes
  // 1234567 as 1.234.567 and 0.5 as 0,5.
  std::string do_grouping() const override { return "\3"; }
  std::string do_truename() const override { return "yes"; }
};

TEST(TextTest, ToStringIgnoresTheGlobalLocale) {
  // The locale owns the new facet and deletes it with the last locale that uses it, so there is no
  // delete here. A stream picks up the global locale when it is constructed, which is how this
  // setting could leak into ToString.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
  const std::string integer = ToString(1234567);
  const std::string wide = ToString(1234567LL);
  const std::string real = ToString(0.5);
  // Restored before the checks, so that neither a failure message nor a later test runs under the
  // altered punctuation.
  std::locale::global(previous);
  EXPECT_EQ(integer, "1234567");
  EXPECT_EQ(wide, "1234567");
  EXPECT_EQ(real, "0.5");
}

struct WidthCase {
  const char* name;
  std::function<void(std::ostream&)> prepare;
  std::function<void(std::ostream&)> insert;
  std::string expected;
};

// A field width applies to the next formatted insertion and is then reset to 0. An item goes out
// as a single string and is padded whole: 25 characters in a width of 30 get five spaces. A list
// spends the width on its opening bracket: width 4 gives three spaces and [, and the elements
// follow unpadded.
TEST(TextTest, FieldWidthPadsItemsWholeButListsOnlyAtTheirOpening) {
  const auto width30 = [](std::ostream& os) { os << std::setw(30); };
  const WidthCase cases[] = {
      {"item padded as one string", width30, [](std::ostream& os) { os << SettingItem(); },
       std::string(5, ' ') + "SettingItem; key=; value="},
      {"empty keys: the opening bracket alone", width30,
       [](std::ostream& os) { os << SettingKeys(); }, std::string(29, ' ') + "[]"},
      {"values", [](std::ostream& os) { os << std::setw(4); },
       [](std::ostream& os) { os << SettingValues{"a", "b"}; }, "   [a, b]"},
      {"nested lists: the outer bracket alone", [](std::ostream& os) { os << std::setw(3); },
       [](std::ostream& os) { os << std::vector<SettingValues>{{"x"}}; }, "  [[x]]"},
      {"items in a list are not padded", width30,
       [](std::ostream& os) { os << std::vector<SettingItem>{kItemKV}; },
       std::string(29, ' ') + "[SettingItem; key=k; value=v]"},
      {"left adjustment and fill character",
       [](std::ostream& os) { os << std::left << std::setfill('*') << std::setw(30); },
       [](std::ostream& os) { os << kItemKV; }, "SettingItem; key=k; value=v***"},
      {"possible values padded as one string",
       [](std::ostream& os) { os << std::setfill('-') << std::setw(40); },
       [](std::ostream& os) { os << PossibleValues(); },
       "--PossibleValues; sub_keys=[]; values=[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream os;
    c.prepare(os);
    c.insert(os);
    EXPECT_EQ(os.str(), c.expected);
    // A width left over would pad whatever the caller writes next.
    EXPECT_EQ(os.width(), 0);
  }
}

TEST(TextTest, StreamOperatorsChainAndRespectAFailedStream) {
  const std::vector<std::function<std::ostream&(std::ostream&)>> inserts = {
      [](std::ostream& os) -> std::ostream& { return os << kItemKV; },
      [](std::ostream& os) -> std::ostream& { return os << kPossible; },
      [](std::ostream& os) -> std::ostream& { return os << SettingKeys{"a"}; },
      [](std::ostream& os) -> std::ostream& { return os << SettingValues{"a"}; },
      [](std::ostream& os) -> std::ostream& { return os << std::vector<SettingItem>{kItemKV}; },
      [](std::ostream& os) -> std::ostream& {
        return os << std::vector<SettingValues>{{"a"}};
      },
  };
  for (size_t i = 0; i < inserts.size(); ++i) {
    SCOPED_TRACE("operator " + std::to_string(i));
    std::ostringstream good;
    EXPECT_EQ(&inserts[i](good), &good);
    EXPECT_FALSE(good.str().empty());

    std::ostringstream failed;
    // With failbit set beforehand, standard inserters write nothing; the value operators must
    // behave the same and still return the caller's stream.
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(&inserts[i](failed), &failed);
    EXPECT_EQ(failed.str(), "");
  }

  std::ostringstream chained;
  // No separator is added between values: the closing bracket of the keys runs straight into the
  // item.
  chained << SettingKeys{"a"} << kItemKV << SettingValues{};
  EXPECT_EQ(chained.str(), "[a]SettingItem; key=k; value=v[]");
}

}  // namespace
}  // namespace brel::iface::zeb
