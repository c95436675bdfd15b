// An application that defines a function named trace_enabled of its own, as a
// program may well do, linked against the shipped librix. Its definition
// interposes on every call made by name from outside the library, and must
// take over nothing inside it: librix's reports keep working, never call the
// application's function, and the library's own trace_enabled still answers
// from RIX_TRACE_LEVEL. Exit 0 when all holds; else a line per fault.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "rix/rix.h"

namespace {
std::atomic<int> g_own_calls{0};
std::vector<std::string> g_lines;
int g_faults = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "own_trace_enabled: %s\n", what);
    ++g_faults;
  }
}

void Collect(const rix_event* event, void*) { g_lines.emplace_back(event->default_line); }
}  // namespace

// The application's own: always on, and counted.
extern "C" int trace_enabled(int) {
  ++g_own_calls;
  return 1;
}

int main() {
  Expect(trace_enabled(2) == 1 && g_own_calls == 1, "the application's own function is not the one it calls");
  g_own_calls = 0;

  Expect(rix_set_handler(&Collect, nullptr) == 0, "rix_set_handler refused");
  rix_sds_log("own.cpp", 1, "f", "APP", rix_sds_fatal(1, 2, "fatal"));
  rix_trc_log("own.cpp", 2, "g", "APP", rix_trc_msg("trace"));
  rix_log(RIX_LEVEL_INFO, "app", "own.cpp", 3, "h", "info");
  rix_set_handler(nullptr, nullptr);
  Expect(g_lines.size() == 3, "librix's reports did not all reach the handler");
  Expect(g_own_calls == 0, "librix called the application's trace_enabled");

  // The library's own definition, asked for by its handle: RIX_TRACE_LEVEL is
  // unset for this test, so it answers 0 whatever the application's says.
  void* library = dlopen("librix.so.1", RTLD_NOW | RTLD_NOLOAD);
  Expect(library != nullptr, "librix.so.1 is not loaded");
  if (library != nullptr) {
    auto* own = reinterpret_cast<int (*)(int)>(dlsym(library, "trace_enabled"));
    Expect(own != nullptr && own != &trace_enabled, "librix's trace_enabled not found apart");
    if (own != nullptr && own != &trace_enabled) Expect(own(2) == 0, "librix's trace level moved");
    dlclose(library);
  }
  Expect(g_own_calls == 0, "the application's function was called by the library");
  if (g_faults == 0) std::puts("own_trace_enabled: librix binds its own calls");
  return g_faults == 0 ? 0 : 1;
}
