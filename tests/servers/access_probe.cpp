// Helper process for the daemon's access tests: one client of the settings
// daemon, run as whatever user the test makes it, connected once (zebx's
// Connect, which brings the zeb module's root too) and driven line by line on
// stdin, so that one process keeps its connection across a reload of the
// daemon's policy. Each line is an operation, its words split at spaces:
//
//   get DOMAIN [KEY...]            zeb getSetting
//   set DOMAIN KEY=VALUE...        zeb setSetting
//   possible DOMAIN KEY            zeb getPossibleValues
//   keys DOMAIN                    zebx listKeys
//   read DOMAIN [KEY...]           zebx read
//   write DOMAIN KEY=VALUE...      zebx write
//   remove DOMAIN KEY...           zebx remove
//   replace DOMAIN KEY=VALUE...    zebx replace
//   load DOMAIN KEY=VALUE...       zebx load: begin, one add, commit
//   bwrite DOMAIN KEY=VALUE...     zebx writeItems
//   breplace DOMAIN KEY=VALUE...   zebx replaceItems
//   bread DOMAIN [KEY...]          zebx readItems: of the keys; without keys the
//                                  whole domain in parts of one entry each
//   watch DOMAIN [KEY...]          zebx watch, at once (hold 0) after revision 0
//   park DOMAIN [KEY...]           zebx watch from the current revision, held up
//                                  to 10 s: answers when a change it may see
//                                  commits (or the hold ends: "ok ")
//   setadd DOMAIN...               adds a watch of each whole domain, from the
//                                  current revision, to the probe's watch set
//                                  (opened on first use)
//   setnext                        the set's next, held up to 10 s: its changes,
//                                  domain/key=value, and "ended DOMAIN: reason"
//                                  for each watch that ended
//   helper DOMAIN...               starts a Watch helper of every whole domain
//                                  given (StartMany), from now on; each event
//                                  is a line of its own when it comes:
//                                  "event DOMAIN set KEY=VALUE", "event DOMAIN
//                                  interrupted: REASON"
//   describe DOMAIN KEY...         zebx describe: each key, "declared" or not
//   domains                        zebx listDomains
//   check                          zebx check: the misfits, domain/key=value
//
// and each answer one line on stdout: "ok" and what the call answered (keys or
// key=value pairs, comma-separated, in the order answered), or "failed: " and
// the call's reason. The process ends at the end of its input.
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/call_outcome.h"
#include "zeb/zebx.h"

namespace {

namespace zeb = brel::iface::zeb;
namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;

std::vector<zeb::SettingItem> Items(const std::vector<std::string>& words) {
  std::vector<zeb::SettingItem> items;
  for (const std::string& word : words) {
    const size_t equals = word.find('=');
    items.emplace_back(word.substr(0, equals),
                       equals == std::string::npos ? "" : word.substr(equals + 1));
  }
  return items;
}

// The words' KEY=VALUE pairs as views into the words.
std::vector<zebx::ItemView> Views(const std::vector<std::string>& words) {
  std::vector<zebx::ItemView> views;
  for (const std::string& word : words) {
    const std::string_view w = word;
    const size_t equals = w.find('=');
    views.push_back(zebx::ItemView{w.substr(0, equals), equals == std::string_view::npos
                                                            ? std::string_view()
                                                            : w.substr(equals + 1)});
  }
  return views;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

// The zeb module's answer: its outcome decides.
std::string ZebAnswer(const std::string& what) {
  const vorn::CallOutcome& outcome = vorn::LastCallOutcome();
  return outcome.ok() ? "ok " + what : "failed: " + outcome.reason;
}

template <typename T, typename Show>
std::string ZebxAnswer(const zebx::Result<T>& result, Show&& show) {
  return result ? "ok " + show(*result) : "failed: " + result.error();
}

// The bulk read of `keys`, or of the whole domain a part of one entry at a
// time, every part at the first one's revision.
std::string ReadInParts(zebx::IDomain& d, const std::vector<std::string>& keys) {
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  zebx::ReadRequest request;
  request.keys = key_views;
  request.limit = keys.empty() ? 1 : 0;
  std::string from;
  std::vector<std::string> shown;
  for (;;) {
    request.from = from;
    const zebx::Result<zebx::EntriesSnapshot> part = d.readItems(request);
    if (!part) return "failed: " + part.error();
    for (const zebx::EntryView& e : *part) {
      shown.push_back(std::string(e.key) + "=" + std::string(e.value));
    }
    if (!part->more()) return "ok " + Joined(shown);
    request.at = part->mark();
    from = part->NextFrom();
  }
}

std::string Run(const zebx::Session& session, const std::string& op, const std::string& domain,
                const std::vector<std::string>& args) {
  if (op == "domains") {
    return ZebxAnswer(session.extended->listDomains(),
                      [](const std::vector<std::string>& names) { return Joined(names); });
  }
  if (op == "check") {
    return ZebxAnswer(session.extended->check(), [](const zebx::CheckReport& report) {
      std::vector<std::string> shown;
      for (const zebx::Misfit& m : report.misfits) {
        shown.push_back(m.domain + "/" + m.key + "=" + m.value);
      }
      return Joined(shown);
    });
  }
  if (op == "get" || op == "set" || op == "possible") {
    std::shared_ptr<zeb::ISettings> settings = session.settings->getSettingsServer(domain);
    if (!settings) return ZebAnswer("no domain object");
    if (op == "get") {
      std::vector<std::string> shown;
      for (const auto& item : settings->getSetting(zeb::SettingKeys(args.begin(), args.end()))) {
        shown.push_back(item.getKey() + "=" + item.getValue());
      }
      return ZebAnswer(Joined(shown));
    }
    if (op == "set") {
      settings->setSetting(Items(args));
      return ZebAnswer("");
    }
    const zeb::PossibleValues possible = settings->getPossibleValues(args.empty() ? "" : args[0]);
    const zeb::SettingKeys sub_keys = possible.getSubKeys();
    return ZebAnswer(Joined(std::vector<std::string>(sub_keys.begin(), sub_keys.end())));
  }
  if (op == "helper") {
    static std::unique_ptr<zebx::Watch> helper;
    static std::vector<std::string> domains;
    domains.assign(1, domain);
    domains.insert(domains.end(), args.begin(), args.end());
    std::vector<zebx::Watch::Options> watches(domains.size());
    for (size_t i = 0; i < domains.size(); ++i) watches[i].domain = domains[i];
    // A watch the server ended is tried again at least this often.
    watches[0].max_backoff = std::chrono::milliseconds(400);
    zebx::Result<std::unique_ptr<zebx::Watch>> started =
        zebx::Watch::StartMany(watches, [](size_t index, const zebx::WatchEvent& e) {
          std::string line = "event " + domains[index];
          if (e.kind == zebx::WatchEvent::Kind::kInterrupted) {
            line += " interrupted: " + e.reason;
          } else if (e.kind == zebx::WatchEvent::Kind::kSet) {
            line += " set " + e.key + "=" + e.value;
          } else {
            line += e.kind == zebx::WatchEvent::Kind::kRemoved ? " removed " + e.key : " resync";
          }
          std::cout << line << std::endl;
        });
    if (!started) return "failed: " + started.error();
    helper = std::move(*started);
    return "ok ";
  }
  if (op == "setadd" || op == "setnext") {
    static std::shared_ptr<zebx::IWatchSet> set;
    static uint64_t next_tag = 1;
    if (!set) {
      zebx::Result<std::shared_ptr<zebx::IWatchSet>> opened = session.extended->watchSet();
      if (!opened) return "failed: " + opened.error();
      set = *opened;
    }
    if (op == "setnext") {
      return ZebxAnswer(set->next(10000), [](const zebx::WatchSetBatch& batch) {
        std::vector<std::string> shown;
        for (const zebx::WatchSetItem& item : batch.items) {
          if (!item.ended.empty()) shown.push_back("ended " + item.domain + ": " + item.ended);
          for (const zebx::Change& c : item.batch.changes) {
            shown.push_back(item.domain + "/" + c.key + "=" + c.value);
          }
        }
        return Joined(shown);
      });
    }
    const zebx::Result<zebx::RevisionMark> now = session.extended->revision();
    if (!now) return "failed: " + now.error();
    std::vector<zebx::WatchSetEntry> entries;
    entries.push_back(zebx::WatchSetEntry{next_tag++, domain, zebx::WatchFilter::All(), *now});
    for (const std::string& more : args) {
      entries.push_back(zebx::WatchSetEntry{next_tag++, more, zebx::WatchFilter::All(), *now});
    }
    const zebx::Result<void> added = set->add(entries);
    return added ? std::string("ok ") : "failed: " + added.error();
  }
  zebx::Result<std::shared_ptr<zebx::IDomain>> opened = session.extended->openDomain(domain);
  if (!opened) return "failed: " + opened.error();
  zebx::IDomain& d = **opened;
  const auto revision = [](zebx::Revision) { return std::string(); };
  if (op == "keys") {
    return ZebxAnswer(d.listKeys(),
                      [](const std::vector<std::string>& keys) { return Joined(keys); });
  }
  if (op == "read") {
    return ZebxAnswer(d.read(args), [](const zebx::Snapshot& snapshot) {
      std::vector<std::string> shown;
      for (const zebx::Entry& e : snapshot.entries) shown.push_back(e.key + "=" + e.value);
      return Joined(shown);
    });
  }
  if (op == "describe") {
    return ZebxAnswer(d.describe(args), [](const std::vector<zebx::KeyDescription>& described) {
      std::vector<std::string> shown;
      for (const zebx::KeyDescription& k : described) {
        shown.push_back(k.key + "=" + (k.declared ? "declared" : "undeclared"));
      }
      return Joined(shown);
    });
  }
  if (op == "write") return ZebxAnswer(d.write(Items(args)), revision);
  if (op == "load") {
    zebx::Result<std::shared_ptr<zebx::ILoad>> load = d.load(false);
    if (!load) return "failed: " + load.error();
    const zebx::Result<void> added = (*load)->add(Items(args));
    if (!added) return "failed: " + added.error();
    return ZebxAnswer((*load)->commit(), revision);
  }
  if (op == "bwrite" || op == "breplace") {
    const std::vector<zebx::ItemView> views = Views(args);
    return ZebxAnswer(op == "bwrite" ? d.writeItems(views) : d.replaceItems(views), revision);
  }
  if (op == "bread") return ReadInParts(d, args);
  if (op == "replace") return ZebxAnswer(d.replace(Items(args)), revision);
  if (op == "remove") {
    return ZebxAnswer(d.remove(args),
                      [](const zebx::RemoveResult& removed) { return Joined(removed.removed); });
  }
  if (op == "watch" || op == "park") {
    zebx::WatchRequest request;
    request.filter = args.empty() ? zebx::WatchFilter::All() : zebx::WatchFilter::Keys(args);
    if (op == "park") {
      const zebx::Result<zebx::RevisionMark> now = session.extended->revision();
      if (!now) return "failed: " + now.error();
      request.after = *now;
      request.hold_ms = 10000;
    }
    return ZebxAnswer(d.watch(request), [](const zebx::WatchBatch& batch) {
      std::vector<std::string> shown;
      for (const zebx::Change& c : batch.changes) shown.push_back(c.key + "=" + c.value);
      return Joined(shown);
    });
  }
  return "failed: unknown operation " + op;
}

}  // namespace

int main() {
  const zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session || !session->extended) {
    std::cout << "failed: cannot connect: " << (session ? session->unavailable : session.error())
              << std::endl;
    return 4;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string op;
    std::string domain;
    words >> op;
    if (op != "domains" && op != "check" && op != "setnext") words >> domain;
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    std::cout << Run(*session, op, domain, args) << std::endl;
  }
  return 0;
}
