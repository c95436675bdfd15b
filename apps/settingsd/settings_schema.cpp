/*
 * Turns a JSON text into a map from domain and key to declared values, refusing the whole document
 * at the first fault. Load reads the file and passes its text to Parse, which walks the domains
 * and keys and gives each key's node to Declared; Strings checks the innermost arrays. Each level
 * extends a path string on the way down, so that Reject can name the place in the SchemaError it
 * throws.
 */
#include "settings_schema.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <sys/stat.h>

namespace zeb::settingsd {
namespace {

using nlohmann::json;

// Where in the document a fault is, as a readable path: /"domain"/"key"/values/1.
std::string Quoted(const std::string& name) {
  // Dumping the name as JSON escapes quotes and control characters, so it cannot break up the
  // message. The replace handler substitutes invalid UTF-8, where the default one would throw.
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

[[noreturn]] void Reject(const std::string& origin, const std::string& where,
                         const std::string& why) {
  throw SchemaError("schema " + origin + ": " + (where.empty() ? "" : where + ": ") + why);
}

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

DeclaredValues Declared(const json& node, const std::string& origin, const std::string& where) {
  if (!node.is_object()) {
    Reject(origin, where, "expected an object with \"sub_keys\" and \"values\"");
  }
  DeclaredValues declared;
  for (const auto& [member, value] : node.items()) {
    const std::string at = where + "/" + member;
    if (member == "sub_keys") {
      declared.sub_keys = Strings(value, origin, at);
    } else if (member == "values") {
      if (!value.is_array()) Reject(origin, at, "expected an array of arrays of strings");
      for (size_t i = 0; i < value.size(); ++i) {
        declared.values.push_back(Strings(value[i], origin, at + "/" + std::to_string(i)));
      }
    } else {
      Reject(origin, where,
             "unknown member " + Quoted(member) + " (a key takes \"sub_keys\" and \"values\")");
    }
  }
  // Each value list gives one value per sub-key; a shorter or longer row
  // would leave a client pairing values with the wrong sub-keys.
  if (!declared.sub_keys.empty()) {
    // With two sub-keys, a one-value row at index 1 is refused under /values/1 as "expected 2
    // values, one per sub-key, got 1". Without sub-keys, rows of any length pass.
    for (size_t i = 0; i < declared.values.size(); ++i) {
      if (declared.values[i].size() != declared.sub_keys.size()) {
        Reject(origin, where + "/values/" + std::to_string(i),
               "expected " + std::to_string(declared.sub_keys.size()) +
                   " values, one per sub-key, got " + std::to_string(declared.values[i].size()));
      }
    }
  }
  return declared;
}

}  // namespace

SettingsSchema SettingsSchema::Load(const std::string& path) {
  struct stat info {};
  // On Linux a directory can be opened for reading and fails only at the read, so it is refused
  // here with a clear reason. A failing stat is left for the open below to report.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    Reject(path, "", "cannot read: is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) Reject(path, "", std::string("cannot read: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file does not set badbit on the input; it goes on to Parse and is refused there as
  // invalid JSON.
  if (in.bad()) Reject(path, "", std::string("cannot read: ") + std::strerror(errno));
  return Parse(text.str(), path);
}

SettingsSchema SettingsSchema::Parse(const std::string& text, const std::string& origin) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    // Not only parse_error: a number too large for a double is out_of_range.406.
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position.
    std::string why = e.what();
    const size_t tag_end = why.find("] ");
    if (why.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      why.erase(0, tag_end + 2);
    }
    Reject(origin, "", "not valid JSON: " + why);
  }
  if (!document.is_object()) Reject(origin, "", "expected an object of settings domains");
  SettingsSchema schema;
  for (const auto& [domain, keys] : document.items()) {
    const std::string where = "/" + Quoted(domain);
    if (!keys.is_object()) Reject(origin, where, "expected an object of keys");
    for (const auto& [key, node] : keys.items()) {
      schema.declared_[{domain, key}] = Declared(node, origin, where + "/" + Quoted(key));
    }
  }
  return schema;
}

// The result points into this schema's map, so a caller must keep the schema alive while it reads
// the values.
const DeclaredValues* SettingsSchema::Find(const std::string& domain,
                                           const std::string& key) const {
  const auto found = declared_.find({domain, key});
  return found == declared_.end() ? nullptr : &found->second;
}

}  // namespace zeb::settingsd
