#!/usr/bin/env python3
"""Prints the table of figures from the JSON of the benchmark binaries and the
syscall counts of the strace probes (all written by bench/run into one
directory). Each figure is a ratio to a baseline measured in the same binary
and run; with several repetitions the median repetition counts (for a call and
its baseline measured in one benchmark, the median of the repetitions'
ratios).

Exit status: 0 when every benchmark ran (targets missed or not), 1 when one
failed or is missing, 2 on bad usage.
"""

import argparse
import glob
import json
import os
import statistics
import sys

# figure, (benchmark, metric) of ours, (benchmark, metric) of the baseline or
# None, unit, direction, target.
#   direction: "lower" when smaller is better (times), "higher" for rates,
#   "equal" when ours must match the baseline.
#   target: the ratio ours/baseline must stay <= (lower) or >= (higher) it, or
#   within it of 1 (equal); None: reported only.
# The cross-process benchmarks carry both sides as counters of one benchmark,
# measured in alternating blocks of the same loop.
ROWS = [
    ("cross-process small call, median", ("BM_CallSmall", "ours_p50_us"),
     ("BM_CallSmall", "baseline_p50_us"), "us", "lower", 0.5),
    ("cross-process small call, p99", ("BM_CallSmall", "ours_p99_us"),
     ("BM_CallSmall", "baseline_p99_us"), "us", "lower", None),
    ("cross-process medium call, median", ("BM_CallMedium", "ours_p50_us"),
     ("BM_CallMedium", "baseline_p50_us"), "us", "lower", 0.6),
    ("cross-process medium call, p99", ("BM_CallMedium", "ours_p99_us"),
     ("BM_CallMedium", "baseline_p99_us"), "us", "lower", None),
    ("shared-memory spin ping-pong, small (floor)", ("BM_ShmSpinFloorSmall", "ours_p50_us"),
     ("BM_ShmSpinFloorSmall", "baseline_p50_us"), "us", "lower", None),
    ("small call vs the spin floor, median", ("BM_CallSmall", "ours_p50_us"),
     ("BM_ShmSpinFloorSmall", "ours_p50_us"), "us", "lower", 2.0),
    ("cross-process bulk set (1000 items), median", ("BM_CallBulk", "ours_p50_us"),
     ("BM_CallBulk", "baseline_p50_us"), "us", "lower", 2.5),
    ("cross-process bulk set (1000 items), p99", ("BM_CallBulk", "ours_p99_us"),
     ("BM_CallBulk", "baseline_p99_us"), "us", "lower", None),
    ("shared-memory spin ping-pong, bulk set (floor)", ("BM_ShmSpinFloorBulk", "ours_p50_us"),
     ("BM_ShmSpinFloorBulk", "baseline_p50_us"), "us", "lower", None),
    ("cross-process get of 1000 items, median", ("BM_CallGetBulk", "ours_p50_us"),
     ("BM_CallGetBulk", "baseline_p50_us"), "us", "lower", 4.0),
    ("cross-process get of 1000 items, p99", ("BM_CallGetBulk", "ours_p99_us"),
     ("BM_CallGetBulk", "baseline_p99_us"), "us", "lower", None),
    ("shared-memory spin ping-pong, get of 1000 (floor)",
     ("BM_ShmSpinFloorGetBulk", "ours_p50_us"), ("BM_ShmSpinFloorGetBulk", "baseline_p50_us"),
     "us", "lower", None),
    # The extended interface's bulk forms (views, no record per item).
    ("extended bulk set (1000 items), median", ("BM_XCallBulk", "ours_p50_us"),
     ("BM_XCallBulk", "baseline_p50_us"), "us", "lower", 1.5),
    ("extended bulk set (1000 items), p99", ("BM_XCallBulk", "ours_p99_us"),
     ("BM_XCallBulk", "baseline_p99_us"), "us", "lower", None),
    ("shared-memory spin ping-pong, extended bulk set (floor)",
     ("BM_ShmSpinFloorXBulk", "ours_p50_us"), ("BM_ShmSpinFloorXBulk", "baseline_p50_us"), "us",
     "lower", None),
    ("extended get of 1000 items, median", ("BM_XCallGetBulk", "ours_p50_us"),
     ("BM_XCallGetBulk", "baseline_p50_us"), "us", "lower", 1.5),
    ("extended get of 1000 items, p99", ("BM_XCallGetBulk", "ours_p99_us"),
     ("BM_XCallGetBulk", "baseline_p99_us"), "us", "lower", None),
    ("shared-memory spin ping-pong, extended get of 1000 (floor)",
     ("BM_ShmSpinFloorXGetBulk", "ours_p50_us"), ("BM_ShmSpinFloorXGetBulk", "baseline_p50_us"),
     "us", "lower", None),
    ("extended set, cost per item at 100,000 vs at 1,000 items",
     ("BM_XSetPerItemScaling", "ours_per_item_ns"), ("BM_XSetPerItemScaling", "baseline_per_item_ns"),
     "ns", "lower", 1.2),
    ("extended get, cost per item at 100,000 vs at 1,000 items",
     ("BM_XGetPerItemScaling", "ours_per_item_ns"), ("BM_XGetPerItemScaling", "baseline_per_item_ns"),
     "ns", "lower", 1.2),
    ("heap allocations per extended bulk set (1000 items), server",
     ("BM_XBulkAllocations", "server_allocs_per_set"), None, "allocs", "lower", None),
    ("heap allocations per extended bulk set (1000 items), client",
     ("BM_XBulkAllocations", "client_allocs_per_set"), None, "allocs", "lower", None),
    ("heap allocations per extended get of 1000 items, server",
     ("BM_XBulkAllocations", "server_allocs_per_get"), None, "allocs", "lower", None),
    ("heap allocations per extended get of 1000 items, client",
     ("BM_XBulkAllocations", "client_allocs_per_get"), None, "allocs", "lower", None),
    # The same get beside its work with the runtime taken out (value_floor.h).
    ("get of 1000 items vs the same work without the runtime, median",
     ("BM_CallGetBulkFloor", "ours_p50_us"), ("BM_CallGetBulkFloor", "baseline_p50_us"), "us",
     "lower", None),
    ("values' floor of get of 1000 items vs the raw ping-pong, median",
     ("BM_CallGetBulkFloor", "baseline_p50_us"), ("BM_CallGetBulk", "baseline_p50_us"), "us",
     "lower", None),
    ("set, cost per item at 100,000 vs at 1,000 items", ("BM_SetPerItemScaling", "ours_per_item_ns"),
     ("BM_SetPerItemScaling", "baseline_per_item_ns"), "ns", "lower", 1.3),
    ("8 threads x medium, median per call", ("BM_CallConcurrentMedium", "ours_p50_us"),
     ("BM_CallConcurrentMedium", "baseline_p50_us"), "us", "lower", 0.8),
    ("8 threads x medium, aggregate calls/s", ("BM_CallConcurrentMedium", "ours_calls_per_s"),
     ("BM_CallConcurrentMedium", "baseline_calls_per_s"), "calls/s", "higher", 0.67),
    ("64 threads x medium, median per call", ("BM_CallConcurrentMedium64", "ours_p50_us"),
     ("BM_CallConcurrentMedium64", "baseline_p50_us"), "us", "lower", None),
    ("64 threads x medium, aggregate calls/s", ("BM_CallConcurrentMedium64", "ours_calls_per_s"),
     ("BM_CallConcurrentMedium64", "baseline_calls_per_s"), "calls/s", "higher", 1.0),
    ("in-process small call", ("BM_InProcessSmall", "real_time"),
     ("BM_DirectCallSmall", "real_time"), "ns", "lower", 3.0),
    ("in-process medium call", ("BM_InProcessMedium", "real_time"),
     ("BM_DirectCallMedium", "real_time"), "ns", "lower", 2.0),
    ("in-process small call vs the same work without the runtime",
     ("BM_InProcessSmall", "real_time"), ("BM_FloorCallSmall", "real_time"), "ns", "lower", None),
    ("in-process medium call vs the same work without the runtime",
     ("BM_InProcessMedium", "real_time"), ("BM_FloorCallMedium", "real_time"), "ns", "lower",
     None),
    ("values' floor of the small call vs a direct call",
     ("BM_FloorCallSmall", "real_time"), ("BM_DirectCallSmall", "real_time"), "ns", "lower", None),
    ("values' floor of the medium call vs a direct call",
     ("BM_FloorCallMedium", "real_time"), ("BM_DirectCallMedium", "real_time"), "ns", "lower",
     None),
    ("encode medium reply", ("BM_EncodeMediumReply", "bytes_per_second"),
     ("BM_MemcpyMediumReply", "bytes_per_second"), "B/s", "higher", 0.3),
    ("decode medium reply", ("BM_DecodeMediumReply", "bytes_per_second"),
     ("BM_MemcpyMediumReply", "bytes_per_second"), "B/s", "higher", None),
    ("encode bulk list", ("BM_EncodeBulkList", "bytes_per_second"),
     ("BM_MemcpyBulkList", "bytes_per_second"), "B/s", "higher", 0.3),
    ("encode bulk list, no checks, lengths known when compiled",
     ("BM_EncodeBulkListFloor", "bytes_per_second"), ("BM_MemcpyBulkList", "bytes_per_second"),
     "B/s", "higher", None),
    ("decode bulk list", ("BM_DecodeBulkList", "bytes_per_second"),
     ("BM_MemcpyBulkList", "bytes_per_second"), "B/s", "higher", None),
    ("decode, cost per item at 100,000 vs at 1,000 items",
     ("BM_DecodeLargeBulkList", "seconds_per_item"), ("BM_DecodeBulkList", "seconds_per_item"),
     "s", "lower", None),
    ("heap allocations per small call, client",
     ("BM_ZebSmallAllocations", "client_allocs_per_call"), None, "allocs", "lower", None),
    ("heap allocations per small call, server",
     ("BM_ZebSmallAllocations", "server_allocs_per_call"), None, "allocs", "lower", None),
    ("heap allocations per decoded item, server (bulk set)",
     ("BM_ZebBulkAllocations", "server_allocs_per_item"),
     ("BM_ZebBulkAllocations", "required_allocs_per_item"), "allocs/item", "equal", 0.01),
    ("heap allocations per bulk set beyond its items, server",
     ("BM_ZebBulkAllocations", "server_allocs_per_call_beyond_items"), None, "allocs", "lower",
     None),
    ("heap allocations per bulk set, client",
     ("BM_ZebBulkAllocations", "client_allocs_per_call"), None, "allocs", "lower", None),
    # The watch benchmark's baseline is the same set with no watch parked.
    ("set, 1000 watches parked vs none, median",
     ("BM_WatchWith1000Parked", "set_parked_p50_us"),
     ("BM_WatchWith1000Parked", "set_none_p50_us"), "us", "lower", 2.0),
    ("set, 1000 watches parked vs none, p99",
     ("BM_WatchWith1000Parked", "set_parked_p99_us"),
     ("BM_WatchWith1000Parked", "set_none_p99_us"), "us", "lower", None),
    # Checked writes beside the same writes into a domain without a schema,
    # alternating in one loop (schema_benchmark): the check may cost a set
    # 5%, as a client calls it; the service alone is reported beside.
    ("bulk set (1000 typed items), checked vs unchecked, median",
     ("BM_CheckedCallBulk", "ours_p50_us"), ("BM_CheckedCallBulk", "baseline_p50_us"), "us",
     "lower", 1.05),
    ("small set (1 typed item), checked vs unchecked, median",
     ("BM_CheckedCallSmall", "ours_p50_us"), ("BM_CheckedCallSmall", "baseline_p50_us"), "us",
     "lower", 1.05),
    ("service alone, set of 1000 typed items, checked vs unchecked, median",
     ("BM_CheckedSetBulk", "ours_p50_us"), ("BM_CheckedSetBulk", "baseline_p50_us"), "us",
     "lower", None),
    ("service alone, set of 1 typed item, checked vs unchecked, median",
     ("BM_CheckedSetSmall", "ours_p50_us"), ("BM_CheckedSetSmall", "baseline_p50_us"), "us",
     "lower", None),
    ("1000 items handed to the store, checked vs unchecked",
     ("BM_HandOverBulkChecked", "real_time"), ("BM_HandOverBulkUnchecked", "real_time"), "ns",
     "lower", None),
    # The policy benchmark's sides are the same daemon with and without a policy,
    # and a refused get beside an allowed one, in alternating blocks.
    ("small get, 1,000-rule policy vs none, median",
     ("BM_PolicyGetSmall", "allowed_p50_us"), ("BM_PolicyGetSmall", "open_p50_us"), "us",
     "lower", 1.05),
    ("small get, 1,000-rule policy vs none, p99",
     ("BM_PolicyGetSmall", "allowed_p99_us"), ("BM_PolicyGetSmall", "open_p99_us"), "us",
     "lower", None),
    ("small get refused vs allowed, 1,000-rule policy, median",
     ("BM_PolicyGetSmall", "refused_p50_us"), ("BM_PolicyGetSmall", "allowed_p50_us"), "us",
     "lower", 1.0),
    # Rows without a baseline and with a target are held to it as they stand.
    ("watch, set to callback, 1000 parked, median",
     ("BM_WatchWith1000Parked", "watch_p50_us"), None, "us", "lower", 1000.0),
    ("watch, set to callback, 1000 parked, p99",
     ("BM_WatchWith1000Parked", "watch_p99_us"), None, "us", "lower", 10000.0),
    ("watch set, set to callback, 10,000 watches over 1,000 domains, median",
     ("BM_WatchSet10000Over1000Domains", "watch_p50_us"), None, "us", "lower", 1000.0),
    ("watch set, set to callback, 10,000 watches over 1,000 domains, p99",
     ("BM_WatchSet10000Over1000Domains", "watch_p99_us"), None, "us", "lower", None),
    ("watch set, threads of the watching process (one connection)",
     ("BM_WatchSet10000Over1000Domains", "threads"), None, "threads", "lower", 2.0),
    ("idle connected client and server, CPU per second",
     ("BM_IdleConnectionCpu", "idle_cpu_ms_per_s"), None, "ms", "lower", 5.0),
    ("server killed, slowest of 4 pending calls returns",
     ("BM_ServerKilledWithCallsPending", "slowest_return_ms"), None, "ms", "lower", 100.0),
    ("64 async small reads in flight on one connection vs one thread in turn, socket",
     ("BM_AsyncInFlight64", "async_calls_per_s"),
     ("BM_AsyncInFlight64", "socket_in_turn_calls_per_s"), "calls/s", "higher", 5.0),
    ("64 async small reads in flight (socket) vs one thread in turn, shared memory",
     ("BM_AsyncInFlight64", "async_calls_per_s"),
     ("BM_AsyncInFlight64", "shm_in_turn_calls_per_s"), "calls/s", "higher", 2.0),
    ("call timed out at its deadline, how late it returns, median",
     ("BM_DeadlineHonoured", "late_p50_ms"), None, "ms", "lower", None),
    ("call timed out at its deadline, how late it returns, worst of 40",
     ("BM_DeadlineHonoured", "late_max_ms"), None, "ms", "lower", 5.0),
]

TIME_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_runs(directory):
    """(name -> list of per-repetition results, name -> error message)."""
    runs = {}
    errors = {}
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            name = b.get("run_name", b["name"]).split("/")[0]
            if b.get("error_occurred"):
                errors[name] = b.get("error_message", "error")
                continue
            if "real_time" in b:
                b = dict(b, real_time=b["real_time"] * TIME_TO_NS[b.get("time_unit", "ns")])
            runs.setdefault(name, []).append(b)
    return runs, errors


def figure(runs, name, metric):
    values = [r[metric] for r in runs.get(name, []) if metric in r]
    return statistics.median(values) if values else None


def paired_ratio(runs, name, ours_metric, base_metric):
    """The median over repetitions of ours/baseline within each repetition:
    both sides of a repetition saw the same machine."""
    ratios = [r[ours_metric] / r[base_metric] for r in runs.get(name, [])
              if r.get(base_metric) and ours_metric in r]
    return statistics.median(ratios) if ratios else None


def human(value, unit):
    if value is None:
        return "n/a"
    if unit == "B/s":
        return "%.2f GB/s" % (value / 1e9)
    if unit == "calls/s":
        return "%.0fk calls/s" % (value / 1e3)
    if unit == "ns":
        return "%.0f ns" % value if value >= 100 else "%.1f ns" % value
    if unit == "us":
        return "%.1f us" % value
    if unit == "s":
        return human(value * 1e9, "ns")
    if unit == "ms":
        return "%.2f ms" % value
    if unit == "allocs/item":
        return "%.3f" % value
    return "%.1f" % value


def parse_strace(path):
    """syscall -> calls, from the summary that strace -c writes."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or fields[0].startswith(("%", "-")) or fields[-1] == "total":
                continue
            try:
                counts[fields[-1]] = int(fields[3])
            except ValueError:
                continue
    return counts


def syscalls_per_call(directory, kind, calls):
    """(per-call total, {syscall: per call}) from the probes with 0 and `calls` calls."""
    base = os.path.join(directory, "strace-%s-0.txt" % kind)
    full = os.path.join(directory, "strace-%s-%d.txt" % (kind, calls))
    if calls <= 0 or not (os.path.exists(base) and os.path.exists(full)):
        return None, {}
    before, after = parse_strace(base), parse_strace(full)
    per = {}
    for name in set(before) | set(after):
        delta = (after.get(name, 0) - before.get(name, 0)) / calls
        if delta >= 0.05:
            per[name] = delta
    return sum(per.values()), per


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", help="where bench/run left the JSON and strace files")
    parser.add_argument("--probe-calls", type=int, default=0,
                        help="small calls made by the larger strace probe")
    parser.add_argument("--quick", action="store_true", help="a quick run: targets not enforced")
    parser.add_argument("--no-syscalls", action="store_true",
                        help="strace could not run: missing syscall counts are no problem")
    args = parser.parse_args()

    runs, errors = load_runs(args.directory)
    table = []
    problems = []
    met_count = targets = 0

    for title, ours_of, base_of, unit, direction, target in ROWS:
        ours = figure(runs, *ours_of)
        base = figure(runs, *base_of) if base_of else None
        for name in (ours_of[0], base_of[0] if base_of else None):
            if name in errors:
                problems.append("%s failed: %s" % (name, errors[name]))
            elif name and name not in runs:
                problems.append("%s did not run" % name)
        if base_of and base_of[0] == ours_of[0]:
            ratio = paired_ratio(runs, ours_of[0], ours_of[1], base_of[1])
        else:
            ratio = ours / base if ours is not None and base else None
        if target is None:
            goal, met = "report", "-"
        elif not base_of:
            goal = "<= " + human(target, unit)
            if ours is None:
                met = "n/a"
            else:
                ok = ours <= target
                met = "yes" if ok else "NO"
                targets += 1
                met_count += ok
        else:
            if direction == "equal":
                goal = "= 1.00x (+-%.2f)" % target
            else:
                goal = ("<= %.2fx" if direction == "lower" else ">= %.2fx") % target
            if ratio is None:
                met = "n/a"
            else:
                if direction == "equal":
                    ok = abs(ratio - 1.0) <= target
                else:
                    ok = ratio <= target if direction == "lower" else ratio >= target
                met = "yes" if ok else "NO"
                targets += 1
                met_count += ok
        table.append((title, human(ours, unit), human(base, unit) if base_of else "-",
                      "%.2fx" % ratio if ratio is not None else "-", goal, met))

    notes = []
    ours_sys, ours_per = syscalls_per_call(args.directory, "zeb", args.probe_calls)
    base_sys, base_per = syscalls_per_call(args.directory, "raw", args.probe_calls)
    ratio = ours_sys / base_sys if ours_sys is not None and base_sys else None
    table.append(("syscalls per small call, client", human(ours_sys, "syscalls"),
                  human(base_sys, "syscalls"), "%.2fx" % ratio if ratio is not None else "-",
                  "report (floor 2)", "-"))
    if (ours_sys is None or base_sys is None) and not args.no_syscalls:
        problems.append("syscall probes missing")
    for label, per in (("ours", ours_per), ("raw ping-pong", base_per)):
        if per:
            notes.append("syscalls per small call, %s: %s" % (
                label, ", ".join("%s %.2f" % kv for kv in sorted(per.items()))))

    header = ("figure", "ours", "baseline", "ratio", "target", "met?")
    widths = [max(len(str(row[i])) for row in table + [header]) for i in range(len(header))]
    print("  ".join("%-*s" % (w, h) for w, h in zip(widths, header)).rstrip())
    print("  ".join("-" * w for w in widths))
    for row in table:
        print("  ".join("%-*s" % (w, c) for w, c in zip(widths, row)).rstrip())
    print()
    print("%d of %d targets met%s." % (
        met_count, targets,
        " (quick run: figures not meaningful, targets not enforced)" if args.quick else ""))
    for note in notes:
        print(note)
    for problem in dict.fromkeys(problems):
        print("problem: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
