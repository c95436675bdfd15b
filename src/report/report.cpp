#include "report/report.h"

#include <string>

#include "vorn/call_outcome.h"

namespace brel::iface::zeb::detail {

using brel::shelf::vorn::CallOutcome;
using brel::shelf::vorn::CallStatus;

void ReportFailedCall(const char* file, int line, const char* function, const char* subject,
                      const char* lostMessage) {
  const CallOutcome& outcome = brel::shelf::vorn::LastCallOutcome();
  const char* what = nullptr;
  switch (outcome.status) {
    case CallStatus::kFailedAtServer:
      what = " failed at the server: ";
      break;
    case CallStatus::kTimedOut:
      what = " timed out: ";
      break;
    case CallStatus::kNotSent:
      what = " was not sent: ";
      break;
    case CallStatus::kConnectionLost:
    case CallStatus::kOk:  // a stand-in connection that recorded nothing: no reply is a loss
      break;
  }
  if (what == nullptr) {
    ReportFatal(file, line, function, lostMessage);
    return;
  }
  const std::string message =
      std::string(subject) + what + brel::shelf::vorn::DescribeCallOutcome(outcome);
  ReportFatal(file, line, function, message.c_str());
}

}  // namespace brel::iface::zeb::detail
