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

#ifdef __cplusplus
}
#endif

#endif /* RIX_RIX_H */
