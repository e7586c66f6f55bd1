#!/usr/bin/env bash
# Runs a command under a window manager (Openbox) on the X server named by
# DISPLAY; meant to run inside xvfb-run.sh. The manager hands out the
# keyboard focus and makes full screen really cover the screen, as on a
# desktop. Exit status 77 (skipped) when Openbox is missing; a
# failure under CI=true.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"
command -v openbox >/dev/null || korvane_skip "openbox not installed (scripts/deps.sh test installs it)"

tmp="$(mktemp -d)"
wm=""
cleanup() {
  [[ -n "$wm" ]] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Its own configuration and cache: nothing of the user's is read or written.
XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" HOME="$tmp" \
  openbox --sm-disable --startup "touch $tmp/ready" >"$tmp/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 100); do
  [[ -e "$tmp/ready" ]] && break
  sleep 0.1
done
if [[ ! -e "$tmp/ready" ]]; then
  echo "openbox did not start:"
  cat "$tmp/openbox.log"
  exit 1
fi
"$@"
