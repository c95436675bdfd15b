#!/usr/bin/env python3
"""Prints the table of figures from the JSON of the benchmark binaries and the
syscall counts of the strace probes (all written by bench/run into one
directory). Each figure is a ratio to a baseline measured in the same binary
and run; with several repetitions the median repetition counts.

Exit status: 0 when every benchmark ran (targets missed or not), 1 when one
failed or is missing, 2 on bad usage.
"""

import argparse
import glob
import json
import os
import statistics
import sys

# figure, ours, baseline, metric, direction, target
#   metric: a counter or "real_time"; direction: "lower" when smaller is
#   better (times), "higher" for rates; target: the ratio ours/baseline must
#   stay <= (lower) or >= (higher) it; None: reported only.
ROWS = [
    ("cross-process small call, median", "BM_ZebSmall", "BM_RawSocketSmall", "p50_us", "lower", 1.25),
    ("cross-process small call, p99", "BM_ZebSmall", "BM_RawSocketSmall", "p99_us", "lower", None),
    ("cross-process medium call, median", "BM_ZebMedium", "BM_RawSocketMedium", "p50_us", "lower", 1.25),
    ("cross-process medium call, p99", "BM_ZebMedium", "BM_RawSocketMedium", "p99_us", "lower", None),
    ("cross-process bulk call, median", "BM_ZebBulk", "BM_RawSocketBulk", "p50_us", "lower", 1.5),
    ("cross-process bulk call, p99", "BM_ZebBulk", "BM_RawSocketBulk", "p99_us", "lower", None),
    ("8 threads x medium, median per call", "BM_ZebConcurrentMedium",
     "BM_RawSocketConcurrentMedium", "p50_us", "lower", 1.5),
    ("8 threads x medium, aggregate calls/s", "BM_ZebConcurrentMedium",
     "BM_RawSocketConcurrentMedium", "items_per_second", "higher", 0.67),
    ("in-process small call", "BM_InProcessSmall", "BM_DirectCallSmall", "real_time", "lower", 3.0),
    ("in-process medium call", "BM_InProcessMedium", "BM_DirectCallMedium", "real_time", "lower", 3.0),
    ("encode medium reply", "BM_EncodeMediumReply", "BM_MemcpyMediumReply", "bytes_per_second", "higher", 0.3),
    ("decode medium reply", "BM_DecodeMediumReply", "BM_MemcpyMediumReply", "bytes_per_second", "higher", None),
    ("encode bulk list", "BM_EncodeBulkList", "BM_MemcpyBulkList", "bytes_per_second", "higher", 0.3),
    ("decode bulk list", "BM_DecodeBulkList", "BM_MemcpyBulkList", "bytes_per_second", "higher", None),
    ("heap allocations per small call, client", "BM_ZebSmallAllocations", None,
     "client_allocs_per_call", "lower", None),
    ("heap allocations per small call, server", "BM_ZebSmallAllocations", None,
     "server_allocs_per_call", "lower", None),
]

UNITS = {
    "p50_us": "us", "p99_us": "us", "real_time": "ns", "items_per_second": "calls/s",
    "bytes_per_second": "B/s", "client_allocs_per_call": "allocs", "server_allocs_per_call": "allocs",
}

TIME_TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_runs(directory):
    """name -> list of per-repetition dicts (iterations only, no aggregates)."""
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
    if unit in ("allocs", "syscalls"):
        return "%.1f" % value
    return "%.3g %s" % (value, unit)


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
                        help="strace could not run: syscalls are not a problem to report")
    args = parser.parse_args()

    runs, errors = load_runs(args.directory)
    table = []
    problems = []
    met_count = targets = 0

    for title, ours_name, base_name, metric, direction, target in ROWS:
        unit = UNITS[metric]
        ours = figure(runs, ours_name, metric)
        base = figure(runs, base_name, metric) if base_name else None
        for name in (ours_name, base_name):
            if name in errors:
                problems.append("%s failed: %s" % (name, errors[name]))
            elif name and name not in runs:
                problems.append("%s did not run" % name)
        ratio = ours / base if ours is not None and base else None
        if target is None:
            goal, met = "report", "-"
        else:
            goal = ("<= %.2fx" if direction == "lower" else ">= %.2fx") % target
            if ratio is None:
                met = "n/a"
            else:
                ok = ratio <= target if direction == "lower" else ratio >= target
                met = "yes" if ok else "NO"
                targets += 1
                met_count += ok
        table.append((title, human(ours, unit), human(base, unit) if base_name else "-",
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
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, header))
    print(line)
    print("  ".join("-" * w for w in widths))
    for row in table:
        print("  ".join("%-*s" % (w, c) for w, c in zip(widths, row)))
    print()
    print("%d of %d targets met%s." % (met_count, targets,
                                        " (quick run: figures not meaningful, targets not enforced)"
                                        if args.quick else ""))
    for note in notes:
        print(note)
    for problem in dict.fromkeys(problems):
        print("problem: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
