#!/usr/bin/env bash
# systemd-analyze verify on the daemon's units as configured by the build, with
# ExecStart pointed at the built daemon (verify wants it to exist). Any line it
# prints (an unknown key, a bad value, a missing unit) is a failure: verify
# itself exits 0 on warnings.
#   verify_units.sh BUILD_DIR DAEMON
set -euo pipefail
build=$1 daemon=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for kind in system user; do
  mkdir -p "$scratch/$kind"
  sed "s|^ExecStart=[^ ]*|ExecStart=$daemon|" "$build/apps/settingsd/systemd/$kind/zeb-settingsd.service" \
    >"$scratch/$kind/zeb-settingsd.service"
  cp "$build/apps/settingsd/systemd/$kind/zeb-settingsd.socket" "$scratch/$kind/"
  args=(verify --man=no)
  if [[ $kind == user ]]; then
    args=(--user "${args[@]}")
    mkdir -m 0700 "$scratch/xdg"
    export XDG_RUNTIME_DIR=$scratch/xdg
  fi
  if ! out=$(systemd-analyze "${args[@]}" "$scratch/$kind/zeb-settingsd.socket" \
                              "$scratch/$kind/zeb-settingsd.service" 2>&1) || [[ -n $out ]]; then
    echo "the $kind units do not verify:"; echo "$out"; status=1
  else
    echo "the $kind units verify"
  fi
done
exit $status
