/*
 * Tests copying, moving, comparing and allocating in SettingItem and PossibleValues, after
 * compile-time checks of their layout. One typed suite runs the shared value semantics on both,
 * taking its values from a traits struct in which Sample() and Other() differ and Change() turns a
 * sample into something else. Tests for each type then cover its own fields and order. Allocation
 * counts serve as evidence: a hidden copy of a long string shows up as an extra allocation, so
 * inputs are built outside the counted lambdas.
 */
#include "zeb/values.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/counting_allocator.h"
#include "values/values_impl.h"

namespace brel::iface::zeb {
namespace {

using zeb_testing::CountAllocations;
using zeb_testing::ScopedAllocationCounter;

// Layout facts that programs compiled against the header rely on.
static_assert(!std::is_same_v<SettingKeys, SettingValues>);
static_assert(std::is_base_of_v<std::vector<std::string>, SettingKeys>);
static_assert(std::is_base_of_v<std::vector<std::string>, SettingValues>);
// Equal size means the derived class adds no data member to the vector.
static_assert(sizeof(SettingKeys) == sizeof(std::vector<std::string>));
static_assert(!std::is_convertible_v<SettingKeys, SettingValues>);
static_assert(!std::is_polymorphic_v<SettingItem> && !std::is_polymorphic_v<PossibleValues>);
static_assert(std::has_virtual_destructor_v<SettingItemImpl>);
static_assert(std::has_virtual_destructor_v<PossibleValuesImpl>);
// One data member: the copy routine, then the record.
static_assert(sizeof(SettingItem) == sizeof(detail::RecordPointer<SettingItemImpl>));
static_assert(sizeof(PossibleValues) == sizeof(detail::RecordPointer<PossibleValuesImpl>));
// decltype of a braced T{...} is T whatever is inside, so the real check is that the expression
// compiles: the copy routine must be accepted first and a shared_ptr second.
static_assert(std::is_same_v<decltype(detail::RecordPointer<SettingItemImpl>{
                                 &SettingItemImpl::Copy, std::shared_ptr<SettingItemImpl>()}),
                             detail::RecordPointer<SettingItemImpl>>);
// When std::vector grows, it moves copyable elements only if their move constructor is noexcept;
// otherwise it would copy every record.
static_assert(std::is_nothrow_move_constructible_v<SettingItem>);
static_assert(std::is_nothrow_move_assignable_v<SettingItem>);
static_assert(std::is_nothrow_move_constructible_v<PossibleValues>);
static_assert(std::is_nothrow_move_assignable_v<PossibleValues>);

// Longer than any small-string buffer, so copying it allocates.
const std::string kLong(100, 'x');

// Checks every way of comparing a and b against the expected three-way result.
template <typename T>
void ExpectOrder(const T& a, const T& b, int expected) {
  EXPECT_EQ(a.equals(b), expected == 0);
  EXPECT_EQ(a.lessThan(b), expected < 0);
  EXPECT_EQ(b.lessThan(a), expected > 0);
  EXPECT_EQ(a == b, expected == 0);
  EXPECT_EQ(a != b, expected != 0);
  EXPECT_EQ(a < b, expected < 0);
  EXPECT_EQ(a <= b, expected <= 0);
  EXPECT_EQ(a > b, expected > 0);
  EXPECT_EQ(a >= b, expected >= 0);
}

// Values listed in strictly ascending order: every pair must compare by its
// indices. Checking all pairs also covers transitivity and that equivalence
// under lessThan is exactly equals.
template <typename T>
void ExpectAscending(const std::vector<T>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      SCOPED_TRACE("positions " + std::to_string(i) + " and " + std::to_string(j));
      const int expected = i < j ? -1 : (i == j ? 0 : 1);
      ExpectOrder(values[i], values[j], expected);
      ExpectOrder(T(values[i]), values[j], expected);  // a copy is an equal value
    }
  }
}

// --- Behaviour shared by both value types -----------------------------------------

struct ItemTraits {
  using Value = SettingItem;
  // kLong makes a copy of the sample allocate beyond its record, which the failed-assignment test
  // depends on.
  static Value Sample() { return SettingItem("key", kLong); }
  static Value Other() { return SettingItem("other", "v"); }
  // The result is the same however often it is applied, so two samples changed separately compare
  // equal.
  static void Change(Value& v) { v.setKey("changed"); }
};

struct PossibleValuesTraits {
  using Value = PossibleValues;
  static Value Sample() { return PossibleValues({"a", kLong}, {{"1", kLong}, {}}); }
  static Value Other() { return PossibleValues({"z"}, {}); }
  static void Change(Value& v) { v.setSubKeys({"changed"}); }
};

template <typename Traits>
class ValueSemanticsTest : public ::testing::Test {};
using ValueTypes = ::testing::Types<ItemTraits, PossibleValuesTraits>;
struct ValueTypeNames {
  template <typename Traits>
  static std::string GetName(int) {
    return std::is_same_v<Traits, ItemTraits> ? "SettingItem" : "PossibleValues";
  }
};
TYPED_TEST_SUITE(ValueSemanticsTest, ValueTypes, ValueTypeNames);

TYPED_TEST(ValueSemanticsTest, CopiesShareNothing) {
  using Value = typename TypeParam::Value;
  const Value sample = TypeParam::Sample();

  Value original = TypeParam::Sample();
  Value copy(original);
  TypeParam::Change(copy);
  EXPECT_EQ(original, sample);
  TypeParam::Change(original);
  Value assigned = TypeParam::Other();
  assigned = original;
  TypeParam::Change(original);  // the same change again: no effect on others
  original = TypeParam::Other();
  EXPECT_NE(copy, sample);
  EXPECT_NE(assigned, sample);
  // Both carry the same change, assigned by way of original, and neither followed original when
  // that was overwritten.
  EXPECT_EQ(assigned, copy);

  // Copying a vector copies every element.
  std::vector<Value> values{sample};
  std::vector<Value> values_copy = values;
  TypeParam::Change(values_copy[0]);
  EXPECT_EQ(values[0], sample);
}

TYPED_TEST(ValueSemanticsTest, SelfAssignmentKeepsTheValue) {
  using Value = typename TypeParam::Value;
  Value value = TypeParam::Sample();
  Value& alias = value;  // hides the self-assignment from the compiler's warning
  value = alias;
  EXPECT_EQ(value, TypeParam::Sample());
  // Self-move must keep the value too, which is more than standard containers promise: they are
  // left valid but unspecified.
  value = std::move(alias);
  EXPECT_EQ(value, TypeParam::Sample());
  // It still owns a record of its own: changing it leaves its copy alone.
  Value copy(value);
  TypeParam::Change(value);
  EXPECT_EQ(copy, TypeParam::Sample());
}

TYPED_TEST(ValueSemanticsTest, MovedFromValueHoldsNoRecordAndStaysUsable) {
  using Value = typename TypeParam::Value;
  Value source = TypeParam::Sample();
  Value taken(std::move(source));
  EXPECT_EQ(taken, TypeParam::Sample());

  // Copies of it hold no record either: making them allocates nothing.
  Value assigned = TypeParam::Other();
  // Assigning an empty source drops the record that assigned held and creates no new one, unlike
  // copying a default value, which allocates a record of its own.
  auto stats = CountAllocations([&] {
    Value copy(source);
    assigned = source;
  });
  EXPECT_EQ(stats.count, 0u);

  // Reading it is safe and reads as a default value.
  EXPECT_EQ(source, Value());
  EXPECT_EQ(assigned, Value());
  // A missing record compares as empty fields, and those sort before the sample's non-empty ones.
  EXPECT_LT(source, TypeParam::Sample());
  EXPECT_EQ(source.toString(), Value().toString());

  // A setter gives it a record back.
  TypeParam::Change(assigned);
  EXPECT_NE(assigned, Value());

  // Assigning a value with a record makes it an ordinary value again.
  source = taken;
  EXPECT_EQ(source, TypeParam::Sample());
  Value moved_into;
  Value donor = TypeParam::Sample();
  moved_into = std::move(donor);
  EXPECT_EQ(moved_into, TypeParam::Sample());
  EXPECT_EQ(donor, Value());
  TypeParam::Change(moved_into);
  EXPECT_EQ(taken, TypeParam::Sample());
}

TYPED_TEST(ValueSemanticsTest, FailedCopyAssignmentKeepsTheOldValue) {
  using Value = typename TypeParam::Value;
  const Value source = TypeParam::Sample();
  const size_t allocations_of_copy = CountAllocations([&] { Value copy(source); }).count;
  ASSERT_GT(allocations_of_copy, 1u);  // the record and at least one long string

  // Each round makes a different allocation fail, from the first (0) to the last. All of them must
  // throw, so assignment has to allocate at least as often as a copy does. target must still equal
  // Other(): the old record may be given up only once the new one is complete.
  for (size_t fail_at = 0; fail_at < allocations_of_copy; ++fail_at) {
    SCOPED_TRACE("failing allocation " + std::to_string(fail_at));
    Value target = TypeParam::Other();
    bool threw = false;
    {
      // The counter lives in this inner block only, so it is gone before the expectations below,
      // which may allocate themselves.
      ScopedAllocationCounter counter(static_cast<long>(fail_at));
      try {
        target = source;
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(target, TypeParam::Other());
  }
}

TYPED_TEST(ValueSemanticsTest, RecordIsOneAllocationAndMovesAllocateNothing) {
  using Value = typename TypeParam::Value;
  // Even a default value owns a record; object and reference count share the one allocation, and
  // the empty strings or lists need none.
  EXPECT_EQ(CountAllocations([] { Value v; }).count, 1u);

  const Value empty;
  EXPECT_EQ(CountAllocations([&] { Value copy(empty); }).count, 1u);

  Value target = TypeParam::Other();
  // The new record is built separately instead of writing into the old one, hence one allocation
  // although target already has a record.
  EXPECT_EQ(CountAllocations([&] { target = empty; }).count, 1u);

  Value source = TypeParam::Sample();
  EXPECT_EQ(CountAllocations([&] { Value moved(std::move(source)); }).count, 0u);

  Value from = TypeParam::Sample();
  Value to = TypeParam::Other();
  EXPECT_EQ(CountAllocations([&] { to = std::move(from); }).count, 0u);
}

// --- SettingItem ----------------------------------------------------------------------

TEST(SettingItemTest, HoldsEveryByteOfKeyAndValue) {
  // Lengths are given because a string built from a bare literal would stop at the zero byte: key
  // is the three bytes k, 0 and 0xFF.
  const std::string key("k\0\xff", 3);
  const std::string value("\0", 1);
  const SettingItem item(key, value);
  EXPECT_EQ(item.getKey(), key);
  EXPECT_EQ(item.getValue(), value);

  SettingItem built;
  EXPECT_EQ(built.getKey(), "");
  EXPECT_EQ(built.getValue(), "");
  built.setKey(key);
  built.setValue(value);
  EXPECT_EQ(built, item);

  EXPECT_EQ(SettingItem(), SettingItem("", ""));
  EXPECT_NE(SettingItem(), SettingItem(std::string(1, '\0'), ""));

  std::string returned = item.getKey();
  returned[0] = 'X';
  EXPECT_EQ(item.getKey(), key);
}

TEST(SettingItemTest, OrdersByKeyThenValueAsUnsignedBytes) {
  // A string that is a prefix of another sorts first: a, then a plus a zero byte, then ab. With
  // signed chars 0x80 would count as -128 and land ahead of the letters instead of after 0x7F.
  ExpectAscending<SettingItem>({
      {"", ""},
      {"", "a"},
      {"a", ""},
      {std::string("a\0", 2), ""},  // compared over its full length
      {"ab", ""},
      {"b", ""},
      {"k", "a"},
      {"k", "b"},
      {"k", "z"},
      {"l", "a"},  // the key decides before the value
      {"\x7f", ""},
      {"\x80", ""},  // bytes are unsigned: 0x80 sorts after 0x7F
      {"\xff", ""},
  });
}

TEST(SettingItemTest, FieldConstructorAndSettersMoveTheirStringsIn) {
  std::string key = kLong;
  std::string value = kLong;
  // The single allocation is the record. Copying either 100-character string would add another.
  EXPECT_EQ(CountAllocations([&] { SettingItem item(std::move(key), std::move(value)); }).count,
            1u);

  SettingItem item;
  std::string new_key = kLong;
  std::string new_value = kLong;
  // The default item already has its record, and the setters take over the strings' buffers, so
  // nothing is left to allocate.
  EXPECT_EQ(CountAllocations([&] {
              item.setKey(std::move(new_key));
              item.setValue(std::move(new_value));
            }).count,
            0u);
  EXPECT_EQ(item, SettingItem(kLong, kLong));
}

// --- PossibleValues -----------------------------------------------------------------

TEST(PossibleValuesTest, HoldsSubKeysAndValueLists) {
  // Duplicates, empty strings and zero bytes are kept in place, and four keys go with three lists:
  // the counts need not match.
  const SettingKeys keys{"a", "", "a", std::string("\0", 1)};
  const std::vector<SettingValues> lists{{"1", "2"}, {}, {""}};
  const PossibleValues possible(keys, lists);
  EXPECT_EQ(possible.getSubKeys(), keys);
  EXPECT_EQ(possible.getValues(), lists);

  PossibleValues built;
  EXPECT_TRUE(built.getSubKeys().empty());
  EXPECT_TRUE(built.getValues().empty());
  built.setSubKeys(keys);
  built.setValues(lists);
  EXPECT_EQ(built, possible);

  EXPECT_EQ(PossibleValues(), PossibleValues(SettingKeys(), std::vector<SettingValues>()));

  std::vector<SettingValues> returned = possible.getValues();
  returned[0][0] = "changed";
  EXPECT_EQ(possible.getValues(), lists);
}

TEST(PossibleValuesTest, OrdersBySubKeysThenValuesElementByElement) {
  // Lists compare element by element, so {a, z} precedes {x} although it is longer, and one empty
  // list follows no lists at all. A single empty sub-key already outranks having none, whatever
  // the values: it comes after the entry whose list holds y.
  ExpectAscending<PossibleValues>({
      {{}, {}},
      {{}, {{}}},
      {{}, {{"a", "z"}}},
      {{}, {{"x"}}},
      {{}, {{"x"}, {}}},  // a list that ends first sorts first
      {{}, {{"y"}}},
      {{""}, {}},
      {{"a"}, {{"z", "z"}}},  // the sub-keys decide whatever the values
      {{"a", "b"}, {}},
      {{"b"}, {}},
      {{"\x7f"}, {}},
      {{"\x80"}, {}},
  });
}

TEST(PossibleValuesTest, FieldConstructorAndSettersMoveTheirListsIn) {
  SettingKeys keys{kLong, kLong};
  std::vector<SettingValues> lists{{kLong}, {kLong}};
  // Moving a vector hands over its buffer with the strings inside, which leaves only the record to
  // allocate. A copy would allocate new buffers for the vectors and for every long string.
  EXPECT_EQ(CountAllocations([&] {
              PossibleValues possible(std::move(keys), std::move(lists));
            }).count,
            1u);

  PossibleValues possible;
  SettingKeys new_keys{kLong};
  std::vector<SettingValues> new_lists{{kLong}};
  EXPECT_EQ(CountAllocations([&] {
              possible.setSubKeys(std::move(new_keys));
              possible.setValues(std::move(new_lists));
            }).count,
            0u);
  EXPECT_EQ(possible, PossibleValues({kLong}, {{kLong}}));
}

}  // namespace
}  // namespace brel::iface::zeb
