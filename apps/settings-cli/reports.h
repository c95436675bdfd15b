#ifndef ZEB_SETTINGS_CLI_REPORTS_H
#define ZEB_SETTINGS_CLI_REPORTS_H

#include <rix/rix.h>

#include <string>
#include <vector>

namespace zeb::settings_cli {

// The library's reports while the client runs. A failed call is reported by
// the library and then by us, in the user's terms and with the same reason, so
// the module's fatal reports wait until we know how their call went: dropped
// when it failed (our message says it), shown when it succeeded (then they say
// something we do not, like a version mismatch). Anything else is shown as it
// comes. The client makes its calls on one thread.
class Reports final {
 public:
  Reports();
  ~Reports();
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  void Show();
  void Drop();

 private:
  static void Take(const rix_event* event, void* context);

  std::vector<std::string> held_;
};

// After each call: a failed one ends the command (Failure, exit status 1) with
// the runtime's account of it ("get: the answer exceeds the 4 MiB frame
// limit", "set: <what the daemon's store said>").
void CheckCall(Reports& reports, const std::string& command);

}  // namespace zeb::settings_cli

#endif  // ZEB_SETTINGS_CLI_REPORTS_H
