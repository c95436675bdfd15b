// An application's test, against the installed seams (zeb::testing): the
// recorder takes the diagnostics library's lines, and the runtime's transport
// can be chosen.
#include <rix/rix.h>
#include <rix/rix_testing.h>
#include <vorn/testing.h>

int main() {
  rix::ScopedRecorderForTesting recorder;
  rix_log(RIX_LEVEL_WARNING, "consumer", "testing_main.cpp", 1, "main", "recorded");
  brel::shelf::vorn::SetTransportForTesting(brel::shelf::vorn::TransportKind::kInProcess);
  const auto logs = recorder.Logs();
  return logs.size() == 1 && logs[0].message == "recorded" &&
                 brel::shelf::vorn::HeldStubCountForTesting() == 0
             ? 0
             : 1;
}
