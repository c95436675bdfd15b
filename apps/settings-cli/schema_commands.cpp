// The commands of the daemon's schema: reset, describe, schema and check.
#include "schema_commands.h"

#include <zeb/zebx.h>

#include <iostream>
#include <string>
#include <vector>

#include "connect.h"
#include "escape.h"
#include "json_form.h"

namespace zeb::settings_cli {

namespace {

namespace zebx = brel::iface::zebx;

// Escaping keeps a value with a newline on its one line; the name is written as it stands.
void PrintField(const char* name, const std::string& value) {
  std::cout << name << ": " << Escape(value) << '\n';
}

// describe's lines: "name: value", one field a line, every value in the
// escape form, so that a script (the completion among them) can pick the
// lines it wants.
void PrintDescription(const zebx::KeyDescription& key, const zebx::TypedEntry* entry) {
  PrintField("key", key.key);
  // Only the exception is printed; the JSON form carries "declared" either way.
  if (!key.declared) std::cout << "declared: no\n";
  std::cout << "type: " << (key.type.empty() ? "none (any value)" : key.type) << '\n';
  if (!key.min.empty()) PrintField("min", key.min);
  if (!key.max.empty()) PrintField("max", key.max);
  if (!key.max_bytes.empty()) PrintField("max_bytes", key.max_bytes);
  // One line per choice under the same name, so no separator has to be told apart from the bytes
  // of a choice.
  for (const std::string& choice : key.choices) PrintField("choice", choice);
  // The flag decides, not the text, because an empty string can be a default.
  if (key.has_default) PrintField("default", key.default_value);
  if (!key.summary.empty()) PrintField("summary", key.summary);
  if (!key.description.empty()) PrintField("description", key.description);
  if (entry == nullptr) {
    std::cout << "value: none (not set, no default)\n";
  } else {
    // The note on the source follows the escaped value, outside it: a stored "on" prints as
    // "value: on (stored)".
    std::cout << "value: " << Escape(entry->value)
              << (entry->source == zebx::Source::kDefault ? " (the default: not set)" : " (stored)")
              << '\n';
  }
}

Json DescriptionJson(const zebx::KeyDescription& key, const zebx::TypedEntry* entry) {
  // The nested braces make an object, since each inner pair starts with a string. The type and the
  // limits below are added without JsonBytes, so they have to be valid UTF-8 or the strict dump
  // throws.
  Json document = {{"key", JsonBytes(key.key)}, {"declared", key.declared}};
  if (!key.type.empty()) document["type"] = key.type;
  if (!key.min.empty()) document["min"] = key.min;
  if (!key.max.empty()) document["max"] = key.max;
  if (!key.max_bytes.empty()) document["max_bytes"] = key.max_bytes;
  if (!key.choices.empty()) {
    Json choices = Json::array();
    for (const std::string& choice : key.choices) choices.push_back(JsonBytes(choice));
    document["choices"] = choices;
  }
  if (key.has_default) document["default"] = JsonBytes(key.default_value);
  if (!key.summary.empty()) document["summary"] = JsonBytes(key.summary);
  if (!key.description.empty()) document["description"] = JsonBytes(key.description);
  // False both for a default and for no value at all; the two differ in whether "value" is
  // present.
  document["stored"] = entry != nullptr && entry->source == zebx::Source::kStored;
  if (entry != nullptr) document["value"] = JsonBytes(entry->value);
  return document;
}

// A key of the schema document on one line: its type, its rule, its default
// and its summary, each after a "; ".
std::string KeyLine(const std::string& key, const Json& entry) {
  // For example, key "volume" with type "int", min 1, max 10 and default "5" gives "volume: int; 1
  // to 10; default 5".
  std::string line = Escape(key) + ": ";
  const auto text = [&](const char* member) {
    // contains() comes first because indexing a const document by a missing key is undefined. A
    // missing member and one that is not a string both give empty text.
    return entry.contains(member) && entry[member].is_string()
               ? Escape(entry[member].get<std::string>())
               : std::string();
  };
  const auto number = [&](const char* member) {
    // dump() gives the JSON spelling, so the number 10 becomes 10, and a string would keep its
    // quotes.
    return entry.contains(member) ? entry[member].dump() : std::string();
  };
  const std::string type = text("type");
  line += type.empty() ? "any value" : type;
  if (type == "int" || type == "double") {
    // An empty string means no bound, so a bound of 0 is still shown, as "0".
    const std::string min = number("min"), max = number("max");
    if (!min.empty() && !max.empty()) {
      line += "; " + min + " to " + max;
    } else if (!min.empty()) {
      line += "; at least " + min;
    } else if (!max.empty()) {
      line += "; at most " + max;
    }
  } else if (type == "string" && entry.contains("max_bytes")) {
    line += "; at most " + number("max_bytes") + " bytes";
  } else if (type == "enum" && entry.contains("choices") && entry["choices"].is_array()) {
    line += "; one of ";
    for (size_t i = 0; i < entry["choices"].size(); ++i) {
      if (i > 0) line += ", ";
      // Each choice has to be a string: get throws on another type, and main ends with status 1.
      line += Escape(entry["choices"][i].get<std::string>());
    }
  }
  if (entry.contains("values") && entry["values"].is_array()) {
    line += "; " + std::to_string(entry["values"].size()) + " possible values";
  }
  // Presence is tested, not the text, so an empty default is still mentioned.
  if (entry.contains("default")) line += "; default " + text("default");
  const std::string summary = text("summary");
  if (!summary.empty()) line += "; " + summary;
  return line;
}

}  // namespace

// The daemon keeps no empty key: naming one is a mistake of the caller's.
void RequireKeys(const Invocation& in) {
  // No operands at all pass this check; callers that need a key count them first.
  for (const std::string& key : in.operands) {
    if (key.empty()) throw UsageError{std::string(in.command) + ": an empty KEY"};
  }
}

void Reset(Invocation& in) {
  if (in.operands.empty()) throw UsageError{"reset: needs at least one KEY"};
  RequireKeys(in);
  // The keys go in one request. The temporary domain pointer lives to the end of this statement,
  // and so through the call.
  Checked(OpenExtended(in, in.domain)->remove(in.operands), in);
}

void Describe(Invocation& in) {
  if (in.operands.size() != 1) throw UsageError{"describe: needs exactly one KEY"};
  RequireKeys(in);
  const std::shared_ptr<zebx::IDomain> domain = OpenExtended(in, in.domain);
  const std::vector<zebx::KeyDescription> described = Checked(domain->describe(in.operands), in);
  // Description and value come from two separate calls, so a write between them can show in the
  // value.
  const zebx::TypedSnapshot snapshot = Checked(domain->readTyped(in.operands), in);
  // This guards the front() calls below, which need an element.
  if (described.size() != 1) throw Failure{"describe: the server described no key"};
  // Points into `snapshot`, which must stay alive until printing is done. No entry means neither a
  // stored value nor a default.
  const zebx::TypedEntry* entry = snapshot.entries.empty() ? nullptr : &snapshot.entries.front();
  if (in.json) {
    PrintJsonLine(std::cout, DescriptionJson(described.front(), entry));
  } else {
    PrintDescription(described.front(), entry);
  }
}

void Schema(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"schema: takes no operands"};
  const std::string text = Checked(ConnectExtended(in)->schema(), in);
  Json document;
  try {
    // Json keeps members in the order parsed, so domains and keys are listed in the order the
    // server sent them.
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    throw Failure{std::string("schema: the server's schema is not JSON: ") + e.what()};
  }
  // JSON output passes on any valid document; only the text form below needs an object.
  if (in.json) {
    PrintJsonLine(std::cout, document);
    return;
  }
  if (!document.is_object()) throw Failure{"schema: the server's schema is not an object"};
  for (const auto& [domain, keys] : document.items()) {
    // A ']' in the name is escaped so that the closing bracket is unambiguous: domain "a]b" prints
    // as [a\x5db].
    std::cout << '[' << Escape(domain, "]") << "]\n";
    // The domain's heading has been printed by now; only its keys are skipped.
    if (!keys.is_object()) continue;
    for (const auto& [key, entry] : keys.items()) {
      if (entry.is_object()) std::cout << KeyLine(key, entry) << '\n';
    }
  }
}

void Check(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"check: takes no operands"};
  const zebx::CheckReport report = Checked(ConnectExtended(in)->check(), in);
  if (in.json) {
    Json misfits = Json::array();
    for (const zebx::Misfit& m : report.misfits) {
      // The four pairs make one object per misfit. The reason goes in as a plain string, so it has
      // to be valid UTF-8.
      misfits.push_back({{"domain", JsonBytes(m.domain)},
                         {"key", JsonBytes(m.key)},
                         {"value", JsonBytes(m.value)},
                         {"reason", m.reason}});
    }
    PrintJsonLine(std::cout, misfits);
  } else {
    for (const zebx::Misfit& m : report.misfits) {
      std::cout << '[' << Escape(m.domain, "]") << "] " << m.reason << '\n';
    }
  }
  // Success needs a complete report too: no misfits in an incomplete one still ends in the Failure
  // below.
  if (report.misfits.empty() && report.complete) return;
  // The throw skips the flush in Run, and main writes its message to stderr; flushing here puts
  // the list before that message when both go to one terminal.
  std::cout.flush();
  // One misfit in a complete report of 40 reads "1 of the 40 stored settings checked does not
  // fit"; three in an incomplete one read "3 or more (the first are listed) of the 40 stored
  // settings checked do not fit".
  const bool one = report.misfits.size() == 1 && report.complete;
  throw Failure{"check: " + std::to_string(report.misfits.size()) +
                (report.complete ? "" : " or more (the first are listed)") + " of the " +
                std::to_string(report.checked) + " stored settings checked " +
                (one ? "does" : "do") + " not fit the schema in force"};
}

}  // namespace zeb::settings_cli
