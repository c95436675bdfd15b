#ifndef ZEB_SETTINGSD_SETTINGS_SCHEMA_H
#define ZEB_SETTINGSD_SETTINGS_SCHEMA_H

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "key_index.h"
#include "value_rule.h"

namespace zeb::settingsd {

// A schema file that cannot be read or does not have the expected shape. The
// message names the file and the place in it.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the schema declares for one key: its sub-keys and the value lists it
// may take.
struct DeclaredValues {
  std::vector<std::string> sub_keys;
  std::vector<std::vector<std::string>> values;
};

// Everything the schema says of one key.
struct KeySchema {
  // What getPossibleValues answers (the first form's members).
  DeclaredValues possible;
  // The type and its bounds; none: any bytes, not checked.
  std::optional<ValueRule> rule;
  // In the type's text form, and within its rule.
  std::optional<std::string> default_value;
  std::string summary;
  std::string description;
};

// The settings a schema file describes, per domain and key, read from JSON:
//
//   {
//     "<domain>": {
//       "<key>": {"sub_keys": ["<sub-key>", ...], "values": [["<value>", ...], ...]},
//       "<key>": {"type": "int", "min": 0, "max": 100, "default": "70",
//                 "summary": "...", "description": "..."}
//     },
//     "<prefix>*": { ... }
//   }
//
// A key takes either form or both. The first (`sub_keys`, `values`, each
// optional) declares what getPossibleValues answers and checks nothing. The
// second gives the key a type, which every write of the key must fit:
//   "type"         "string", "bool", "int", "double" or "enum"
//   "max_bytes"    string: the longest value, in bytes (a non-negative integer)
//   "min", "max"   int: integers within 64 bits; double: numbers; min <= max
//   "choices"      enum: the values it takes, a non-empty list of distinct strings
//   "default"      the value an unset key reads as: a string in the type's
//                  text form (value_rule.h) that fits the rule
// `summary` and `description` (strings) may be given with either form; a
// `default` needs a type. A row of `values` that holds one value while the key
// has no `sub_keys` is a value of the key, so a typed key's such rows must fit
// its type. Anything else (an unknown member or type, a member of another
// type, a member the key's type does not take, min above max, a default or
// a value that does not fit) is refused, naming the place.
//
// A domain name ending in '*' is a pattern: it covers every domain that begins
// with what precedes the '*'. A key of a domain takes its entry from the
// domain's own block when that declares the key, else from the longest
// pattern covering the domain that declares it (of two equally long, the one
// whose text sorts first).
//
// Immutable once built: safe to read from any number of threads.
class SettingsSchema final {
 public:
  // A schema that declares nothing.
  SettingsSchema() = default;

  // Reads and checks the file at `path`; throws SchemaError naming it.
  static SettingsSchema Load(const std::string& path);
  // Checks `text`; `origin` names it in error messages.
  static SettingsSchema Parse(const std::string& text, const std::string& origin);

  // The domain's part of the schema, for the keys of one call.
  class Domain;
  Domain ForDomain(const std::string& domain) const;

  // What is declared for `key` in `domain`, or null when nothing is.
  const KeySchema* Lookup(const std::string& domain, const std::string& key) const;
  // Its possible values, or null when the schema does not name the key.
  const DeclaredValues* Find(const std::string& domain, const std::string& key) const;

  // Every entry, by domain (a pattern with its '*') and key.
  struct Named {
    std::string domain;
    std::string key;
    const KeySchema* entry;
  };
  std::vector<Named> Entries() const;

  // The document as it was read, as JSON ("{}" for the empty schema).
  const std::string& text() const { return text_; }

 private:
  // A domain's (or a pattern's) keys and what the schema says of each.
  struct Block {
    KeyIndex index;                  // key -> its place in entries
    std::vector<KeySchema> entries;  // in the document's order of keys
    std::vector<std::string> keys;   // the key of each entry
    bool checks = false;             // a key of it has a type or a default
  };

  std::unordered_map<std::string, Block> exact_;
  // By what a domain must begin with, longest first.
  std::vector<std::pair<std::string, Block>> patterns_;
  std::string text_ = "{}";
};

// The blocks that apply to one domain, most specific first. Valid while its
// schema lives; cheap to make once per call.
class SettingsSchema::Domain final {
 public:
  const KeySchema* Lookup(std::string_view key) const;
  // False when no key of the domain has a type or a default: then no write
  // needs checking and no read a default, and a call can skip asking.
  bool checks() const { return checks_; }
  // Empty when `value` may be written to `key` (a key without a type takes
  // anything); else the refusal, naming the key, the value and the rule.
  std::string Refusal(std::string_view key, std::string_view value) const;

 private:
  friend class SettingsSchema;
  std::vector<const Block*> blocks_;
  bool checks_ = false;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_SCHEMA_H
