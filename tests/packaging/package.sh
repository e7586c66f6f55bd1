#!/usr/bin/env bash
# Builds the Debian package from an already built tree, unpacks it into a
# scratch root and checks what a user would get from installing it: the
# dependencies, the files and their cross-references, and that the installed
# program starts.
# Usage: package.sh BUILD_DIR VERSION LICENSE [EMULATOR]
# EMULATOR runs the target's programs in a cross build (qemu-aarch64-static);
# the package is then checked for the target's architecture.
#
# The package is built below one private temporary directory (build-deb.sh).
set -uo pipefail
build="$1"
version="$2"
license="$3" # the source tree's LICENSE
emulator="${4:-}"
# What the tree was configured with: the Maintainer field and the web
# addresses (empty: none may appear).
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
maintainer="$(cached KORVANE_DEB_MAINTAINER)"
homepage="$(cached KORVANE_HOMEPAGE_URL)"
screenshot="$(cached KORVANE_SCREENSHOT_URL)"
source "$(dirname "${BASH_SOURCE[0]}")/build-deb.sh"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-checkbuilddeps readelf ldd qtpaths6 \
            desktop-file-validate appstreamcli man xmllint dpkg-parsechangelog gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/deps.sh test installs it)"
    exit 1
  fi
done

# --- Build the package ------------------------------------------------------
build_deb "$build" "$tmp" || exit 1
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == korvane ]] || fail "package name is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "package version '$(field Version)' is not the project's version '$version'"
# A cross build's package is for the target: CPack's configuration names it.
arch="$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[[ -n "$arch" ]] || arch="$(dpkg --print-architecture)"
[[ "$(field Architecture)" == "$arch" ]] || fail "architecture '$(field Architecture)' is not '$arch'"

depends="$(field Depends)"
# Package names in Depends, without versions and alternatives' separators.
dep_names=" $(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g' | tr '\n' ' ') "
has_dep() { [[ "$dep_names" == *" $1 "* ]]; }

# The package must install on this system as it is.
if ! (cd "$tmp" && dpkg-checkbuilddeps -a "$arch" -d "$depends" /dev/null); then
  fail "Depends cannot be satisfied here: $depends"
fi

# Native on Wayland: the package that ships the toolkit's Wayland platform
# plug-in here, as dpkg knows it, is recommended.
wayland_pkg="$(dpkg -S 'qt6/plugins/platforms/libqwayland-generic.so' 2>/dev/null | head -1 | cut -d: -f1)"
if [[ -z "$wayland_pkg" ]]; then
  fail "no installed package ships the toolkit's Wayland plug-in (scripts/packages/build.txt lists it)"
elif [[ " $(field Recommends | tr ',' ' ') " != *" $wayland_pkg "* ]]; then
  fail "Recommends '$(field Recommends)' lacks $wayland_pkg, which ships the Wayland plug-in"
fi

# --- Unpack into a scratch root ----------------------------------------------
root="$tmp/root"
mkdir -p "$root"
dpkg-deb --extract "$deb" "$root" || { echo "FAIL: dpkg-deb --extract"; exit 1; }
bin="$root/usr/bin/korvane"
[[ -x "$bin" ]] || { echo "FAIL: the package has no executable usr/bin/korvane"; exit 1; }

# Only the program and its desktop integration belong in the package: no
# test programs, libraries, headers or files outside /usr.
while IFS= read -r f; do
  case "$f" in
  ./usr/bin/korvane | ./usr/share/applications/* | ./usr/share/icons/hicolor/* | \
  ./usr/share/metainfo/* | ./usr/share/man/* | ./usr/share/doc/korvane/*) ;;
  *) fail "unexpected file in the package: ${f#.}" ;;
  esac
done < <(cd "$root" && find . -type f -o -type l)

# Ownership inside the archive: everything root's, nothing setuid.
if dpkg-deb --contents "$deb" | awk '$2 != "root/root" || $1 ~ /s/' | grep .; then
  fail "files above are not plainly owned by root"
fi

# --- Library dependencies ------------------------------------------------------
# Every library the program links directly must come from a package in Depends
# (what the shared-library scan is there for).
owner_of() {
  local path="$1" owner candidate
  for candidate in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
    owner="$(dpkg-query --search "$candidate" 2>/dev/null | head -n1 | cut -d: -f1)"
    if [[ -n "$owner" ]]; then
      echo "$owner"
      return 0
    fi
  done
  return 1
}
# ldd runs the program's own loader, which for another architecture only the
# emulator can.
list_libraries() {
  if [[ -z "$emulator" ]]; then
    ldd "$1"
    return
  fi
  local loader
  loader="$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')"
  $emulator "$loader" --list "$1"
}
declare -A lib_path=()
while read -r soname _ path _; do
  [[ "$path" == /* ]] && lib_path["$soname"]="$path"
done < <(list_libraries "$bin")
while read -r soname; do
  path="${lib_path[$soname]:-}"
  if [[ -z "$path" ]]; then
    fail "$soname, needed by the program, does not resolve"
    continue
  fi
  if ! pkg="$(owner_of "$path")"; then
    fail "no package owns $path ($soname)"
    continue
  fi
  has_dep "$pkg" || fail "$soname comes from $pkg, which is not in Depends: $depends"
done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# Motion-JPEG is decoded by libjpeg, linked directly, so the scan above puts
# its package in Depends; no image-format plug-in is needed at run time.
if ! readelf -d "$bin" | grep -q 'NEEDED.*\[libjpeg\.so'; then
  fail "the program does not link libjpeg, which decodes Motion-JPEG"
fi

# A run path would make the installed program look for libraries in
# directories it does not own (or in the build tree).
if readelf -d "$bin" | grep -E '\((RPATH|RUNPATH)\)'; then
  fail "the installed program carries a library search path"
fi

# --- Desktop integration as installed -------------------------------------------
desktop="$root/usr/share/applications/korvane.desktop"
if [[ ! -f "$desktop" ]]; then
  fail "no usr/share/applications/korvane.desktop"
else
  out="$(desktop-file-validate "$desktop" 2>&1)" && [[ -z "$out" ]] ||
    fail "installed desktop entry does not validate: $out"
  exec_cmd="$(sed -n 's/^Exec=//p' "$desktop")"
  [[ "$exec_cmd" == korvane ]] || fail "Exec is '$exec_cmd', expected the bare program name"
  [[ -x "$root/usr/bin/${exec_cmd%% *}" ]] || fail "Exec '$exec_cmd' names no program in usr/bin"
  icon="$(sed -n 's/^Icon=//p' "$desktop")"
  [[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] ||
    fail "Icon '$icon' is not in the hicolor theme as scalable SVG"
fi
# validate-tree checks the metainfo together with the desktop entry and icon
# it refers to.
appstreamcli validate-tree --no-net --strict "$root" || fail "appstreamcli validate-tree"
shopt -s nullglob
pages=("$root"/usr/share/man/man1/korvane.1*)
shopt -u nullglob
if [[ ${#pages[@]} -ne 1 ]]; then
  fail "expected one korvane(1) page, found ${#pages[@]}"
else
  err="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "${pages[0]}" 2>&1 >/dev/null)"
  [[ -z "$err" ]] || fail "installed manual page: $err"
fi

# --- Licence, history, maintainer and web addresses ------------------------------
[[ "$(field Maintainer)" == "$maintainer" ]] ||
  fail "Maintainer is '$(field Maintainer)', configured was '$maintainer'"
[[ "$(field Homepage)" == "$homepage" ]] ||
  fail "Homepage is '$(field Homepage)', configured was '$homepage'"

# Debian's machine-readable copyright file, carrying LICENSE word for word:
# the holder from its copyright line, its terms as the licence text, folded
# as that format folds (a leading blank, empty lines as " .").
doc="$root/usr/share/doc/korvane"
copyright="$doc/copyright"
if [[ ! -f "$copyright" ]]; then
  fail "no usr/share/doc/korvane/copyright"
else
  [[ "$(head -n1 "$copyright")" == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
    fail "copyright does not declare the machine-readable format: $(head -n1 "$copyright")"
  holder="$(sed -n 's/^Copyright (c) //p' "$license")"
  [[ -n "$holder" ]] || fail "LICENSE has no 'Copyright (c)' line"
  grep -qxF "Copyright: $holder" "$copyright" || fail "copyright does not name '$holder'"
  grep -qx "License: Expat" "$copyright" || fail "copyright does not state the licence as Expat (MIT)"
  sed -n '/^Permission /,$p' "$license" >"$tmp/terms.expected"
  sed -n '/^License: Expat$/,/^[^ ]/{/^ /p}' "$copyright" | sed 's/^ //; s/^\.$//' >"$tmp/terms.shipped"
  [[ -s "$tmp/terms.expected" ]] || fail "LICENSE holds no licence terms"
  diff -u "$tmp/terms.expected" "$tmp/terms.shipped" || fail "the licence text in copyright is not LICENSE's"
fi

# A native package's history: changelog.gz, in Debian's format, gzip without
# a time stamp, its newest entry this version.
changelog="$doc/changelog.gz"
if [[ ! -f "$changelog" ]]; then
  fail "no usr/share/doc/korvane/changelog.gz"
elif ! gzip -t "$changelog"; then
  fail "changelog.gz is not gzip"
else
  [[ "$(od -An -tu4 -j4 -N4 "$changelog" | tr -d ' ')" == 0 ]] || fail "changelog.gz carries a time stamp"
  gzip -dc "$changelog" >"$tmp/changelog"
  top="$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1)" || fail "changelog does not parse: $top"
  [[ "$top" == "$version" ]] || fail "newest changelog entry is '$top', the package is '$version'"
fi

metainfo="$root/usr/share/metainfo/org.korvane.Korvane.metainfo.xml"
if [[ -f "$metainfo" ]]; then
  xpath() { xmllint --xpath "$1" "$metainfo" 2>/dev/null; }
  [[ "$(xpath 'string(/component/project_license)')" == MIT ]] || fail "metainfo's project_license is not MIT"
  [[ "$(xpath 'string(/component/releases/release[1]/@version)')" == "$version" ]] ||
    fail "metainfo's newest release is not $version"
  [[ "$(xpath 'string(/component/url[@type="homepage"])')" == "$homepage" ]] ||
    fail "metainfo's home page is '$(xpath 'string(/component/url[@type="homepage"])')', configured was '$homepage'"
  [[ "$(xpath 'string(//screenshot/image)')" == "$screenshot" ]] ||
    fail "metainfo's screenshot is '$(xpath 'string(//screenshot/image)')', configured was '$screenshot'"
  [[ "$(xpath 'count(//url)')" == "$([[ -n "$homepage" ]] && echo 1 || echo 0)" ]] ||
    fail "metainfo names web addresses that were not configured"
else
  fail "no usr/share/metainfo/org.korvane.Korvane.metainfo.xml"
fi
# Made-up addresses have no place in anything shipped, compressed or not.
while IFS= read -r -d '' f; do
  if [[ "$f" == *.gz ]]; then gzip -dc "$f"; else cat "$f"; fi |
    grep -qaE '[a-z0-9]\.example(/|[^a-z0-9]|$)' && fail "${f#"$root"} carries a placeholder address (.example)"
done < <(find "$root/usr/share" -type f -print0)

# --- Start the installed program --------------------------------------------
# It blocks in the start dialog, so running for a while without dying is
# success; an early exit 0 is accepted as well, for a program that has nothing
# to show yet. A private home and configuration directory keep the run from
# reading or writing anyone's settings.
mkdir -p "$tmp/home" "$tmp/config" "$tmp/runtime"
chmod 700 "$tmp/runtime"
env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH \
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/runtime" \
  QT_QPA_PLATFORM=offscreen \
  $emulator "$bin" >"$tmp/run.log" 2>&1 </dev/null &
pid=$!
status=""
for _ in $(seq 1 25); do
  sleep 0.1
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    pid=""
    break
  fi
done
if [[ -n "$pid" ]]; then
  # Still up after the grace period: the dialog is waiting for the user.
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
  echo "installed program was running after 2.5 s; stopped it"
elif [[ "$status" -eq 0 ]]; then
  echo "installed program exited at once with status 0"
else
  cat "$tmp/run.log"
  fail "installed program ended with status $status"
fi

if [[ $failures -ne 0 ]]; then
  echo "packaging: $failures check(s) failed"
  exit 1
fi
echo "packaging: all checks passed"
