#!/bin/bash
# Case runner inside the VM (chroot into the host's root file system). Starts
# the guest's X server and sound card, then runs each case in its own process
# group under its own time limit and records one result per case.
set -u
. /tmp/vm/config.sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/.config XDG_RUNTIME_DIR=/tmp/xdg
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export KVER BUILD USB_HCD_MISSING
export R=/tmp/results
export VM=/tmp/vm
export KMOD=$VM/kmod
export KORVANE=$BUILD/src/korvane
export PROBE=$BUILD/tests/system/korvane-sysprobe
export DISPLAY=:1

echo "guest: kernel $(uname -r), $(nproc) CPUs, $(awk '/MemTotal/ {print $2 " kB"}' /proc/meminfo)"
date +%s >"$R/guest.start"

# snd-aloop once for the whole run: card "Loopback", two subdevices per side.
modprobe -d "$KMOD" -S "$KVER" snd-aloop index=0 id=Loopback pcm_substreams=2 || echo "guest: snd-aloop failed to load"

# "default" plays into the second loopback subdevice, so what the program
# passes through can be recorded on the other side (hw:Loopback,1,1).
cat >"$HOME/.asoundrc" <<'ASOUND'
pcm.!default {
    type hw
    card Loopback
    device 0
    subdevice 1
}
ctl.!default {
    type hw
    card Loopback
}
ASOUND

Xvfb :1 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$R/xvfb.log" 2>&1 &
for _ in $(seq 100); do
    [[ -S /tmp/.X11-unix/X1 ]] && break
    sleep 0.2
done
[[ -S /tmp/.X11-unix/X1 ]] || echo "guest: Xvfb did not start"

for name in $CASES; do
    file="$VM/scripts/cases/$name.sh"
    status="$R/cases/$name.status"
    log="$R/cases/$name.log"
    limit=$(sed -n 's/^# timeout: *\([0-9]*\).*/\1/p' "$file" 2>/dev/null | head -1)
    limit=${limit:-120}
    echo "=== $name (limit ${limit}s)"
    t0=$(date +%s)
    if [[ ! -f "$file" ]]; then
        echo "fail: no such case" >"$status"
        continue
    fi
    export CASE="$name" CASE_STATUS="$status" CASE_DIR="$R/cases/$name.d"
    mkdir -p "$CASE_DIR"
    setsid timeout -k 5 "$limit" bash -c '. "$VM/scripts/lib.sh"; . "$1"; case_end' _ "$file" >"$log" 2>&1 </dev/null &
    cpid=$!
    wait "$cpid"
    rc=$?
    # Whatever the case left running goes with it (its own process group).
    kill -KILL -- "-$cpid" 2>/dev/null
    if [[ ! -s "$status" ]]; then
        if ((rc == 124 || rc == 137)); then
            echo "fail: timed out after ${limit}s" >"$status"
        else
            echo "fail: case ended (status $rc) without a result" >"$status"
        fi
    fi
    echo "$name: $(head -1 "$status") ($(($(date +%s) - t0))s)" | tee -a "$R/summary.txt"
done

sync
touch "$R/guest.done"
