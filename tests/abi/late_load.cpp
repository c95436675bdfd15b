// A program that loads libzeb only once it runs, as a plugin host loads a
// plugin that uses it: libzeb and libvorn keep their thread-locals in the
// static TLS block, so dlopen must still find room there, and every thread
// (one that was running before the load, the loading one, one started after)
// must reach a thread-local of its own. Exit 0 when all holds; else a line
// per fault.
//
//   late_load LIBZEB LIBVORN   (paths of the built shared libraries)
#include <dlfcn.h>

#include <cstdio>
#include <future>
#include <thread>

#include "vorn/call_outcome.h"

namespace {
int g_faults = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "late_load: %s\n", what);
    ++g_faults;
  }
}

using LastOutcome = const brel::shelf::vorn::CallOutcome& (*)() noexcept;

// A thread that has made no call holds an outcome of its own that says ok.
bool FreshOutcome(LastOutcome last) {
  const brel::shelf::vorn::CallOutcome& outcome = last();
  return outcome.ok() && outcome.reason.empty();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: late_load LIBZEB LIBVORN\n");
    return 2;
  }
  std::promise<LastOutcome> loaded;
  std::thread before([future = loaded.get_future()]() mutable {
    Expect(FreshOutcome(future.get()), "a thread running before the load has no outcome of its own");
  });

  void* zeb = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (zeb == nullptr) {
    std::fprintf(stderr, "late_load: dlopen of libzeb failed: %s\n", dlerror());
    loaded.set_value(nullptr);
    before.join();
    return 1;
  }
  void* vorn = dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD);
  Expect(vorn != nullptr, "libzeb did not bring libvorn in");
  auto last = vorn != nullptr ? reinterpret_cast<LastOutcome>(
                                    dlsym(vorn, "_ZN4brel5shelf4vorn15LastCallOutcomeEv"))
                              : nullptr;
  Expect(last != nullptr, "libvorn exports no LastCallOutcome");
  if (last == nullptr) {
    loaded.set_value(nullptr);
    before.join();
    return 1;
  }
  loaded.set_value(last);
  before.join();
  Expect(FreshOutcome(last), "the loading thread has no outcome of its own");
  std::thread after([last] {
    Expect(FreshOutcome(last), "a thread started after the load has no outcome of its own");
  });
  after.join();
  if (g_faults == 0) std::puts("late_load: loaded late, each thread has its own state");
  return g_faults == 0 ? 0 : 1;
}
