#!/usr/bin/env bash
# The man pages as man shows them: each page, turned into roff by scdoc,
# renders with groff -ww without a single warning; no bold or italic runs
# past the end of its line; and every line of each example block (the
# lines between ``` fences of the source) stands on a line of its own in the
# rendered page, so that no example runs into another.
#   check.sh PAGE.scd...
set -uo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; ((failures++)); }

for source in "$@"; do
  page=$(basename "$source" .scd)
  roff=$scratch/$page
  if ! scdoc <"$source" >"$roff" 2>"$scratch/scdoc.err"; then
    fail "$page: scdoc: $(cat "$scratch/scdoc.err")"
    continue
  fi

  groff -ww -man -Tutf8 -z "$roff" 2>"$scratch/groff.err"
  [[ -s $scratch/groff.err ]] && fail "$page: groff -ww warns:"$'\n'"$(cat "$scratch/groff.err")"

  # A bold or italic run that goes on past the end of its line: in these
  # pages every run is a word or a phrase, so one that does not end on its
  # line is markup left open (an "_" scdoc did not take as closing).
  leaks=$(awk '
    { font = "R"; line = $0
      while (match(line, /\\f[BIRP]/)) {
        f = substr(line, RSTART + 2, 1); font = (f == "P" ? "R" : f)
        line = substr(line, RSTART + RLENGTH)
      }
      if (font != "R") print NR ": " $0 }' "$roff")
  [[ -n $leaks ]] && fail "$page: bold or italic left open at the end of line(s):"$'\n'"$leaks"

  MANWIDTH=80 LC_ALL=C.UTF-8 MANPAGER=cat man -l "$roff" 2>"$scratch/man.err" | col -b \
    | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' >"$scratch/rendered"
  [[ -s $scratch/man.err ]] && fail "$page: man warns:"$'\n'"$(cat "$scratch/man.err")"
  examples=0
  while IFS= read -r line; do
    ((examples++))
    grep -qxF -- "$line" "$scratch/rendered" || fail "$page: the example line [$line] is not a line of its own"
  done < <(awk '/^```/ { inside = !inside; next } inside { sub(/^[ \t]+/, ""); if ($0 != "") print }' "$source")
  ((examples > 0)) || [[ $page != *.1 ]] || fail "$page: no example block"
done

if ((failures)); then echo "man pages: wrong in the cases above"; exit 1; fi
echo "man pages: render cleanly"
