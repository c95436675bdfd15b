#include "monitor.h"

#include <pthread.h>
#include <signal.h>
#include <zeb/zebx.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect.h"
#include "dump.h"
#include "escape.h"
#include "json_form.h"

namespace zeb::settings_cli {

namespace zebx = brel::iface::zebx;

// The main thread waits for the signals; the watch's thread prints.
void RunMonitor(Invocation& in) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Blocked before the watch's thread starts, which inherits the mask: the
  // signals wait for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ConnectExtended(in);  // says clearly when the server lacks the interface

  // Every domain once, in the order given; all of them on one connection.
  std::vector<std::string> domains;
  for (const std::string& d : in.domains.empty() ? std::vector<std::string>{in.domain} : in.domains) {
    if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
  }
  // With several domains each text line begins with its domain (a space in it
  // escaped, so that the line splits at its first space).
  const bool name_domain = domains.size() > 1;
  const bool json_output = in.json;
  std::mutex print_mutex;
  auto print = [&](const std::string& domain, int64_t revision, const char* kind,
                   const std::string& key, const std::string* value) {
    std::lock_guard<std::mutex> lock(print_mutex);
    if (json_output) {
      Json line = Json::object();
      line["revision"] = revision;
      line["kind"] = kind;
      line["domain"] = JsonBytes(domain);
      if (std::string(kind) != "resync") line["key"] = JsonBytes(key);
      if (value != nullptr) line["value"] = JsonBytes(*value);
      PrintJsonLine(std::cout, line);
    } else {
      if (name_domain) std::cout << Escape(domain, " ") << ' ';
      std::cout << revision << ' ' << kind;
      if (std::string(kind) != "resync") std::cout << ' ' << EscapeDumpKey(key);
      if (value != nullptr) std::cout << '=' << Escape(*value);
      std::cout << '\n';
    }
    std::cout.flush();
  };
  std::vector<zebx::Watch::Options> watches;
  for (const std::string& domain : domains) {
    zebx::Watch::Options options;
    options.domain = domain;
    if (!in.operands.empty()) options.filter = zebx::WatchFilter::Keys(in.operands);
    watches.push_back(std::move(options));
  }
  zebx::Result<std::unique_ptr<zebx::Watch>> watch = zebx::Watch::StartMany(
      watches,
      [&](size_t index, const zebx::WatchEvent& event) {
        const std::string& domain = domains[index];
        switch (event.kind) {
          case zebx::WatchEvent::Kind::kSet:
            print(domain, event.revision, "set", event.key, &event.value);
            break;
          case zebx::WatchEvent::Kind::kRemoved:
            print(domain, event.revision, "removed", event.key, nullptr);
            break;
          case zebx::WatchEvent::Kind::kResync:
            print(domain, event.revision, "resync", std::string(), nullptr);
            for (const zebx::Entry& entry : event.entries) {
              print(domain, entry.revision, "set", entry.key, &entry.value);
            }
            break;
          case zebx::WatchEvent::Kind::kInterrupted: {
            std::lock_guard<std::mutex> lock(print_mutex);
            std::cerr << "zeb-settings: monitor: "
                      << (name_domain ? "domain \"" + Escape(domain) + "\": " : std::string())
                      << event.reason << "; connecting again\n";
            break;
          }
        }
      },
      in.service);
  if (!watch) throw Failure{"monitor: " + watch.error()};
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  watch->reset();
}

}  // namespace zeb::settings_cli
