/* rix: fatal reports and traces.
 *
 * A report or trace is one line on stderr, written with a single write(2) so that
 * lines from concurrent threads never interleave:
 *
 *   <component> FATAL <file>:<line> <function>: <message> [<code1>/<code2>]
 *   <component> TRACE <file>:<line> <function>[: <message>]
 *
 * rix_sds_fatal() builds a report record and returns it; rix_sds_log() writes the
 * line and frees the record. A fatal report returns to its caller unless the
 * environment variable RIX_FATAL_ABORT is "1", in which case the process aborts
 * right after the line is written. Traces are written only when trace_enabled()
 * says so: RIX_TRACE_LEVEL (read once, at the first query) is the highest level
 * that is written; unset or 0 writes none.
 *
 * An application may take every report, trace and log line itself instead:
 * rix_set_handler() installs a handler that receives each one as an event, with
 * its level and the line that would have been written (see below). Plain
 * non-fatal lines of libraries and programs go through rix_log().
 *
 * Every function is safe to call from any thread and never lets an exception or
 * a signal of its own escape. Null strings are printed as "(null)".
 */
#ifndef RIX_RIX_H
#define RIX_RIX_H

#if defined(RIX_BUILDING_LIBRARY)
#define RIX_EXPORT __attribute__((visibility("default")))
#else
#define RIX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque record made by rix_sds_fatal() or rix_trc_msg() and consumed (freed)
 * by exactly one call of rix_sds_log() or rix_trc_log(). */
typedef struct rix_record rix_record;

RIX_EXPORT rix_record* rix_sds_fatal(int severity, int code, const char* message);
RIX_EXPORT int rix_sds_log(const char* file, int line, const char* function,
                           const char* component, rix_record* report);

RIX_EXPORT int trace_enabled(int level);
RIX_EXPORT rix_record* rix_trc_msg(const char* text);
RIX_EXPORT int rix_trc_log(const char* file, int line, const char* function,
                           const char* component, rix_record* message);

/* How grave an event is, most grave first; maps one to one onto syslog's
 * LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO and LOG_DEBUG. */
typedef enum rix_level {
  RIX_LEVEL_FATAL = 1,   /* a fatal report: rix_sds_fatal() + rix_sds_log() */
  RIX_LEVEL_ERROR = 2,   /* rix_log(): something failed */
  RIX_LEVEL_WARNING = 3, /* rix_log(): something an operator should look at */
  RIX_LEVEL_INFO = 4,    /* rix_log(): an ordinary event worth a line */
  RIX_LEVEL_TRACE = 5    /* a trace: rix_trc_msg() + rix_trc_log() */
} rix_level;

/* One report, trace or log line, as a handler receives it. Every string is
 * valid only during the handler's call and is never null ("(null)" stands in).
 * Later versions may add members at the end. */
typedef struct rix_event {
  rix_level level;
  const char* component;
  const char* file;
  int line;
  const char* function;
  const char* message;
  int severity; /* fatal reports: the first argument of rix_sds_fatal(); else 0 */
  int code;     /* fatal reports: the second argument of rix_sds_fatal(); else 0 */
  /* What rix writes to stderr when no handler is installed, ending in '\n':
   *   fatal  <component> FATAL <file>:<line> <function>: <message> [<severity>/<code>]
   *   trace  <component> TRACE <file>:<line> <function>[: <message>]
   *   log    <component>: <message>                       (any rix_log() level) */
  const char* default_line;
} rix_event;

/* Called on the thread that reports, possibly on several threads at once;
 * `context` is what rix_set_handler() was given. Events raised from inside a
 * handler (a handler that itself reports) are written to stderr, not handed
 * to it again. RIX_FATAL_ABORT=1 still aborts after a fatal report returns
 * from the handler. */
typedef void (*rix_handler)(const rix_event* event, void* context);

/* Installs `handler` with `context` for every later event of the process; a
 * null handler goes back to the default (one line on stderr per event). Once
 * it returns, the previous handler is running nowhere any more, so its context
 * may be freed. Returns 0, or -1 (changing nothing) when called from inside a
 * handler. While a test sink (rix/rix_testing.h) is installed, it takes every
 * event instead. */
RIX_EXPORT int rix_set_handler(rix_handler handler, void* context);

/* A non-fatal line: `level` is RIX_LEVEL_ERROR, RIX_LEVEL_WARNING or
 * RIX_LEVEL_INFO (anything else is taken as RIX_LEVEL_ERROR); `component` is
 * also the prefix of the default line ("vorn", "zeb-settingsd"). File, line
 * and function say where it comes from (they may be null). Returns 0. */
RIX_EXPORT int rix_log(rix_level level, const char* component, const char* file, int line,
                       const char* function, const char* message);

#ifdef __cplusplus
}
#endif

#endif /* RIX_RIX_H */
