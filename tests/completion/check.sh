#!/usr/bin/env bash
# The bash completion of zeb-settings, driven as bash drives it (COMP_WORDS,
# COMP_CWORD), against a stand-in program that answers as a daemon would, and
# against the real client with no daemon (it must complete nothing, quickly).
#   check.sh COMPLETION_FILE ZEB_SETTINGS
set -uo pipefail
completion=$1 client=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A client whose daemon knows domains audio and display: in display the keys
# theme and resolution (its get prints a value over two lines too, whose
# second line is no key), in audio volume and one that would run a command
# if it were expanded. Its commands are the real client's.
cat >"$scratch/stand-in" <<STUB
#!/usr/bin/env bash
[[ \$1 == --completion-table ]] && exec ${client@Q} --completion-table
STUB
cat >>"$scratch/stand-in" <<'STUB'
domain=default
[[ $1 == --system || $1 == --user ]] && shift
[[ $1 == --domain ]] && { domain=$2; shift 2; }
case $1 in
  domains) printf 'audio\ndisplay\n' ;;
  keys) [[ $domain == display ]] && printf '%s\n' resolution theme
        [[ $domain == audio ]] && printf '%s\n' 'volume' 'x$(touch $scratch/ran)' ;;
  get) [[ $domain == display ]] && printf 'note=first\nsecond line\nresolution=1920, 1080\ntheme=dark\n' ;;
  describe) [[ $domain == display && $2 == -- && $3 == theme ]] &&
              printf 'key: theme\ntype: enum\nchoice: light\nchoice: dark\nvalue: dark (stored)\n' ;;
esac
STUB
chmod +x "$scratch/stand-in"

source /usr/share/bash-completion/bash_completion 2>/dev/null || true
source "$completion"
failures=0
# Outside a completion the builtin refuses to run: record what was asked.
compopt_args=""
compopt() { local IFS=' '; compopt_args+="$* "; }

# expect "EXPECTED (sorted, space-separated)" WORD... ("" is the word being typed)
expect() {
  local want=$1; shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  compopt_args=""
  _zeb_settings
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got != "$want" ]]; then
    echo "FAIL: ${COMP_WORDS[*]@Q}: expected [$want], got [$got]"
    ((failures++))
  fi
}

stub=$scratch/stand-in
expect "check delete describe domains dump get keys load monitor possible reset schema set status" "$stub" ""
expect "get" "$stub" "g"
expect "--domain" "$stub" "--d"
expect "--domain --help --json --replace --system --timeout --user --version" "$stub" "-"
# --timeout's value is no command, and nothing is offered for it.
expect "" "$stub" --timeout ""
expect "resolution theme" "$stub" --timeout 2s --domain display get ""
expect "check delete describe domains dump get keys load monitor possible reset schema set status" "$stub" --domain display --json ""
# The table's "domains" row: --domain completes the names the daemon lists.
expect "audio display" "$stub" --domain ""
# The service chosen goes along when the daemon is asked.
expect "resolution theme" "$stub" --system --domain display get ""
expect "resolution theme" "$stub" --domain display get ""
# Keys come from "keys", never expanded: the one with "$(...)" runs nothing.
expect "volume x\$(touch \$scratch/ran)" "$stub" --domain audio get ""
[[ -e $scratch/ran ]] && { echo "FAIL: completing a key ran a command in it"; ((failures++)); }
expect "resolution" "$stub" get --domain=display "r"
expect "theme" "$stub" possible --domain display "t"
expect "theme" "$stub" --domain display possible "t"
expect "theme=" "$stub" --domain display set "th"
# After KEY=, an enum's choices: as one word, and as bash splits it at '='.
expect "theme=dark" "$stub" --domain display set "theme=d"
expect "theme=dark theme=light" "$stub" --domain display set "theme="
expect "dark" "$stub" --domain display set theme = "d"
expect "=dark =light" "$stub" --domain display set theme "="
expect "" "$stub" --domain display set "resolution="   # not an enum
expect "" "$stub" get ""   # the default domain has no keys here
expect "" "$stub" frobnicate ""
# Options complete after the command too.
expect "--json" "$stub" get "--j"

# Files as bash-completion completes them: names in the directory typed, and
# the shell told they are file names (so a directory gets its "/").
mkdir -p "$scratch/files/sub.d" && : >"$scratch/files/settings.dump"
expect "$scratch/files/settings.dump $scratch/files/sub.d" "$stub" load "$scratch/files/"
[[ $compopt_args == *"-o filenames"* ]] ||
  { echo "FAIL: load's file names were not marked as file names (compopt: [$compopt_args])"; ((failures++)); }
expect "$scratch/files/sub.d" "$stub" load "$scratch/files/su"

expect "display" "$stub" --domain "di"
expect "dump" "$stub" "du"
expect "keys" "$stub" "k"
expect "resolution theme" "$stub" --domain display delete ""
expect "theme" "$stub" --domain display monitor "t"
expect "resolution theme" "$stub" --domain display reset ""
expect "theme" "$stub" --domain display describe "th"
expect "" "$stub" --domain display schema ""

# The real client with no daemon: nothing, and soon.
export VORN_RUNTIME_DIR=$scratch/no-daemon-here
start=$SECONDS
expect "" "$client" get ""
# Its commands come from its own table, daemon or not.
expect "check delete describe domains dump get keys load monitor possible reset schema set status" "$client" ""
expect "load" "$client" "lo"
((SECONDS - start < 10)) || { echo "FAIL: completing keys without a daemon took $((SECONDS - start)) s"; ((failures++)); }

if ((failures)); then echo "completion: wrong in the cases above"; exit 1; fi
echo "completion: as expected"
