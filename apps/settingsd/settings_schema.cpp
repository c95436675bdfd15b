/*
 * Turns a JSON schema document into per-domain blocks of checked key entries, and answers lookups
 * and write refusals from them. Loading reads the file and hands its text to parsing, which builds
 * an entry for each key, separates exact domains from prefix patterns and sorts the patterns
 * longest first. A lookup first gathers the blocks covering a domain, most specific first, then
 * takes the first one that declares the key. Any fault ends parsing with an exception naming the
 * place, so no partly built schema is returned.
 */
#include "settings_schema.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <sys/stat.h>

#include "json_text.h"

namespace zeb::settingsd {
namespace {

using nlohmann::json;

// Where in the document a fault is, as a readable path: /"domain"/"key"/values/1.
std::string Quoted(const std::string& name) { return JsonQuoted(name); }

// An empty `where` stands for a fault of the whole file, and its separator is left out. Since this
// never returns, callers may end on it without a return statement.
[[noreturn]] void Reject(const std::string& origin, const std::string& where,
                         const std::string& why) {
  throw SchemaError("schema " + origin + ": " + (where.empty() ? "" : where + ": ") + why);
}

// Collects the array's strings in document order. An empty array gives an empty list, so a caller
// that needs an element must check for it, as the enum's choices do.
std::vector<std::string> Strings(const json& node, const std::string& origin,
                                 const std::string& where) {
  if (!node.is_array()) Reject(origin, where, "expected an array of strings");
  std::vector<std::string> strings;
  for (size_t i = 0; i < node.size(); ++i) {
    if (!node[i].is_string()) Reject(origin, where + "/" + std::to_string(i), "expected a string");
    strings.push_back(node[i].get<std::string>());
  }
  return strings;
}

// The members each form takes, for the message about one it does not.
constexpr const char* kMembers =
    "a key takes \"sub_keys\", \"values\", \"type\", \"max_bytes\", \"min\", \"max\", "
    "\"choices\", \"default\", \"summary\" and \"description\"";

std::string Text(const json& node, const std::string& origin, const std::string& where) {
  if (!node.is_string()) Reject(origin, where, "expected a string");
  return node.get<std::string>();
}

// A bound of an int: a JSON integer that fits 64 bits.
int64_t IntBound(const json& node, const std::string& origin, const std::string& where) {
  // The JSON library stores parsed non-negative integers as unsigned, and is_number_integer()
  // holds for both kinds. So -5 returns here, 70 passes through the range check below, and
  // 9223372036854775808, one above the int64 maximum, is refused. A number written as 1.0 is a
  // float and is refused too.
  if (node.is_number_integer() && !node.is_number_unsigned()) return node.get<int64_t>();
  if (node.is_number_unsigned() &&
      node.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(node.get<uint64_t>());
  }
  Reject(origin, where, "expected an integer within 64 bits");
}

// Unlike an int bound, this takes any JSON number, so a double's "min" may be written as 0 as well
// as 0.5.
double DoubleBound(const json& node, const std::string& origin, const std::string& where) {
  if (!node.is_number()) Reject(origin, where, "expected a number");
  return node.get<double>();
}

// A number type's "min" and "max", each read by `read`; min must not be
// above max.
template <typename T>
std::pair<std::optional<T>, std::optional<T>> Bounds(
    const json* min, const json* max, T (*read)(const json&, const std::string&, const std::string&),
    std::string (*text)(T), const std::string& origin, const std::string& where) {
  // A missing member leaves its side open, and the order is checked only when both are given.
  // Equal bounds pass, which allows exactly one value.
  std::optional<T> low, high;
  if (min != nullptr) low = read(*min, origin, where + "/min");
  if (max != nullptr) high = read(*max, origin, where + "/max");
  if (low && high && *low > *high) {
    Reject(origin, where, "\"min\" " + text(*low) + " is above \"max\" " + text(*high));
  }
  return {low, high};
}

// The typed members of `node` as a rule of `type`; members the type does not
// take are refused.
ValueRule Rule(ValueType type, const json& node, const std::string& origin,
               const std::string& where) {
  // The pointer leads into `node` and is null when the member is absent, so it is valid only as
  // long as `node` is.
  const auto member = [&](const char* name) -> const json* {
    const auto found = node.find(name);
    return found == node.end() ? nullptr : &*found;
  };
  const auto refuse_unless = [&](const char* name, bool taken, const char* takers) {
    if (!taken && member(name) != nullptr) {
      Reject(origin, where + "/" + name,
             std::string("a key of type ") + TypeName(type) + " takes no \"" + name +
                 "\" (only " + takers + ")");
    }
  };
  // Members of another type are refused before the switch rather than ignored, so a "min" on a
  // string key is reported and not silently without effect. The cases below can then read their
  // own members without asking about the others.
  refuse_unless("max_bytes", type == ValueType::kString, "string");
  refuse_unless("min", type == ValueType::kInt || type == ValueType::kDouble, "int and double");
  refuse_unless("max", type == ValueType::kInt || type == ValueType::kDouble, "int and double");
  refuse_unless("choices", type == ValueType::kEnum, "enum");
  const json* min = member("min");
  const json* max = member("max");
  switch (type) {
    case ValueType::kString: {
      std::optional<uint64_t> max_bytes;
      if (const json* bytes = member("max_bytes")) {
        // Zero is allowed, while -1, 1.5 and "10" are refused. The sign is checked before the
        // conversion to unsigned, which would turn -1 into a huge limit.
        if (!bytes->is_number_integer() || *bytes < 0) {
          Reject(origin, where + "/max_bytes", "expected a non-negative integer");
        }
        max_bytes = bytes->get<uint64_t>();
      }
      return ValueRule::String(max_bytes);
    }
    case ValueType::kBool:
      return ValueRule::Bool();
    case ValueType::kInt: {
      const auto [low, high] = Bounds(min, max, &IntBound, &IntText, origin, where);
      return ValueRule::Int(low, high);
    }
    case ValueType::kDouble: {
      const auto [low, high] = Bounds(min, max, &DoubleBound, &DoubleText, origin, where);
      return ValueRule::Double(low, high);
    }
    case ValueType::kEnum: {
      const json* choices = member("choices");
      if (choices == nullptr) Reject(origin, where, "a key of type enum needs \"choices\"");
      std::vector<std::string> list = Strings(*choices, origin, where + "/choices");
      if (list.empty()) Reject(origin, where + "/choices", "expected at least one choice");
      // Sorting puts equal choices side by side: b, a, b becomes a, b, b, and the repeated b is
      // found. It is done on a copy so that the rule keeps the choices in the document's order.
      std::vector<std::string> sorted = list;
      std::sort(sorted.begin(), sorted.end());
      const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
      if (twice != sorted.end()) {
        Reject(origin, where + "/choices", "the choice " + Quoted(*twice) + " is given twice");
      }
      return ValueRule::Enum(std::move(list));
    }
  }
  Reject(origin, where, "unknown type");
}

// Works in two passes. The loop reads the members one at a time, in byte order of their names, so
// "default" comes before "type" and "type" before "values". Checks that relate members to each
// other therefore wait until the loop has ended.
KeySchema Entry(const json& node, const std::string& origin, const std::string& where) {
  if (!node.is_object()) {
    Reject(origin, where, "expected an object with \"sub_keys\" and \"values\"");
  }
  KeySchema entry;
  DeclaredValues& declared = entry.possible;
  for (const auto& [member, value] : node.items()) {
    const std::string at = where + "/" + member;
    if (member == "sub_keys") {
      declared.sub_keys = Strings(value, origin, at);
    } else if (member == "values") {
      if (!value.is_array()) Reject(origin, at, "expected an array of arrays of strings");
      for (size_t i = 0; i < value.size(); ++i) {
        declared.values.push_back(Strings(value[i], origin, at + "/" + std::to_string(i)));
      }
    } else if (member == "type") {
      const std::string name = Text(value, origin, at);
      const std::optional<ValueType> type = TypeNamed(name);
      if (!type) {
        Reject(origin, at,
               "unknown type " + Quoted(name) + " (expected string, bool, int, double or enum)");
      }
      // Rule() gets the whole node, not just this value, because the bounds and choices are
      // siblings of "type". That makes it independent of the order in which the loop meets them.
      entry.rule = Rule(*type, node, origin, where);
    } else if (member == "default") {
      entry.default_value = Text(value, origin, at);
    } else if (member == "summary") {
      entry.summary = Text(value, origin, at);
    } else if (member == "description") {
      entry.description = Text(value, origin, at);
    } else if (member != "max_bytes" && member != "min" && member != "max" &&
               member != "choices") {
      // The four names excluded above are known but not read in this loop: Rule() reads them from
      // the node, and the check below refuses them when there is no type.
      Reject(origin, where, "unknown member " + Quoted(member) + " (" + kMembers + ")");
    }
  }
  // The typed members mean nothing without a type, and Rule() has checked
  // them where there is one.
  if (!entry.rule) {
    for (const char* typed : {"max_bytes", "min", "max", "choices", "default"}) {
      if (node.contains(typed)) {
        Reject(origin, where + "/" + typed, std::string("\"") + typed + "\" needs a \"type\"");
      }
    }
  }
  // Each value list gives one value per sub-key; a shorter or longer row
  // would leave a client pairing values with the wrong sub-keys.
  if (!declared.sub_keys.empty()) {
    for (size_t i = 0; i < declared.values.size(); ++i) {
      // With two sub-keys, a row of three values is refused. Without sub-keys a row may have any
      // length.
      if (declared.values[i].size() != declared.sub_keys.size()) {
        Reject(origin, where + "/values/" + std::to_string(i),
               "expected " + std::to_string(declared.sub_keys.size()) +
                   " values, one per sub-key, got " + std::to_string(declared.values[i].size()));
      }
    }
  }
  if (entry.rule) {
    const ValueRule& rule = *entry.rule;
    if (entry.default_value && !rule.Fits(*entry.default_value)) {
      Reject(origin, where + "/default",
             "the default " + QuotedValue(*entry.default_value) + " " +
                 rule.Fault(*entry.default_value));
    }
    // Only a one-value row of a key without sub-keys is a value of the key itself; other rows are
    // not checked against the type. For an int with "max" 100, the row ["150"] is refused but
    // ["1", "150"] is not.
    if (declared.sub_keys.empty()) {
      for (size_t i = 0; i < declared.values.size(); ++i) {
        const std::vector<std::string>& row = declared.values[i];
        if (row.size() == 1 && !rule.Fits(row[0])) {
          Reject(origin, where + "/values/" + std::to_string(i),
                 "the value " + QuotedValue(row[0]) + " " + rule.Fault(row[0]));
        }
      }
    }
    // An enum without values answers its choices as possible values, one a
    // row, which cannot pair with several sub-keys.
    if (rule.type() == ValueType::kEnum && declared.values.empty() &&
        declared.sub_keys.size() > 1) {
      Reject(origin, where + "/sub_keys",
             "an enum without \"values\" answers one choice a row, so it takes at most one "
             "sub-key");
    }
  }
  return entry;
}

}  // namespace

SettingsSchema SettingsSchema::Load(const std::string& path) {
  struct stat info {};
  // Opening a directory for reading can succeed and fail only later, so it is ruled out first to
  // give a clear reason. A failed stat() is not reported here: the open below fails as well and
  // names the cause.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    Reject(path, "", "cannot read: is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) Reject(path, "", std::string("cannot read: ") + std::strerror(errno));
  std::ostringstream text;
  // For an empty file this sets the failbit of `text`, not of `in`, so Parse() receives an empty
  // string and has to judge it.
  text << in.rdbuf();
  if (in.bad()) Reject(path, "", std::string("cannot read: ") + std::strerror(errno));
  return Parse(text.str(), path);
}

SettingsSchema SettingsSchema::Parse(const std::string& text, const std::string& origin) {
  const json document = ParseJsonDocument<SchemaError>(text, "schema " + origin + ": ");
  if (!document.is_object()) Reject(origin, "", "expected an object of settings domains");
  SettingsSchema schema;
  for (const auto& [domain, keys] : document.items()) {
    const std::string where = "/" + Quoted(domain);
    if (!keys.is_object()) Reject(origin, where, "expected an object of keys");
    Block block;
    for (const auto& [key, node] : keys.items()) {
      KeySchema entry = Entry(node, origin, where + "/" + Quoted(key));
      // One typed key is enough to set this for the whole block; it lets callers skip checks when
      // no key needs them.
      block.checks = block.checks || entry.rule || entry.default_value;
      block.entries.push_back(std::move(entry));
      block.keys.push_back(key);
    }
    // The index is built from `keys`, which grew in step with `entries`, so a position it finds is
    // valid in both. Adding to one without the other would pair keys with the wrong entries.
    block.index = KeyIndex(block.keys);
    // The '*' is cut off, so "net.*" is kept as "net.", and a lone "*" becomes an empty prefix
    // that covers every domain. The emptiness test must come first, as back() on an empty string
    // is undefined.
    if (!domain.empty() && domain.back() == '*') {
      schema.patterns_.emplace_back(domain.substr(0, domain.size() - 1), std::move(block));
    } else {
      schema.exact_.emplace(domain, std::move(block));
    }
  }
  // The document's members come in byte order, so among patterns of one
  // length the first in text stays first.
  std::stable_sort(schema.patterns_.begin(), schema.patterns_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // This is the parsed document written out again with a two-space indent, not the bytes of the
  // input. Invalid UTF-8 is replaced, where the default handler would throw.
  schema.text_ = document.dump(2, ' ', false, json::error_handler_t::replace);
  return schema;
}

// The view holds pointers into this schema's blocks, so it must not outlive the schema. The exact
// block goes in first and the patterns follow in their sorted order, longest first; Lookup()
// relies on this order for precedence.
SettingsSchema::Domain SettingsSchema::ForDomain(const std::string& domain) const {
  Domain view;
  const auto exact = exact_.find(domain);
  if (exact != exact_.end()) view.blocks_.push_back(&exact->second);
  for (const auto& [prefix, block] : patterns_) {
    // The prefix itself is covered too: "net." matches "net.*", but "net" does not, being shorter
    // than the prefix.
    if (domain.compare(0, prefix.size(), prefix) == 0 && domain.size() >= prefix.size()) {
      view.blocks_.push_back(&block);
    }
  }
  for (const Block* block : view.blocks_) view.checks_ = view.checks_ || block->checks;
  return view;
}

// The first block that declares the key supplies the whole entry, and nothing is merged from later
// ones. If the domain's own block gives a key only a summary, a type that a pattern gives the same
// key does not apply. A key missing from the own block is still looked for in the patterns.
const KeySchema* SettingsSchema::Domain::Lookup(std::string_view key) const {
  for (const Block* block : blocks_) {
    if (const std::optional<size_t> found = block->index.Find(key)) return &block->entries[*found];
  }
  return nullptr;
}

// An undeclared key and a key without a type both accept any value. The call below is qualified
// because this member's name hides the namespace's function.
std::string SettingsSchema::Domain::Refusal(std::string_view key, std::string_view value) const {
  const KeySchema* entry = Lookup(key);
  if (entry == nullptr || !entry->rule || entry->rule->Fits(value)) return std::string();
  return settingsd::Refusal(key, value, *entry->rule);
}

// Exact domains come in the unordered map's order, which is unspecified, followed by the patterns,
// longest first. Each `entry` points into this schema and is valid only while it lives.
std::vector<SettingsSchema::Named> SettingsSchema::Entries() const {
  std::vector<Named> entries;
  for (const auto& [domain, block] : exact_) {
    for (size_t i = 0; i < block.entries.size(); ++i) {
      entries.push_back(Named{domain, block.keys[i], &block.entries[i]});
    }
  }
  for (const auto& [prefix, block] : patterns_) {
    for (size_t i = 0; i < block.entries.size(); ++i) {
      entries.push_back(Named{prefix + "*", block.keys[i], &block.entries[i]});
    }
  }
  return entries;
}

// The temporary view may go away here: the returned pointer leads into the schema's own block, not
// into the view.
const KeySchema* SettingsSchema::Lookup(const std::string& domain, const std::string& key) const {
  return ForDomain(domain).Lookup(key);
}

// A key declared with only a type still gives a non-null result, with empty lists; null means that
// no covering block names the key.
const DeclaredValues* SettingsSchema::Find(const std::string& domain,
                                           const std::string& key) const {
  const KeySchema* entry = Lookup(domain, key);
  return entry == nullptr ? nullptr : &entry->possible;
}

}  // namespace zeb::settingsd
