// The client's commands: what each checks of its operands, what it does, and
// the one table of them.
#include "commands.h"

#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "connect.h"
#include "dump.h"
#include "escape.h"
#include "json_form.h"
#include "monitor.h"
#include "output.h"
#include "read_parts.h"
#include "reports.h"
#include "schema_commands.h"

namespace zeb::settings_cli {

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;
namespace zebx = brel::iface::zebx;

// Each command holds its ISettings until it has checked the outcome of its
// call: dropping the proxy is a call of its own, whose outcome would take the
// place of the one to check.

// The daemon keeps no empty key: asking for one is a mistake of the caller's.
void RequireKeys(const Invocation& in) {
  // An empty list passes, since get and monitor may run without keys; a command that needs a key
  // checks the count itself.
  for (const std::string& key : in.operands) {
    if (key.empty()) throw UsageError{std::string(in.command) + ": an empty KEY"};
  }
}

// Without operands the key set is empty, which asks for the whole domain, as the usage text says.
void Get(Invocation& in) {
  RequireKeys(in);
  const std::shared_ptr<ISettings> settings = OpenDomain(in);
  const std::vector<SettingItem> items =
      settings->getSetting(SettingKeys(in.operands.begin(), in.operands.end()));
  // The items carry no error of their own, so the outcome is checked before printing; otherwise a
  // failed call could be shown as an answer.
  CheckCall(in.reports, in.command);
  if (in.json) {
    PrintItemsJson(std::cout, items);
  } else {
    PrintItemsText(std::cout, items);
  }
}

// The write is acknowledged by the outcome alone: no read-back, which would
// take another client's write of the same key in between for our failure.
void Set(Invocation& in) {
  if (in.operands.empty()) throw UsageError{"set: needs at least one KEY=VALUE"};
  // Every operand is split before the connection is made, so a malformed last assignment stops the
  // command with nothing written.
  std::vector<SettingItem> items;
  items.reserve(in.operands.size());
  for (const std::string& assignment : in.operands) {
    const size_t equals = assignment.find('=');
    // The first '=' ends the key: "a=b=c" sets "a" to "b=c", and "a=" sets "a" to an empty value.
    // An empty value is accepted, an empty key is not.
    if (equals == std::string::npos) throw UsageError{"set: expected KEY=VALUE, got " + assignment};
    if (equals == 0) throw UsageError{"set: an empty KEY in " + assignment};
    items.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  const std::shared_ptr<ISettings> settings = OpenDomain(in);
  settings->setSetting(items);
  CheckCall(in.reports, in.command);
}

void Possible(Invocation& in) {
  // The count is checked first, which also makes front() below valid.
  if (in.operands.size() != 1) throw UsageError{"possible: needs exactly one KEY"};
  RequireKeys(in);
  const std::string& key = in.operands.front();
  const std::shared_ptr<ISettings> settings = OpenDomain(in);
  const PossibleValues possible = settings->getPossibleValues(key);
  // As in Get, the outcome decides whether `possible` holds an answer; it has to be checked while
  // `settings` is still held.
  CheckCall(in.reports, in.command);
  if (in.json) {
    PrintPossibleJson(std::cout, key, possible);
  } else {
    PrintPossibleText(std::cout, key, possible);
  }
}

void Delete(Invocation& in) {
  // RequireKeys lets an empty list through, so a delete without operands has to be refused here.
  if (in.operands.empty()) throw UsageError{"delete: needs at least one KEY"};
  RequireKeys(in);
  // An extended call returns its error inside its Result, so Checked takes the place of CheckCall.
  // The temporary domain lives until the end of the statement, after the check; the value of a
  // successful remove is not used.
  Checked(OpenExtended(in, in.domain)->remove(in.operands), in);
}

void Domains(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"domains: takes no operands"};
  PrintNames(std::cout, Checked(ConnectExtended(in)->listDomains(), in), in.json);
}

void Keys(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"keys: takes no operands"};
  // In parts, as dump reads: a domain's keys may fill more than one answer.
  const std::vector<zebx::EntriesSnapshot> parts =
      Checked(ReadWholeDomain(*OpenExtended(in, in.domain), true), in);
  // The keys of the parts are joined in the order read. Each is copied out of its view into a
  // string, the form in which Domains passes its names to PrintNames as well.
  std::vector<std::string> keys;
  for (const zebx::EntriesSnapshot& part : parts) {
    for (const zebx::EntryView& entry : part) keys.emplace_back(entry.key);
  }
  PrintNames(std::cout, keys, in.json);
}

void Monitor(Invocation& in) {
  // Only the keys are checked here; with none given, RunMonitor follows the whole domain.
  RequireKeys(in);
  RunMonitor(in);
}

// "2026-12-31 19:40:01 UTC".
std::string Utc(int64_t ms) {
  // The division drops the milliseconds: 1999 becomes second 1, printed as "1970-01-01 00:00:01
  // UTC".
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm utc {};
  // The form shown above takes 23 characters and the closing zero. The buffer starts empty, so a
  // time gmtime_r cannot convert gives an empty string.
  char text[32] = "";
  if (gmtime_r(&seconds, &utc) != nullptr) std::strftime(text, sizeof(text), "%F %T UTC", &utc);
  return text;
}

// One status call supplies all the homes, so the lines printed come from a single answer. Each
// home becomes one JSON object or one line of text, with the same facts in both.
void Status(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"status: takes no operands"};
  const zebx::ServerStatus status = Checked(ConnectExtended(in)->status(), in);
  for (const zebx::HomeStatus& home : status.homes) {
    // Three states come out of two fields: not stale is current, whatever the time says; stale
    // with a positive time is stale since then; stale with zero or less has no known time, and Utc
    // must not be asked for one.
    const bool since = home.stale && home.stale_since_ms > 0;
    if (in.json) {
      Json line;
      line["home"] = JsonBytes(home.name);
      // Set before the loop, so that a home without patterns still has the key, with an empty
      // list.
      line["domains"] = Json::array();
      for (const std::string& pattern : home.patterns) line["domains"].push_back(JsonBytes(pattern));
      line["revision"] = home.mark.revision;
      line["history"] = home.mark.history;
      line["stale"] = home.stale;
      // The key is written in every case; without a time it holds an empty Json() instead of a
      // date, and "stale" above tells whether the home is current.
      line["stale_since"] = since ? Json(Utc(home.stale_since_ms)) : Json();
      line["detail"] = JsonBytes(home.detail);
      PrintJsonLine(std::cout, line);
      continue;
    }
    std::string patterns;
    // The comma goes before every pattern but the first: "a" and "b" give "a,b".
    for (const std::string& p : home.patterns) patterns += (patterns.empty() ? "" : ",") + Escape(p);
    // For patterns "a" and "b", a home "local" at revision 7 reads "local: domains a,b; revision 7
    // of history ...; current (...)". The "domains" piece is left out when there are no patterns.
    // The std::string() around the literals gives both arms of each choice one type.
    std::cout << Escape(home.name) << ": "
              << (patterns.empty() ? std::string() : "domains " + patterns + "; ") << "revision "
              << home.mark.revision << " of history " << home.mark.history << "; "
              << (!home.stale ? std::string("current")
                  : since     ? "stale since " + Utc(home.stale_since_ms)
                              : std::string("stale, never confirmed current"))
              << " (" << Escape(home.detail) << ")\n";
  }
}

}  // namespace

// The rows are built on the first call and stay in place until the program ends, so FindOptionRow
// may hand out pointers into them. A null value marks a flag: SplitCommandLine then takes no value
// for it. A row that leaves out the last field gets `repeats` false, so of the two options with a
// value --domain may be repeated and --timeout may not.
const std::vector<OptionRow>& OptionRows() {
  static const std::vector<OptionRow> rows = {
      {kDomainOption, "--domain", "NAME",
       "settings domain (default: \"default\"); monitor\n"
       "takes it more than once and watches each",
       true},
      {kJsonOption, "--json", nullptr,
       "print JSON instead of lines (monitor: one object per\n"
       "line); see JSON form below"},
      {kReplaceOption, "--replace", nullptr,
       "(load) make each domain of the dump hold exactly its\n"
       "keys"},
      {kTimeoutOption, "--timeout", "DURATION",
       "(every command) give each call to the server at most\n"
       "DURATION (500ms, 2s, 1m, 1h; connecting included)\n"
       "instead of VORN_CALL_TIMEOUT_MS (default 25 s)"},
  };
  return rows;
}

// Each row ties a name to its function and to the option bits it reads: get has 1 | 2 = 3, so
// --domain and --json fit it and --replace does not. kTimeoutOption stands in no row because
// kEveryCommandsOptions covers it. A new command needs its row here to be found, and the bits must
// match what its function reads from the Invocation, or an option is refused or silently ignored.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"get", kDomainOption | kJsonOption, "[KEY...]", "key",
       "print the settings of the keys that are set, in the order\n"
       "given; without keys, every setting of the domain, by key",
       &Get},
      {"set", kDomainOption, "KEY=VALUE...",
       "key=", "write the settings, all or none (split at the first '=')", &Set},
      {"possible", kDomainOption | kJsonOption, "KEY", "key",
       "print the sub-keys and value lists the daemon's schema\n"
       "declares for KEY",
       &Possible},
      {"delete", kDomainOption, "KEY...", "key", "remove the keys (those not set are no failure)",
       &Delete},
      {"domains", kJsonOption, "", "", "print the domains that hold settings, one a line",
       &Domains},
      {"keys", kDomainOption | kJsonOption, "", "", "print the keys of the domain, one a line",
       &Keys},
      {"monitor", kDomainOption | kJsonOption, "[KEY...]", "key",
       "print one line per change of the domain (of KEYs only,\n"
       "when given) until interrupted:\n"
       "  REVISION set KEY=VALUE    REVISION removed KEY\n"
       "and \"REVISION resync\" followed by the settings as they\n"
       "are, when the server could not go on from where it was",
       &Monitor},
      {"dump", kDomainOption, "", "",
       "print every setting of every domain (of --domain only,\n"
       "when given) in the dump form below",
       &RunDump},
      {"status", kJsonOption, "", "",
       "print where the server keeps its domains (local, and the\n"
       "fleet's etcd cluster) and whether each is current or stale",
       &Status},
      {"load", kReplaceOption, "[FILE]", "file",
       "read a dump from FILE (default: standard input) and\n"
       "write it, one transaction per domain, into the domains\n"
       "it names (a domain named twice: the union of its\n"
       "blocks); with --replace a domain of the dump also\n"
       "loses the keys it does not hold",
       &RunLoad},
      {"reset", kDomainOption, "KEY...", "key",
       "remove the keys: each reads as its default again (those\n"
       "not set are no failure)",
       &Reset},
      {"describe", kDomainOption | kJsonOption, "KEY", "key",
       "print what the schema says of KEY (type, bounds or\n"
       "choices, default, summary, description) and its value,\n"
       "stored or the default, one \"name: value\" line each",
       &Describe},
      {"schema", kJsonOption, "", "",
       "print the schema in force, a line per key (--json: the\n"
       "document the daemon read)",
       &Schema},
      {"check", kJsonOption, "", "",
       "print the stored settings that do not fit the schema in\n"
       "force (after a change of it); exit status 1 if any",
       &Check},
  };
  return commands;
}

}  // namespace zeb::settings_cli
