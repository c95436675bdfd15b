// The libFuzzer entry points, compiled once for every target; each target's
// binary adds the one definition of kZebFuzzTargetName that names its body in
// targets.h (see fuzz/CMakeLists.txt).
#include <cstdio>
#include <cstdlib>

#include "rix/rix_testing.h"
#include "targets.h"

extern const char kZebFuzzTargetName[];

namespace {
const zeb_fuzz::Target* g_target = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Hostile inputs provoke fatal reports by design ("Unsupported method",
  // "Failed to decode ..."): swallow them so that the fuzzer's own output stays
  // readable and the process is never stopped by RIX_FATAL_ABORT.
  rix::SetSinkForTesting([](const rix::Record&) {});
  g_target = zeb_fuzz::FindTarget(kZebFuzzTargetName);
  if (g_target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", kZebFuzzTargetName);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_target->run(data, size);
  return 0;
}
