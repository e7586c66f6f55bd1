#!/usr/bin/env bash
# Builds the Debian package from an already built tree, unpacks it into a
# scratch root and checks what a user would get from installing it: the
# dependencies, the files and their cross-references, and that the installed
# program starts.
# Usage: package.sh BUILD_DIR VERSION
#
# Everything happens below one private temporary directory: CPack's staging
# area and output go there (-B), never into the build tree, so the check can
# run beside other tests. CPack only installs what the build produced; it
# builds nothing, which is why the program must have been built first.
set -uo pipefail
build="$1"
version="$2"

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
            desktop-file-validate appstreamcli man; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/deps.sh test installs it)"
    exit 1
  fi
done
if [[ ! -x "$build/src/korvane" ]]; then
  echo "FAIL: $build/src/korvane is missing: build the project before running this test"
  exit 1
fi

# --- Build the package ------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
shopt -s nullglob
debs=("$tmp/out"/*.deb)
shopt -u nullglob
if [[ ${#debs[@]} -ne 1 ]]; then
  cat "$tmp/cpack.log"
  echo "FAIL: expected exactly one .deb, found ${#debs[@]}"
  exit 1
fi
deb="${debs[0]}"
echo "built $(basename "$deb")"
dpkg-deb --info "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == korvane ]] || fail "package name is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "package version '$(field Version)' is not the project's version '$version'"
arch="$(dpkg --print-architecture)"
[[ "$(field Architecture)" == "$arch" ]] || fail "architecture '$(field Architecture)' is not '$arch'"

depends="$(field Depends)"
# Package names in Depends, without versions and alternatives' separators.
dep_names=" $(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g' | tr '\n' ' ') "
has_dep() { [[ "$dep_names" == *" $1 "* ]]; }

# The package must install on this system as it is.
if ! (cd "$tmp" && dpkg-checkbuilddeps -d "$depends" /dev/null); then
  fail "Depends cannot be satisfied here: $depends"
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
declare -A lib_path=()
while read -r soname _ path _; do
  [[ "$path" == /* ]] && lib_path["$soname"]="$path"
done < <(ldd "$bin")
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

# Nothing links the JPEG image-format plug-in, yet Motion-JPEG frames cannot be
# decoded without it, so its package must be declared by hand.
plugin="$(qtpaths6 --query QT_INSTALL_PLUGINS)/imageformats/libqjpeg.so"
if [[ ! -f "$plugin" ]]; then
  fail "Qt's JPEG plug-in is not at $plugin"
elif ! jpeg_pkg="$(owner_of "$plugin")"; then
  fail "no package owns $plugin"
elif ! has_dep "$jpeg_pkg"; then
  fail "the JPEG plug-in's package $jpeg_pkg is not in Depends: $depends"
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
  "$bin" >"$tmp/run.log" 2>&1 </dev/null &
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
