// The server process of the hardening tests (hostile peers, peer death, load).
//
//   hostile_test_server --ready FILE
//
// Publishes an in-memory settings service on the runtime's socket
// ($VORN_RUNTIME_DIR), writes FILE once it is reachable, and serves until
// SIGTERM or SIGINT.
//
// Domains (the name given to getSettingsServer):
//   "stats"  what the tests measure about this process; getSetting answers the
//            items "stubs" (stubs held by the runtime, roots included),
//            "heap" and "heap_peak" (bytes live in operator new now and at
//            most since the last reset), "rss_kb", "fds", "sleeping" (calls
//            in the sleep of a "sleep:<ms>" key now); setSetting with the
//            key "reset_peak" starts a new peak from the bytes live now.
//   "null"   answers a null reference (it has no wire form).
//   other    an in-memory map, the same object for the same name while any
//            client holds it, dropped with its last stub (so that a test that
//            ends its clients sees the memory come back). In getSetting, the
//            key "sleep:<ms>" first sleeps that long (a call that is still
//            pending when a test kills this process) and the key "throw" makes
//            the implementation throw (the error answer of a failing call).
//            getPossibleValues(key) answers sub-keys [key] and values
//            [[key, "b"], []].
#include <malloc.h>
#include <signal.h>
#include <dirent.h>
#include <unistd.h>

#include <zeb/zeb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn/testing.h"

// ---------------------------------------------------------------------------
// Heap accounting: every operator new of the process (the module and the
// runtime included) goes through here, so the peak says how much decoding one
// hostile message made us hold at once.

namespace {

std::atomic<long long> g_heap_live{0};
std::atomic<long long> g_heap_peak{0};
// Calls asleep in a "sleep:<ms>" key: a test kills the process once its calls
// are there, rather than after a pause it hopes was long enough.
std::atomic<long long> g_sleeping{0};

void CountAllocated(void* p) {
  const long long n = static_cast<long long>(malloc_usable_size(p));
  const long long live = g_heap_live.fetch_add(n, std::memory_order_relaxed) + n;
  long long peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak &&
         !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void CountFreed(void* p) {
  if (p != nullptr) {
    g_heap_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                          std::memory_order_relaxed);
  }
}

void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  CountAllocated(p);
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  const std::size_t a = static_cast<std::size_t>(align);
  void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  CountAllocated(p);
  return p;
}

void Release(void* p) {
  CountFreed(p);
  std::free(p);
}

}  // namespace

#define HOSTILE_EXPORT __attribute__((visibility("default")))
HOSTILE_EXPORT void* operator new(std::size_t size) { return Allocate(size); }
HOSTILE_EXPORT void* operator new[](std::size_t size) { return Allocate(size); }
HOSTILE_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
HOSTILE_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
HOSTILE_EXPORT void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
HOSTILE_EXPORT void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
HOSTILE_EXPORT void operator delete(void* p) noexcept { Release(p); }
HOSTILE_EXPORT void operator delete[](void* p) noexcept { Release(p); }
HOSTILE_EXPORT void operator delete(void* p, std::size_t) noexcept { Release(p); }
HOSTILE_EXPORT void operator delete[](void* p, std::size_t) noexcept { Release(p); }
HOSTILE_EXPORT void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
HOSTILE_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
HOSTILE_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
HOSTILE_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}

namespace {

using brel::iface::zeb::IZebServer;
using brel::iface::zeb::ISettings;
using brel::iface::zeb::PossibleValues;
using brel::iface::zeb::SettingItem;
using brel::iface::zeb::SettingKeys;
using brel::iface::zeb::SettingValues;

// A pending call must outlive any test's kill; a stray one must not keep a
// connection thread forever.
constexpr long kMaxSleepMs = 60000;

long OpenDescriptors() {
  long count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    --count;  // the descriptor of the listing itself
  }
  return count;
}

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class MemorySettings final : public ISettings {
 public:
  std::vector<SettingItem> getSetting(const SettingKeys& keys) override {
    for (const std::string& key : keys) {
      if (key.rfind("sleep:", 0) == 0) {
        const long ms = std::min(std::atol(key.c_str() + 6), kMaxSleepMs);
        ++g_sleeping;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        --g_sleeping;
      } else if (key == "throw") {
        throw std::runtime_error("hostile_test_server: asked to fail");
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SettingItem> items;
    if (keys.empty()) {
      for (const auto& [key, value] : values_) items.emplace_back(key, value);
    }
    for (const std::string& key : keys) {
      const auto found = values_.find(key);
      if (found != values_.end()) items.emplace_back(found->first, found->second);
    }
    return items;
  }

  void setSetting(const std::vector<SettingItem>& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const SettingItem& item : items) values_[item.getKey()] = item.getValue();
  }

  PossibleValues getPossibleValues(const std::string& key) override {
    return PossibleValues(SettingKeys{key}, {SettingValues{key, "b"}, SettingValues{}});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

class StatsSettings final : public ISettings {
 public:
  std::vector<SettingItem> getSetting(const SettingKeys&) override {
    // Give freed pages back first, so that the resident size tells what is
    // live rather than what the allocator keeps cached.
    malloc_trim(0);
    return {
        {"stubs", std::to_string(brel::shelf::vorn::HeldStubCountForTesting())},
        {"heap", std::to_string(g_heap_live.load())},
        {"heap_peak", std::to_string(g_heap_peak.load())},
        {"rss_kb", std::to_string(ResidentKb())},
        {"fds", std::to_string(OpenDescriptors())},
        {"sleeping", std::to_string(g_sleeping.load())},
    };
  }

  void setSetting(const std::vector<SettingItem>& items) override {
    for (const SettingItem& item : items) {
      if (item.getKey() == "reset_peak") g_heap_peak.store(g_heap_live.load());
    }
  }

  PossibleValues getPossibleValues(const std::string&) override { return PossibleValues(); }
};

class HostileTestServer final : public IZebServer,
                                public std::enable_shared_from_this<HostileTestServer> {
 public:
  std::shared_ptr<ISettings> getSettingsServer(const std::string& name) override {
    if (name == "stats") return stats_;
    if (name == "null") return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = domains_.begin(); it != domains_.end();) {
      it = it->second.expired() ? domains_.erase(it) : std::next(it);
    }
    std::shared_ptr<ISettings> domain = domains_[name].lock();
    if (!domain) {
      domain = std::make_shared<MemorySettings>();
      domains_[name] = domain;
    }
    return domain;
  }

  void Publish() { RegisterServer(shared_from_this()); }
  void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<ISettings> stats_ = std::make_shared<StatsSettings>();
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ISettings>> domains_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string ready_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--ready") == 0) ready_file = argv[i + 1];
  }
  if (ready_file.empty()) {
    std::fprintf(stderr, "usage: %s --ready FILE\n", argv[0]);
    return 2;
  }
  // Blocked before the runtime starts its threads, so that only sigwait below
  // sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = std::make_shared<HostileTestServer>();
  try {
    server->Publish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hostile_test_server: cannot publish: %s\n", e.what());
    return 1;
  }
  // Written elsewhere and renamed, so the test never reads half a file.
  const std::string temporary = ready_file + ".tmp";
  if (FILE* f = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
    std::rename(temporary.c_str(), ready_file.c_str());
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  server->Withdraw();
  return 0;
}
