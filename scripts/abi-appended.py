#!/usr/bin/env python3
"""Passes an abidiff report (--leaf-changes-only) whose only changes are
virtual functions appended to the interfaces listed in abi/appendable.

abidiff rightly counts any new virtual function of a class as a change of its
vtable. For the interfaces listed, an appended one is safe: the library never
calls a virtual function that the headers an implementation was compiled
with lacked (zebx::RegisterServer passes their level), and a caller of an
older slot still finds it where it was. abidiff cannot know that, so this
check takes over for those classes alone, and only for that one change:
everything else abidiff reports, of those classes as well, still fails.

  abi-appended.py APPENDABLE RECORDED_ABI REPORT    exit 0: passes
"""
import re
import sys


def appendable(path):
    names = set()
    for line in open(path):
        line = line.split("#", 1)[0].strip()
        if line:
            names.add(line)
    return names


def last_slot(recorded, qualified):
    """The highest vtable offset of `qualified` in the recorded release."""
    name = qualified.rsplit("::", 1)[-1]
    text = open(recorded).read()
    slots = [-1]
    for decl in re.finditer(r"<class-decl name='%s'[^>]*>(.*?)</class-decl>" % re.escape(name),
                            text, re.S):
        slots += [int(n) for n in re.findall(r"vtable-offset='(\d+)'", decl.group(1))]
    return max(slots)


SUMMARY = re.compile(r"^(Leaf changes|Changed leaf types|Removed/Changed/Added \w+|"
                     r"\w+ symbols changes) summary: (.*)$")
BLOCK = re.compile(r"^'class (\S+) at [^']*' changed:$")
INSERTED = re.compile(r"^    'method virtual .*, virtual at voffset (\d+)/\d+")


def empty_block(lines, number):
    """A class block that names no change at all: abidiff writes one when a
    class reaches a private type (filtered by --hd2) whose member functions
    changed, and lists nothing under it. A block with any line of detail is
    not empty and is judged as any other."""
    rest = []
    for line in lines[number + 1:]:
        if not line.strip() or BLOCK.match(line) or SUMMARY.match(line):
            break
        rest.append(line)
    return rest == ["  type size hasn't changed", "  there are member function changes:"]


def passes(names, recorded, report):
    lines = open(report).read().splitlines()
    problems = []
    block = None
    for number, line in enumerate(lines):
        if not line.strip():
            continue
        summary = SUMMARY.match(line)
        if summary:
            counts = re.findall(r"(\d+) (Removed|Changed)", summary.group(2))
            if any(int(n) for n, _ in counts):
                problems.append(line)
            continue
        start = BLOCK.match(line)
        if start:
            block = start.group(1)
            if empty_block(lines, number):
                block = "(empty)"
                continue
            if block not in names:
                problems.append(line)
                block = None
            continue
        if block is None:
            problems.append(line)
            continue
        if block == "(empty)":
            continue
        inserted = INSERTED.match(line)
        if inserted:
            if int(inserted.group(1)) <= last_slot(recorded, block):
                problems.append("%s: inserted before the end of its vtable: %s" % (block, line))
            continue
        if line in ("  type size hasn't changed", "  there are member function changes:") or \
           re.match(r"^  \d+ member function insertions?:$", line):
            continue
        # Each older virtual function "has some changes" when its class has
        # a new slot (its `this` changed); with a detail below it, it changed.
        if re.match(r"^    'method .*' has some changes:$", line):
            following = lines[number + 1] if number + 1 < len(lines) else ""
            if following.startswith("     "):
                problems.append(line)
            continue
        problems.append(line)
    for problem in problems:
        print("abi: not an appended virtual function: " + problem.strip(), file=sys.stderr)
    return not problems


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(0 if passes(appendable(sys.argv[1]), sys.argv[2], sys.argv[3]) else 1)
