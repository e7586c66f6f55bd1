#!/usr/bin/env bash
# Runs a command against a private Xvfb server with the xcb platform. The
# server picks a free display itself (-displayfd), so runs can overlap.
# Exit status 77 (skipped) when the X tools are missing; a failure under CI=true.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"
for tool in Xvfb import xdotool; do
  command -v "$tool" >/dev/null || korvane_skip "$tool not installed (scripts/deps.sh test installs it)"
done

tmp="$(mktemp -d)"
xvfb=""
cleanup() {
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
if ! read -r -t 30 display <"$tmp/display" || [[ -z "$display" ]]; then
  echo "Xvfb did not start:"
  cat "$tmp/xvfb.log"
  exit 1
fi

export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$tmp"
export QT_SCALE_FACTOR=1 QT_ENABLE_HIGHDPI_SCALING=0
# libxkbcommon-x11 hands X atom names, which carry a length and no final NUL,
# to strndup(); that is correct, but AddressSanitizer's strict string checks
# demand the NUL. Relax only that check, only for the X client.
if [[ -n "${ASAN_OPTIONS:-}" ]]; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
fi
"$@"
