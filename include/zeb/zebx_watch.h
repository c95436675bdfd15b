#ifndef ZEB_ZEBX_WATCH_H
#define ZEB_ZEBX_WATCH_H

// Watching a settings domain: a handle that runs a callback for every change,
// in commit order, on a thread of its own, and goes on across a restart of the
// server.
//
//   auto watch = brel::iface::zebx::Watch::Start(
//       {"display", brel::iface::zebx::WatchFilter::Prefix("theme.")},
//       [](const brel::iface::zebx::WatchEvent& e) { ... });
//   if (!watch) std::cerr << watch.error() << "\n";
//
// Thread: the callback runs on the watch's own thread (started by Start, one
// per handle, holding a connection of its own), one event at a time. Start
// returns once the watch is connected and knows where it starts. The watch's
// calls get the call timeout of the thread that started it (a
// vorn::CallTimeoutScope, vorn/call_options.h), else the process default.
//
// Many watches, one connection: StartMany watches many domains and filters
// with one handle, one connection and one thread, through a watch set of the
// server (IWatchSet, 1.4.0); each event names the watch it belongs to, and
// the events of all of them come in commit order. Start, against a server
// with watch sets, is StartMany of one watch.
//
// A callback that throws: the exception is caught, logged (one error line per
// throw, component "ZEB", through rix_log: the handler of rix_set_handler gets
// it, else stderr) and the watch goes on with the next event; the event that
// threw counts as delivered. Nothing else of the watch's thread ends the
// process either: should the watch itself fail that way, it logs why and
// stops, and the handle is destroyed as usual.
//
// Stopping: destroying the handle stops the watch: it closes the connection,
// which ends a call that waits, and waits for a callback in progress to
// return. Destroyed from inside its own callback it does not wait (it cannot):
// the thread ends when the callback returns, and nothing of the watch is
// called again.
//
// Failures: when the connection is lost (the server stopped) or a watch call
// fails, the callback is told (kInterrupted, with the reason) and the watch
// connects again, waiting min_backoff, doubling up to max_backoff between
// tries, and goes on from the last revision it delivered. If the server can
// no longer continue from there (it kept less history, or is a new store),
// the callback gets one kResync with the settings the filter selects now, and
// the changes after them follow. No change is ever skipped silently.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zeb/export.h"
#include "zeb/zebx_interfaces.h"
#include "zeb/zebx_types.h"

namespace brel::iface::zebx {

struct WatchEvent {
  enum class Kind {
    kSet,          // `key` was set to `value` at `revision`
    kRemoved,      // `key` was removed at `revision`; when the server's schema
                   // gives it a default, it reads as that from now on, and
                   // `value` holds it (else `value` is empty; Change in
                   // zeb/zebx_types.h)
    kResync,       // the watch could not go on from where it was: `entries` are
                   // what the filter selects at `revision`; later changes follow
    kInterrupted,  // the watch lost its server (`reason`); it connects again
  };
  Kind kind = Kind::kSet;
  std::string key;
  std::string value;
  Revision revision = 0;
  std::vector<Entry> entries;
  std::string reason;
};

class ZEB_EXPORT Watch {
 public:
  using Callback = std::function<void(const WatchEvent&)>;

  struct Options {
    std::string domain = "default";
    WatchFilter filter;
    // Where to start: changes after this mark. Unset: from now on (the
    // domain's current revision when Start connects: IDomain::revision,
    // the fleet's for a domain the server keeps in a fleet's cluster).
    std::optional<RevisionMark> after;
    // How long the server may hold one call while nothing changes; 0: a
    // little under the call timeout (that of the thread that starts the
    // watch, else VORN_CALL_TIMEOUT_MS).
    std::chrono::milliseconds hold{0};
    std::chrono::milliseconds min_backoff{100};
    std::chrono::milliseconds max_backoff{5000};
  };

  // Fails when no server answers, when it does not offer the extended
  // interface, or when the first call fails; nothing runs then.
  static Result<std::unique_ptr<Watch>> Start(Options options, Callback callback);
  // The same, on the service `service` names (this user's, or the system's).
  static Result<std::unique_ptr<Watch>> Start(Options options, Callback callback,
                                              Service service);

  // Watches every one of `watches` on one connection and one thread; the
  // callback gets the watch's index in `watches` with each event. Each
  // watch resyncs on its own; an interruption of the connection reaches
  // every one (kInterrupted, once per outage), and a watch the server ends
  // alone (a reload of its access policy took the right away) is told so
  // (kInterrupted, with the reason) and is added again after a backoff. The
  // hold and the backoffs are the first watch's. Fails as Start does, and
  // with the reason against a server without watch sets, unless `watches`
  // holds one (which then goes on as Start's, on the server's watch).
  using ManyCallback = std::function<void(size_t watch, const WatchEvent& event)>;
  static Result<std::unique_ptr<Watch>> StartMany(std::vector<Options> watches,
                                                  ManyCallback callback,
                                                  Service service = Service::kUser);

  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The last revision delivered (or the starting point): every change up to
  // it has been given to the callback.
  RevisionMark reached() const;
  // The same for the watch of `watch`, an index into StartMany's `watches`.
  RevisionMark reached(size_t watch) const;

  struct State;  // shared with the watch's thread

 private:
  explicit Watch(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace brel::iface::zebx

#endif  // ZEB_ZEBX_WATCH_H
