#ifndef ZEB_SRC_REPORT_REPORT_H
#define ZEB_SRC_REPORT_REPORT_H

// Fatal reports and trace points of the module. Both go to the diagnostics
// library; a fatal report returns, and the caller goes on as documented at the
// call site. The macros capture the call site's file and line, which is what
// the report prints (the build makes __FILE__ relative to the source tree).

#include "identity/identity.h"
#include "rix/rix.h"

namespace brel::iface::zeb::detail {

// The codes every fatal report of the module carries: severity 1 is "error",
// 11504 is the message number assigned to this module.
inline constexpr int kFatalSeverity = 1;
inline constexpr int kFatalCode = 11504;
// Entry-point traces are detail-level output, shown only from level 2 on.
inline constexpr int kTraceLevel = 2;

inline void ReportFatal(const char* file, int line, const char* function, const char* message) {
  rix_record* report = rix_sds_fatal(kFatalSeverity, kFatalCode, message);
  rix_sds_log(file, line, function, identity::kComponent, report);
}

// The one report of a call whose Send answered no reply, saying what the
// runtime recorded for it (vorn's LastCallOutcome): for a lost connection
// `lostMessage` as it stands; otherwise "<subject> failed at the server: ...",
// "<subject> timed out: ..." or "<subject> was not sent: ..." with the reason.
// `subject` names the call, e.g. "Call 'Settings.getSetting'".
void ReportFailedCall(const char* file, int line, const char* function, const char* subject,
                      const char* lostMessage);

inline void TracePoint(const char* file, int line, const char* function) {
  if (trace_enabled(kTraceLevel)) {
    rix_trc_log(file, line, function, identity::kComponent, rix_trc_msg(""));
  }
}

}  // namespace brel::iface::zeb::detail

#define ZEB_REPORT_FATAL(function, message) \
  ::brel::iface::zeb::detail::ReportFatal(__FILE__, __LINE__, (function), (message))

#define ZEB_REPORT_FAILED_CALL(function, subject, lostMessage)                               \
  ::brel::iface::zeb::detail::ReportFailedCall(__FILE__, __LINE__, (function), (subject), \
                                               (lostMessage))

#define ZEB_TRACE_POINT(function) \
  ::brel::iface::zeb::detail::TracePoint(__FILE__, __LINE__, (function))

#endif  // ZEB_SRC_REPORT_REPORT_H
