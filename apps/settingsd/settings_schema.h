#ifndef ZEB_SETTINGSD_SETTINGS_SCHEMA_H
#define ZEB_SETTINGSD_SETTINGS_SCHEMA_H

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The possible values of settings, per domain and key, read from a JSON file:
//
//   {
//     "<domain>": {
//       "<key>": {"sub_keys": ["<sub-key>", ...], "values": [["<value>", ...], ...]}
//     }
//   }
//
// Both members of a key are optional (an absent one is empty); anything else,
// or a member of another type, is an error, so that a typo is reported instead
// of silently declaring nothing.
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

  // What is declared for `key` in `domain`, or null when nothing is.
  const DeclaredValues* Find(const std::string& domain, const std::string& key) const;

 private:
  std::map<std::pair<std::string, std::string>, DeclaredValues> declared_;
};

}  // namespace zeb::settingsd

#endif  // ZEB_SETTINGSD_SETTINGS_SCHEMA_H
