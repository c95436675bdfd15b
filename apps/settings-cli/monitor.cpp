#include "monitor.h"

#include <pthread.h>
#include <signal.h>
#include <zeb/zebx.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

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

  const std::string domain = in.domain;
  const bool json_output = in.json;
  std::mutex print_mutex;
  auto print = [&](int64_t revision, const char* kind, const std::string& key,
                   const std::string* value) {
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
      std::cout << revision << ' ' << kind;
      if (std::string(kind) != "resync") std::cout << ' ' << EscapeDumpKey(key);
      if (value != nullptr) std::cout << '=' << Escape(*value);
      std::cout << '\n';
    }
    std::cout.flush();
  };
  zebx::Watch::Options options;
  options.domain = domain;
  if (!in.operands.empty()) options.filter = zebx::WatchFilter::Keys(in.operands);
  zebx::Result<std::unique_ptr<zebx::Watch>> watch = zebx::Watch::Start(
      options,
      [&](const zebx::WatchEvent& event) {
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
      },
      in.service);
  if (!watch) throw Failure{"monitor: " + watch.error()};
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  watch->reset();
}

}  // namespace zeb::settings_cli
