#!/usr/bin/env bash
# Boots one throw-away VM with Debian's kernel (vivid and snd-aloop as real
# drivers), runs every system case inside it and leaves one result per case in
# the results directory, where result.sh picks them up for CTest.
#
# The guest mounts this machine's root file system read-only over 9p, so it
# runs the very binaries of this build tree and the host's Qt, Xvfb, xdotool,
# v4l2-ctl and alsa-utils without an image of its own.
#
# Exit status: 0 when the VM ran (whatever the cases said), 77 when this
# machine cannot boot a VM (the reason is printed and kept in vm.skip); under
# CI=true that is a failure (1), since CI is meant to run the system cases.
#
# Usage: vm.sh --build DIR --results DIR --cases "a b c" [--timeout SEC]
# Without --timeout the VM gets the sum of the cases' own limits plus boot time.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="" results="" cases="" total_timeout=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --results) results="$2"; shift 2 ;;
    --cases) cases="$2"; shift 2 ;;
    --timeout) total_timeout="$2"; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
[[ -n "$build" && -n "$results" && -n "$cases" ]] || { echo "usage: vm.sh --build DIR --results DIR --cases LIST" >&2; exit 2; }
build="$(cd "$build" && pwd)"

if [[ -z "$total_timeout" ]]; then
    total_timeout=120
    for c in $cases; do
        limit=$(sed -n 's/^# timeout: *\([0-9]*\).*/\1/p' "$here/guest/cases/$c.sh" 2>/dev/null | head -1)
        total_timeout=$((total_timeout + ${limit:-120} + 15))
    done
fi

cache="${KORVANE_VM_CACHE:-/var/cache/korvane-vm}"
boot_timeout="${KORVANE_VM_BOOT_TIMEOUT:-180}"

rm -rf "$results"
mkdir -p "$results/cases" "$results/shots"

source "$here/../support/skip.sh"
skip() {
    echo "$*" >"$results/vm.skip"
    korvane_skip "$*"
}

[[ -n "${KORVANE_SKIP_VM:-}" ]] && skip "KORVANE_SKIP_VM is set"
for tool in qemu-system-x86_64 cpio depmod modprobe timeout flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
busybox=/bin/busybox
# The list in full first: grep -q stops reading at the first match, and
# busybox, which writes one name at a time, would then die of SIGPIPE and
# fail the pipe.
applets="$([[ -x "$busybox" ]] && "$busybox" --list 2>/dev/null)"
grep -qx switch_root <<<"$applets" || skip "busybox-static is not installed"
if ldd "$busybox" >/dev/null 2>&1; then
    skip "$busybox is dynamically linked (busybox-static is needed for the initramfs)"
fi

# --- Kernel package, fetched and unpacked once, shared by every build tree ---
mkdir -p "$cache" || skip "cannot create the kernel cache $cache"
exec 9>"$cache/.lock"
flock -w 600 9 || skip "kernel cache $cache stays locked"
kroot="$cache/root"
if [[ ! -f "$cache/ready" ]]; then
    echo "Fetching Debian's kernel package into $cache"
    rm -rf "$cache/dl" "$kroot"
    mkdir -p "$cache/dl"
    (
        cd "$cache/dl" || exit 1
        # A machine whose package lists are stale or missing gets them once.
        apt-get -q -o APT::Sandbox::User=root download linux-image-amd64 ||
            { apt-get -q update && apt-get -q -o APT::Sandbox::User=root download linux-image-amd64; } || exit 1
        dep="$(dpkg-deb -f linux-image-amd64_*.deb Depends | grep -o 'linux-image-[0-9][^ ,(]*' | head -1)"
        [[ -n "$dep" ]] || exit 1
        apt-get -q -o APT::Sandbox::User=root download "$dep" || exit 1
        mkdir -p "$kroot"
        dpkg-deb -x "$(ls "$dep"_*.deb | head -1)" "$kroot" || exit 1
    ) >"$results/kernel-fetch.log" 2>&1 || skip "the kernel package could not be fetched (see $results/kernel-fetch.log)"
    kver="$(ls "$kroot/lib/modules" | head -1)"
    depmod -b "$kroot" "$kver" || skip "depmod failed for $kver"
    rm -f "$cache"/dl/*.deb
    echo "$kver" >"$cache/ready"
fi
kver="$(cat "$cache/ready")"
vmlinuz="$kroot/boot/vmlinuz-$kver"
[[ -f "$vmlinuz" && -d "$kroot/lib/modules/$kver" ]] || skip "kernel cache $cache is incomplete (remove $cache/ready to refetch)"
# The USB cases need dummy_hcd with isochronous transfers, built once per
# kernel into the same cache; without it only those cases fail, with the reason.
usb_hcd="" usb_hcd_missing=""
if [[ " $cases " == *" usb_"* ]]; then
    usb_hcd="$(bash "$here/usb/build-dummy-hcd.sh" "$kroot" "$kver" "$cache" 2>"$results/dummy-hcd.log")" ||
        usb_hcd_missing="dummy_hcd could not be built: $(tail -n 3 "$results/dummy-hcd.log" | tr '\n' ' ')"
fi
flock -u 9

# --- Initramfs: busybox, the 9p modules, a small module tree for the test drivers,
# the guest scripts and this run's configuration ---
stage="$results/initramfs"
rm -rf "$stage"
mkdir -p "$stage"/{bin,dev,proc,sys,newroot,mods,guest}
cp "$busybox" "$stage/bin/busybox"
cp "$here/guest-init.sh" "$stage/init"
chmod +x "$stage/init"
cp -r "$here/guest" "$stage/guest/scripts"

# Modules needed before the root file system is there, in load order.
boot_mods=()
for m in virtio_pci 9pnet_virtio 9p; do
    while read -r _ path _; do
        [[ -n "$path" ]] && boot_mods+=("$path")
    done < <(modprobe -d "$kroot" -S "$kver" --show-depends "$m" | grep '^insmod')
done
: >"$stage/mods/order"
for path in "${boot_mods[@]}"; do
    name="$(basename "$path")"
    grep -qx "$name" "$stage/mods/order" && continue
    cp "$path" "$stage/mods/$name"
    echo "$name" >>"$stage/mods/order"
done

# The test drivers with their dependencies, as a tree modprobe can use in the guest,
# so module options can change from case to case.
ktree="$stage/guest/kmod"
mkdir -p "$ktree/lib/modules/$kver"
# The USB gadget side (libcomposite, f_uvc, f_uac2) and the host's drivers for
# what it becomes (uvcvideo, snd-usb-audio); dummy_hcd joins them below.
for m in vivid snd-aloop libcomposite usb_f_uvc usb_f_uac2 uvcvideo snd-usb-audio; do
    modprobe -d "$kroot" -S "$kver" --show-depends "$m" | grep '^insmod' | while read -r _ path _; do
        rel="${path#"$kroot"/}"
        mkdir -p "$ktree/$(dirname "$rel")"
        cp "$path" "$ktree/$rel"
    done
done
cp "$kroot/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$ktree/lib/modules/$kver/" 2>/dev/null
if [[ -n "$usb_hcd" ]]; then
    mkdir -p "$ktree/lib/modules/$kver/updates"
    cp "$usb_hcd" "$ktree/lib/modules/$kver/updates/dummy_hcd.ko"
fi
depmod -b "$ktree" "$kver" || skip "depmod failed for the guest's module tree"

cat >"$stage/guest/config.sh" <<EOF
KVER='$kver'
BUILD='$build'
CASES='$cases'
USB_HCD_MISSING='${usb_hcd_missing//\'/}'
EOF

initrd="$results/initrd.img"
(cd "$stage" && find . | cpio -o -H newc --quiet) | gzip -1 >"$initrd" || skip "could not pack the initramfs"

# --- Boot ---
cpus="${KORVANE_VM_CPUS:-2}"
console="$results/console.log"
: >"$console"
echo "Booting $kver (TCG, $cpus vCPUs), cases: $cases"
start=$(date +%s)
# The guest's sound and frame timing suffers when the host is busy with other
# tests; as root, the VM gets a head start in the scheduler.
prio=()
[[ $(id -u) -eq 0 ]] && prio=(nice -n -10)
timeout -k 10 "$total_timeout" "${prio[@]}" qemu-system-x86_64 \
    -accel tcg,thread=multi -M pc -cpu max -smp "$cpus" -m 3072 \
    -nodefaults -display none -no-reboot -monitor none \
    -serial "file:$console" \
    -kernel "$vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 loglevel=4 nokaslr mitigations=off" \
    -virtfs "local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$build,mount_tag=build,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$results,mount_tag=results,security_model=none,multidevs=remap" \
    </dev/null >"$results/qemu.log" 2>&1 &
qpid=$!
# timeout runs qemu in a process group of its own: a stopped or timed-out run
# (CTest's TIMEOUT) must take the VM with it.
trap 'kill "$qpid" 2>/dev/null' EXIT
trap 'exit 143' TERM INT HUP

# A guest that never reaches our init means this machine cannot boot a VM:
# that is a skip, not a failure of the program.
booted=0
while kill -0 "$qpid" 2>/dev/null; do
    if grep -q 'KORVANE-VM: init' "$console"; then booted=1; break; fi
    if (($(date +%s) - start > boot_timeout)); then break; fi
    sleep 1
done
if ((!booted)); then
    kill "$qpid" 2>/dev/null
    wait "$qpid" 2>/dev/null
    reason="the VM did not reach its init within ${boot_timeout}s"
    grep -q . "$results/qemu.log" && reason="$reason; qemu: $(tail -c 300 "$results/qemu.log" | tr '\n' ' ')"
    skip "$reason (console: $console)"
fi
wait "$qpid"
rc=$?
elapsed=$(($(date +%s) - start))
echo "VM ended after ${elapsed}s (qemu status $rc)"
if [[ ! -f "$results/guest.done" ]]; then
    echo "The guest did not finish: cases without a result will fail. Console tail:"
    tail -n 30 "$console"
fi
[[ -f "$results/summary.txt" ]] && cat "$results/summary.txt"
rm -rf "$stage" "$initrd"
exit 0
