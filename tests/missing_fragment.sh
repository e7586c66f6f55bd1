#!/usr/bin/env bash
# The build's fragments are required: a copy of the tree configures, and the
# same copy without any one of the test fragments (tests/*.cmake, the
# CMakeLists.txt of tests/*/), of the source folders' lists (src/*/) or of
# the files in cmake/ fails to configure and names the missing file.
# Usage: missing_fragment.sh SOURCE_DIR CMAKE GENERATOR C_COMPILER CXX_COMPILER
set -uo pipefail
src="$1" cmake="$2" generator="$3" cc="$4" cxx="$5"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

tree="$scratch/tree"
mkdir "$tree"
# Everything but build directories and version control.
find "$src" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name '.git' -exec cp -a {} "$tree/" \;

configure() { # log
  rm -rf "$scratch/build"
  "$cmake" -S "$tree" -B "$scratch/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=OFF >"$1" 2>&1
}

if ! configure "$scratch/intact.log"; then
  echo "FAIL: the intact copy does not configure:"
  tail -30 "$scratch/intact.log"
  exit 1
fi

status=0
checked=0
cd "$tree" || exit 1
for fragment in tests/*.cmake tests/*/CMakeLists.txt src/*/CMakeLists.txt cmake/*.cmake; do
  mv "$fragment" "$fragment.gone"
  if configure "$scratch/log"; then
    echo "FAIL: configures without $fragment"
    status=1
  elif ! grep -qF "$(basename "$fragment")" "$scratch/log" || ! grep -qF "$(dirname "$fragment")" "$scratch/log"; then
    echo "FAIL: the configure error does not name $fragment:"
    tail -20 "$scratch/log"
    status=1
  else
    echo "ok: without $fragment the configure step fails"
  fi
  mv "$fragment.gone" "$fragment"
  checked=$((checked + 1))
done
# A handful at least, or the globs above no longer match the layout.
if ((checked < 8)); then
  echo "FAIL: only $checked fragments found"
  status=1
fi
exit $status
