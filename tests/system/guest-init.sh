#!/bin/busybox sh
# PID 1 of the test VM: mounts the host's root file system (read-only), the
# build tree and the results share over 9p, gives the guest its own writable
# /tmp, /run and device nodes, and runs the case runner in a chroot. Powers
# off whatever happens, so qemu always ends.
/bin/busybox --install -s /bin
export PATH=/bin

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "KORVANE-VM: init" >/dev/console

fail() {
    echo "KORVANE-VM: $*" >/dev/console
    poweroff -f
}

for m in $(cat /mods/order); do
    insmod "/mods/$m" || fail "insmod $m failed"
done

. /guest/config.sh

r=/newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 root "$r" || fail "mounting the root share failed"
for d in tmp run var/tmp var/lib/xkb root; do
    [ -d "$r/$d" ] && mount -t tmpfs -o mode=1777 tmpfs "$r/$d"
done
mount --move /proc "$r/proc"
mount --move /sys "$r/sys"
mount --move /dev "$r/dev"
mkdir -p "$r/dev/pts" "$r/dev/shm"
ln -sf /proc/self/fd "$r/dev/fd"
ln -sf /proc/self/fd/0 "$r/dev/stdin"
ln -sf /proc/self/fd/1 "$r/dev/stdout"
ln -sf /proc/self/fd/2 "$r/dev/stderr"
mount -t devpts devpts "$r/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"

# The build tree at its own path, also when that path lies below a tmpfs above.
mkdir -p "$r$BUILD"
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 build "$r$BUILD" || fail "mounting the build share failed"

mkdir -p "$r/tmp/results"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results "$r/tmp/results" || fail "mounting the results share failed"
cp -r /guest "$r/tmp/vm"

echo "KORVANE-VM: running cases" >"$r/dev/console"
chroot "$r" /bin/bash /tmp/vm/scripts/run-cases.sh >"$r/tmp/results/guest.log" 2>&1
echo "KORVANE-VM: cases done ($?)" >"$r/dev/console"
kill -KILL -1 2>/dev/null
sleep 0.5
sync
umount "$r/tmp/results"
poweroff -f
