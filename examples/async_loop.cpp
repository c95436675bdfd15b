// An application with an epoll loop of its own: it watches three settings
// domains and writes to them asynchronously, with no thread besides its own.
// Every callback runs on this thread, inside loop->Dispatch().
//
//   zeb-example-async-loop [SECONDS]   (default 5; needs zeb-settingsd running)
//
// It writes "tick=N" into one of the domains each second and prints every
// change its watches see.

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vorn/call_loop.h>
#include <vorn/call_options.h>
#include <zeb/zebx.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace zebx = brel::iface::zebx;
namespace vorn = brel::shelf::vorn;
using brel::iface::zeb::SettingItem;

namespace {

// How long each watch call parks at the server; its deadline is longer.
constexpr uint32_t kHoldMs = 10000;
constexpr std::chrono::milliseconds kWatchDeadline{kHoldMs + 5000};

// One domain's watch: asked again whenever its answer came.
struct Watched {
  std::string name;
  std::shared_ptr<zebx::IDomain> domain;
  zebx::RevisionMark after;
};

void WatchOn(const std::shared_ptr<Watched>& w) {
  zebx::async::watch(
      w->domain, {zebx::WatchFilter::All(), w->after, kHoldMs},
      [w](zebx::Result<zebx::WatchBatch> batch) {
        if (!batch) {
          std::cerr << w->name << ": watch failed: " << batch.error() << "\n";
          return;
        }
        for (const zebx::Change& change : batch->changes) {
          std::cout << w->name << ": " << change.key << "=" << change.value << "\n";
        }
        w->after = batch->reached;
        WatchOn(w);  // and on
      },
      vorn::CallOptions{kWatchDeadline});
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // The loop reads the connection's socket; asynchronous calls do not go
  // through the shared-memory path. Set before any thread exists.
  ::setenv("VORN_SHM", "0", 1);
  zebx::Result<zebx::Session> session = zebx::Connect();
  if (!session || !session->extended) {
    std::cerr << "no extended settings server: "
              << (session ? session->unavailable : session.error()) << "\n";
    return 1;
  }
  auto loop = vorn::CallLoop::Create(vorn::CallLoop::Threads::kNone);
  loop->Attach(vorn::ConnectionOf(session->extended));

  std::vector<std::shared_ptr<Watched>> watched;
  for (const char* name : {"example.a", "example.b", "example.c"}) {
    zebx::Result<std::shared_ptr<zebx::IDomain>> domain = session->extended->openDomain(name);
    if (!domain) {
      std::cerr << name << ": " << domain.error() << "\n";
      return 1;
    }
    auto w = std::make_shared<Watched>(Watched{name, *domain, {}});
    // From the domain's revision now: only what changes from here on.
    zebx::Result<zebx::Snapshot> now = w->domain->read({});
    if (now) w->after = now->mark;
    watched.push_back(w);
    WatchOn(w);
  }

  // The application's own loop: the call loop's descriptor and a timer.
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int tick = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec every_second{{1, 0}, {1, 0}};
  ::timerfd_settime(tick, 0, &every_second, nullptr);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = loop->descriptor();
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, loop->descriptor(), &ev);
  ev.data.fd = tick;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, tick, &ev);

  int ticks = 0;
  while (ticks < seconds) {
    epoll_event ready[4];
    const int n = ::epoll_wait(epoll, ready, 4, -1);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == tick) {
        uint64_t expirations;
        if (::read(tick, &expirations, sizeof expirations) < 0) continue;
        ++ticks;
        const std::shared_ptr<Watched>& target = watched[ticks % watched.size()];
        zebx::async::write(target->domain, {SettingItem("tick", std::to_string(ticks))},
                           [name = target->name](zebx::Result<zebx::Revision> revision) {
                             if (!revision) std::cerr << name << ": " << revision.error() << "\n";
                           });
      }
    }
    loop->Dispatch();  // runs whatever completed: watch answers, write results
  }
  ::close(tick);
  ::close(epoll);
  return 0;
}
