#!/usr/bin/env bash
# Builds dummy_hcd for the VM's kernel from Debian's source of that very kernel
# version, with dummy_hcd-iso.patch: Debian's module offers no isochronous
# endpoints and fails every isochronous transfer, which f_uvc and f_uac2 use
# for all their streaming. Built out of tree against the matching headers and
# kept in the cache, keyed by kernel version, package version and the patch,
# so only the first run pays for it.
#
# Usage: build-dummy-hcd.sh KROOT KVER CACHE
#   KROOT  the unpacked kernel package (vm.sh's cache), KVER its release
# Prints the path of the module; exit status 1 (with the reason on stderr)
# when it cannot be built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kroot="$1" kver="$2" cache="$3"
patch="$here/dummy_hcd-iso.patch"

# The package version (6.1.197-1) from the kernel image's own version text.
vmlinuz="$kroot/boot/vmlinuz-$kver"
off=$(od -An -tu2 -j $((0x20e)) -N2 "$vmlinuz" | tr -d ' ')
banner=$(dd if="$vmlinuz" bs=1 skip=$((off + 0x200)) count=256 status=none | tr '\0' '\n' | head -1)
pkgver=$(sed -n 's/.* Debian \([0-9][^ ]*\) .*/\1/p' <<<"$banner")
[[ -n "$pkgver" ]] || { echo "no Debian package version in the kernel image's banner: $banner" >&2; exit 1; }

key="$kver-$pkgver-$(sha256sum "$patch" | cut -c1-16)"
out="$cache/dummy_hcd/$key/dummy_hcd.ko"
if [[ -f "$out" ]]; then
    echo "$out"
    exit 0
fi

work="$(mktemp -d "$cache/dummy_hcd-build.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
series="${kver%%.*}.$(cut -d. -f2 <<<"$kver")" # 6.1
apt_get() { apt-get -q -o DPkg::Lock::Timeout=900 -o APT::Sandbox::User=root "$@"; }
fetch() { apt_get download "$@" >>fetch.log 2>&1; }
wanted=("linux-source-$series=$pkgver" "linux-headers-$kver=$pkgver" "linux-kbuild-$series=$pkgver")
if ! fetch "${wanted[@]}"; then
    # Stale or missing package lists: fetch them once.
    apt_get update >>fetch.log 2>&1 || true
    fetch "${wanted[@]}" || { cat fetch.log >&2; echo "the kernel $pkgver sources or headers could not be fetched" >&2; exit 1; }
fi
common=$(dpkg-deb -f linux-headers-"$kver"_*.deb Depends | grep -o 'linux-headers-[^ ,(]*-common' | head -1)
[[ -n "$common" ]] || { echo "no -common headers named by linux-headers-$kver" >&2; exit 1; }
fetch "$common=$pkgver" || { cat fetch.log >&2; exit 1; }

mkdir -p root
for deb in linux-headers-*.deb linux-kbuild-*.deb; do dpkg-deb -x "$deb" root; done
hdr="$work/root/usr/src/linux-headers-$kver"
# The headers' Makefile names the common part by its installed path.
sed -i "s|^include /usr/src/|include $work/root/usr/src/|" "$hdr/Makefile"

src="linux-source-$series/drivers/usb/gadget/udc/dummy_hcd.c"
dpkg-deb --fsys-tarfile linux-source-"$series"_*.deb | tar -xO "./usr/src/linux-source-$series.tar.xz" |
    xz -dc | tar -x "$src"
mkdir -p mod/drivers/usb/gadget/udc
cp "$src" mod/drivers/usb/gadget/udc/dummy_hcd.c
patch -d mod -p1 --no-backup-if-mismatch <"$patch" >patch.log || { cat patch.log >&2; exit 1; }
cp mod/drivers/usb/gadget/udc/dummy_hcd.c mod/dummy_hcd.c
echo 'obj-m := dummy_hcd.o' >mod/Kbuild
make -s -C "$hdr" M="$work/mod" modules >build.log 2>&1 || { cat build.log >&2; echo "building dummy_hcd failed" >&2; exit 1; }
strip --strip-debug mod/dummy_hcd.ko
magic=$(modinfo -F vermagic mod/dummy_hcd.ko)
[[ "$magic" == "$kver "* ]] || { echo "dummy_hcd was built for '$magic', not $kver" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
mv mod/dummy_hcd.ko "$out.tmp"
mv "$out.tmp" "$out"
echo "$out"
