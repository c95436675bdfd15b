// The client's commands: what each does, and the one table of them.
#include "commands.h"

#include <signal.h>
#include <vorn/call_outcome.h>
#include <vorn/server_info.h>
#include <zeb/zeb.h>
#include <zeb/zebx.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "escape.h"
#include "output.h"
#include "reports.h"

namespace zeb::settings_cli {

namespace {

using brel::iface::zeb::ISettings;
using brel::iface::zeb::IZebServer;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;
using nlohmann::json;
namespace zebx = brel::iface::zebx;

std::shared_ptr<ISettings> OpenDomain(Reports& reports, const std::string& command,
                                      const std::string& domain) {
  std::shared_ptr<IZebServer> root;
  try {
    root = IZebServer::Connect();
  } catch (const std::exception& e) {
    throw NoServer{std::string("no settings server answers (") + e.what() + ")"};
  }
  CheckCall(reports, command);
  if (!root) throw Failure{"the settings server's answer could not be read"};
  std::shared_ptr<ISettings> settings = root->getSettingsServer(domain);
  CheckCall(reports, command);
  if (!settings) throw Failure{"the settings server gave no settings for domain " + domain};
  return settings;
}

void RunGet(Reports& reports, ISettings& settings, const std::vector<std::string>& keys,
            bool json) {
  const std::vector<SettingItem> items = settings.getSetting(SettingKeys(keys.begin(), keys.end()));
  CheckCall(reports, "get");
  if (json) {
    PrintItemsJson(std::cout, items);
  } else {
    PrintItemsText(std::cout, items);
  }
}

// The write is acknowledged by the outcome alone: no read-back, which would
// take another client's write of the same key in between for our failure.
void RunSet(Reports& reports, ISettings& settings, const std::vector<std::string>& assignments) {
  std::vector<SettingItem> items;
  items.reserve(assignments.size());
  for (const std::string& assignment : assignments) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + assignment};
    items.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  settings.setSetting(items);
  CheckCall(reports, "set");
}

void RunPossible(Reports& reports, ISettings& settings, const std::string& key, bool json) {
  const PossibleValues possible = settings.getPossibleValues(key);
  CheckCall(reports, "possible");
  if (json) {
    PrintPossibleJson(std::cout, key, possible);
  } else {
    PrintPossibleText(std::cout, key, possible);
  }
}

// A dump's key: '=' would split its line, a leading '[' or '#' make it a
// domain or a comment.
std::string EscapeDumpKey(const std::string& key) {
  std::string text = Escape(key, "=");
  if (!text.empty() && (text[0] == '[' || text[0] == '#')) {
    text = (text[0] == '[' ? "\\x5b" : "\\x23") + text.substr(1);
  }
  return text;
}

// The extended interface of the server, for the commands zeb alone lacks.
std::shared_ptr<zebx::IZebxServer> ConnectExtended(const std::string& command) {
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session) {
    if (session.outcome().status == brel::shelf::vorn::CallStatus::kConnectionLost) {
      throw NoServer{"no settings server answers (" + session.error() + ")"};
    }
    throw Failure{command + " failed: " + session.error()};
  }
  if (!session->extended) throw Failure{command + " is not available: " + session->unavailable};
  return session->extended;
}

std::shared_ptr<zebx::IDomain> OpenExtended(const std::string& command, const std::string& domain) {
  zebx::Result<std::shared_ptr<zebx::IDomain>> opened = ConnectExtended(command)->openDomain(domain);
  if (!opened) throw Failure{command + " failed: " + opened.error()};
  return *opened;
}

template <typename T>
T Checked(zebx::Result<T> result, const std::string& command) {
  if (!result) throw Failure{command + " failed: " + result.error()};
  return std::move(*result);
}

void PrintNames(const std::vector<std::string>& names, bool json_output) {
  if (json_output) {
    json list = json::array();
    for (const std::string& name : names) list.push_back(Escape(name));
    PrintJsonLine(std::cout, list);
    return;
  }
  for (const std::string& name : names) std::cout << Escape(name) << '\n';
}

void RunDelete(const std::string& domain, const std::vector<std::string>& keys) {
  Checked(OpenExtended("delete", domain)->remove(keys), "delete");
}

void RunDump(const std::string* only_domain) {
  std::shared_ptr<zebx::IZebxServer> server = ConnectExtended("dump");
  const std::vector<std::string> domains =
      only_domain != nullptr ? std::vector<std::string>{*only_domain}
                             : Checked(server->listDomains(), "dump");
  std::cout << "# zeb-settings dump\n";
  for (const std::string& name : domains) {
    std::shared_ptr<zebx::IDomain> domain = Checked(server->openDomain(name), "dump");
    const zebx::Snapshot snapshot = Checked(domain->read({}), "dump");
    std::cout << '[' << Escape(name, "]") << "]\n";
    for (const zebx::Entry& entry : snapshot.entries) {
      std::cout << EscapeDumpKey(entry.key) << '=' << Escape(entry.value) << '\n';
    }
  }
}

struct DumpDomain {
  std::string name;
  std::vector<SettingItem> items;
};

// The whole dump, read before anything is written: a dump that does not
// parse changes nothing. A domain named twice or more is one domain, its
// blocks in order (so a later key wins), where it was first named.
std::vector<DumpDomain> ParseDump(std::istream& in, const std::string& source) {
  std::vector<DumpDomain> domains;
  std::map<std::string, size_t> where;  // domain name -> its place in `domains`
  DumpDomain* current = nullptr;
  std::string line;
  size_t number = 0;
  auto fail = [&](const std::string& what) {
    throw Failure{"load: " + source + ", line " + std::to_string(number) + ": " + what +
                  "; nothing was loaded"};
  };
  auto unescape = [&](const std::string& text, const char* what) {
    std::string error;
    std::optional<std::string> bytes = Unescape(text, &error);
    if (!bytes) fail(std::string(what) + ": " + error);
    return *bytes;
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') fail("a domain line must end with ']'");
      std::string name = unescape(line.substr(1, line.size() - 2), "domain");
      const auto [place, is_new] = where.emplace(name, domains.size());
      if (is_new) domains.push_back(DumpDomain{std::move(name), {}});
      current = &domains[place->second];
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) fail("expected KEY=VALUE or [DOMAIN]");
    if (current == nullptr) fail("a setting before the first [DOMAIN] line");
    current->items.emplace_back(unescape(line.substr(0, equals), "key"),
                                unescape(line.substr(equals + 1), "value"));
  }
  if (in.bad()) throw Failure{"load: cannot read " + source + "; nothing was loaded"};
  return domains;
}

// Settings one write carries: the daemon's limit of one call.
constexpr size_t kItemsPerCall = 10000;
// Bytes one call of a load in parts carries: well inside the frame limit
// (4 MiB unless set), so a part never costs the connection, and large enough
// that a million settings take a few hundred calls.
constexpr size_t kBytesPerCall = size_t{1} << 20;

// Writes one domain of a dump in one commit: with one call when it fits
// one, else as a load in parts (the daemon gathers them and writes them in
// one transaction), so a domain of any size is whole or untouched.
zebx::Result<zebx::Revision> LoadDomain(zebx::IDomain& domain,
                                        const std::vector<SettingItem>& items, bool replace) {
  const size_t most_bytes =
      std::min<size_t>(kBytesPerCall, brel::shelf::vorn::FrameLimitInForce() / 2);
  // Each item goes as two lengths and its bytes.
  auto bytes_of = [](const SettingItem& item) {
    return 8 + item.getKey().size() + item.getValue().size();
  };
  size_t total = 0;
  for (const SettingItem& item : items) total += bytes_of(item);
  if (items.size() <= kItemsPerCall && total <= most_bytes) {
    return replace ? domain.replace(items) : domain.write(items);
  }
  zebx::Result<std::shared_ptr<zebx::ILoad>> load = domain.load(replace);
  if (!load) return brel::shelf::vorn::Failed{load.outcome()};
  std::vector<SettingItem> part;
  size_t part_bytes = 0;
  for (size_t i = 0; i <= items.size(); ++i) {
    const bool full = i == items.size() || part.size() == kItemsPerCall ||
                      (!part.empty() && part_bytes + bytes_of(items[i]) > most_bytes);
    if (full && !part.empty()) {
      const zebx::Result<void> added = (*load)->add(part);
      if (!added) return brel::shelf::vorn::Failed{added.outcome()};
      part.clear();
      part_bytes = 0;
    }
    if (i == items.size()) break;
    part_bytes += bytes_of(items[i]);
    part.push_back(items[i]);
  }
  return (*load)->commit();
}

void RunLoad(const std::vector<std::string>& operands, bool replace) {
  if (operands.size() > 1) throw UsageError{"load reads at most one FILE"};
  std::vector<DumpDomain> domains;
  if (operands.empty() || operands.front() == "-") {
    domains = ParseDump(std::cin, "standard input");
  } else {
    std::ifstream file(operands.front(), std::ios::binary);
    if (!file) throw Failure{"load: cannot open " + operands.front()};
    domains = ParseDump(file, operands.front());
  }
  std::shared_ptr<zebx::IZebxServer> server = ConnectExtended("load");
  size_t loaded = 0;
  for (const DumpDomain& d : domains) {
    std::shared_ptr<zebx::IDomain> domain = Checked(server->openDomain(d.name), "load");
    const zebx::Result<zebx::Revision> written = LoadDomain(*domain, d.items, replace);
    if (!written) {
      throw Failure{"load failed in domain " + Escape(d.name) + " (" + std::to_string(loaded) +
                    " domain(s) before it were loaded, it and those after it were not): " +
                    written.error()};
    }
    ++loaded;
  }
}

// Prints every change until SIGINT, SIGTERM or SIGHUP, which the main thread
// waits for.
void RunMonitor(const std::string& domain, const std::vector<std::string>& keys, bool json_output) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Blocked before the watch's thread starts, which inherits the mask: the
  // signals wait for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ConnectExtended("monitor");  // says clearly when the server lacks the interface

  std::mutex print_mutex;
  auto print = [&](int64_t revision, const char* kind, const std::string& key,
                   const std::string* value) {
    std::lock_guard<std::mutex> lock(print_mutex);
    if (json_output) {
      json line = {{"revision", revision}, {"kind", kind}, {"domain", Escape(domain)}};
      if (!key.empty() || value != nullptr) line["key"] = Escape(key);
      if (value != nullptr) line["value"] = Escape(*value);
      PrintJsonLine(std::cout, line);
    } else {
      std::cout << revision << ' ' << kind;
      if (std::string(kind) != "resync") std::cout << ' ' << EscapeDumpKey(key);
      if (value != nullptr) std::cout << '=' << Escape(*value);
      std::cout << '\n';
    }
    std::cout.flush();
  };
  zebx::Watch::Options options;
  options.domain = domain;
  if (!keys.empty()) options.filter = zebx::WatchFilter::Keys(keys);
  zebx::Result<std::unique_ptr<zebx::Watch>> watch =
      zebx::Watch::Start(options, [&](const zebx::WatchEvent& event) {
        switch (event.kind) {
          case zebx::WatchEvent::Kind::kSet:
            print(event.revision, "set", event.key, &event.value);
            break;
          case zebx::WatchEvent::Kind::kRemoved:
            print(event.revision, "removed", event.key, nullptr);
            break;
          case zebx::WatchEvent::Kind::kResync:
            print(event.revision, "resync", std::string(), nullptr);
            for (const zebx::Entry& entry : event.entries) {
              print(entry.revision, "set", entry.key, &entry.value);
            }
            break;
          case zebx::WatchEvent::Kind::kInterrupted: {
            std::lock_guard<std::mutex> lock(print_mutex);
            std::cerr << "zeb-settings: monitor: " << event.reason << "; connecting again\n";
            break;
          }
        }
      });
  if (!watch) throw Failure{"monitor failed: " + watch.error()};
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  watch->reset();
}

// --- What each command checks of its operands before it calls anyone.

void Get(Invocation& in) {
  RunGet(in.reports, *OpenDomain(in.reports, "get", in.domain), in.operands, in.json);
}

void Set(Invocation& in) {
  if (in.operands.empty()) throw UsageError{"set needs at least one KEY=VALUE"};
  for (const std::string& a : in.operands) {
    if (a.find('=') == std::string::npos) throw UsageError{"expected KEY=VALUE, got " + a};
  }
  RunSet(in.reports, *OpenDomain(in.reports, "set", in.domain), in.operands);
}

void Possible(Invocation& in) {
  if (in.operands.size() != 1) throw UsageError{"possible needs exactly one KEY"};
  RunPossible(in.reports, *OpenDomain(in.reports, "possible", in.domain), in.operands.front(),
              in.json);
}

void Delete(Invocation& in) {
  if (in.operands.empty()) throw UsageError{"delete needs at least one KEY"};
  RunDelete(in.domain, in.operands);
}

void Domains(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"domains takes no operands"};
  PrintNames(Checked(ConnectExtended("domains")->listDomains(), "domains"), in.json);
}

void Keys(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"keys takes no operands"};
  PrintNames(Checked(OpenExtended("keys", in.domain)->listKeys(), "keys"), in.json);
}

void Monitor(Invocation& in) { RunMonitor(in.domain, in.operands, in.json); }

void Dump(Invocation& in) {
  if (!in.operands.empty()) throw UsageError{"dump takes no operands"};
  RunDump(in.domain_given ? &in.domain : nullptr);
}

void Load(Invocation& in) { RunLoad(in.operands, in.replace); }

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"get", "[--domain NAME] [--json]", "[KEY...]", "key",
       "print the settings of the keys that are set, in the order\n"
       "given; without keys, every setting of the domain, by key",
       &Get},
      {"set", "[--domain NAME] [--json]", "KEY=VALUE...", "key=",
       "write the settings, all or none (split at the first '=')", &Set},
      {"possible", "[--domain NAME] [--json]", "KEY", "key",
       "print the sub-keys and value lists the daemon's schema\n"
       "declares for KEY",
       &Possible},
      {"delete", "[--domain NAME]", "KEY...", "key",
       "remove the keys (those not set are no failure)", &Delete},
      {"domains", "[--json]", "", "", "print the domains that hold settings, one a line",
       &Domains},
      {"keys", "[--domain NAME] [--json]", "", "", "print the keys of the domain, one a line",
       &Keys},
      {"monitor", "[--domain NAME] [--json]", "[KEY...]", "key",
       "print one line per change of the domain (of KEYs only,\n"
       "when given) until interrupted:\n"
       "  REVISION set KEY=VALUE    REVISION removed KEY\n"
       "and \"REVISION resync\" followed by the settings as they\n"
       "are, when the server could not go on from where it was",
       &Monitor},
      {"dump", "[--domain NAME]", "", "",
       "print every setting of every domain (of --domain only,\n"
       "when given) in the dump form below",
       &Dump},
      {"load", "[--replace]", "[FILE]", "file",
       "read a dump from FILE (default: standard input) and\n"
       "write it, one transaction per domain (a domain named\n"
       "twice: the union of its blocks); with --replace a\n"
       "domain of the dump also loses the keys it does not hold",
       &Load},
  };
  return commands;
}

}  // namespace zeb::settings_cli
