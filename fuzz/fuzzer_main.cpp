// The libFuzzer entry points of one target, chosen at build time by
// ZEB_FUZZ_TARGET_NAME (see fuzz/CMakeLists.txt); the body is in targets.h.
#include <cstdio>
#include <cstdlib>

#include "rix/rix_testing.h"
#include "targets.h"

#ifndef ZEB_FUZZ_TARGET_NAME
#error "ZEB_FUZZ_TARGET_NAME names the target to build"
#endif

namespace {
const zeb_fuzz::Target* g_target = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Hostile inputs provoke fatal reports by design ("Unsupported method",
  // "Failed to decode ..."): swallow them so that the fuzzer's own output stays
  // readable and the process is never stopped by RIX_FATAL_ABORT.
  rix::SetSinkForTesting([](const rix::Record&) {});
  g_target = zeb_fuzz::FindTarget(ZEB_FUZZ_TARGET_NAME);
  if (g_target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", ZEB_FUZZ_TARGET_NAME);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_target->run(data, size);
  return 0;
}
