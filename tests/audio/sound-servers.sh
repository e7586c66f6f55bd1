#!/usr/bin/env bash
# Fetches PipeWire with WirePlumber, PulseAudio, and the ALSA plug-ins that
# route to them, into a cache outside the source tree, unpacked and never
# installed: the machine's own ALSA "default" stays as it is. Only the packages
# the machine lacks are fetched; the rest of their libraries are the machine's.
# Prints the directory the packages are unpacked in. Exits 77 with the reason
# when they cannot be had.
# Usage: sound-servers.sh [log file]
set -uo pipefail

cache="${KORVANE_SOUND_CACHE:-/var/cache/korvane-sound}"
log="${1:-/dev/null}"
skip() {
    echo "$*" >&2
    exit 77
}

for tool in apt-get dpkg-deb flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
mkdir -p "$cache" || skip "cannot create the package cache $cache"
exec 9>"$cache/.lock"
flock -w 600 9 || skip "package cache $cache stays locked"
root="$cache/root"
# What each server needs, fetched as two sets: their ALSA plug-ins conflict.
sets=("pipewire pipewire-bin wireplumber pipewire-alsa" "pulseaudio pulseaudio-utils libasound2-plugins")
if [[ ! -f "$cache/ready" ]]; then
    rm -rf "$cache/dl" "$root"
    mkdir -p "$cache/dl" "$root"
    (
        cd "$cache/dl" || exit 1
        fetch() {
            local wanted=()
            for set in "${sets[@]}"; do
                # shellcheck disable=SC2086
                wanted+=($(apt-get -s -q install --no-install-recommends $set 2>/dev/null | awk '/^Inst /{print $2}'))
            done
            [[ ${#wanted[@]} -gt 0 ]] || return 1
            apt-get -q -o APT::Sandbox::User=root download "${wanted[@]}"
        }
        # A machine whose package lists are stale or missing gets them once.
        fetch || { apt-get -q update && fetch; } || exit 1
        for deb in ./*.deb; do
            dpkg-deb -x "$deb" "$root" || exit 1
        done
    ) >"$log" 2>&1 || skip "the sound server packages could not be fetched (see $log)"
    rm -f "$cache"/dl/*.deb
    touch "$cache/ready"
fi
for f in usr/bin/pipewire usr/bin/wireplumber usr/bin/pw-record usr/bin/pulseaudio usr/bin/parec \
    usr/share/alsa/alsa.conf.d/50-pipewire.conf usr/share/alsa/alsa.conf.d/99-pipewire-default.conf \
    usr/share/alsa/alsa.conf.d/50-pulseaudio.conf usr/share/alsa/pulse-alsa.conf; do
    [[ -e "$root/$f" ]] || skip "$root/$f is missing (remove $cache/ready to fetch again)"
done
ls "$root"/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so >/dev/null 2>&1 &&
    ls "$root"/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so >/dev/null 2>&1 ||
    skip "the ALSA plug-ins are missing in $root (remove $cache/ready to fetch again)"
flock -u 9
echo "$root"
