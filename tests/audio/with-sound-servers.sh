#!/usr/bin/env bash
# Runs a test program with PipeWire, WirePlumber and PulseAudio at hand, unpacked
# by sound-servers.sh, and a private session bus for WirePlumber; the test
# starts and restarts the servers itself. Exits 77 with the reason when the
# servers cannot be had.
# Usage: with-sound-servers.sh PROGRAM [ARGS...]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() {
    echo "SKIP: $*"
    exit 77
}

run="$(mktemp -d /tmp/korvane-sound.XXXXXX)" || skip "no temporary directory"
dbus_pid=""
cleanup() {
    [[ -n "$dbus_pid" ]] && kill "$dbus_pid" 2>/dev/null && wait "$dbus_pid" 2>/dev/null
    rm -rf "$run"
}
trap cleanup EXIT

root="$(bash "$here/sound-servers.sh" "$run/fetch.log" 2>"$run/skip.txt")" || {
    cp "$run/fetch.log" "${TMPDIR:-/tmp}/korvane-sound-fetch.log" 2>/dev/null
    skip "$(cat "$run/skip.txt")"
}
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"

# WirePlumber ends without a session bus; this one is the test's alone.
dbus-daemon --session --address="unix:path=$run/bus" --nofork --nopidfile &
dbus_pid=$!
for _ in $(seq 100); do
    [[ -S "$run/bus" ]] && break
    sleep 0.05
done
[[ -S "$run/bus" ]] || skip "the private session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"

# The unpacked libraries before the machine's: they are only those it lacks.
libs=""
for d in "$root"/usr/lib/*-linux-gnu "$root"/usr/lib/*-linux-gnu/pulseaudio "$root"/usr/lib/pulse-*/modules; do
    [[ -d "$d" ]] && libs="$libs${libs:+:}$d"
done
export LD_LIBRARY_PATH="$libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export KORVANE_SOUND_ROOT="$root" KORVANE_SOUND_RUN="$run"
"$@"
