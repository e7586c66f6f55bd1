#!/usr/bin/env bash
# Runs lintian, Debian's package checker, on the package of an already built
# tree. Any error or warning fails; informational tags are shown only.
# Exit status 77 (skipped) where lintian is not installed; a failure under CI=true.
# Usage: lintian.sh BUILD_DIR
set -uo pipefail
build="$1"
source "$(dirname "${BASH_SOURCE[0]}")/build-deb.sh"

source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"
command -v lintian >/dev/null || korvane_skip "lintian is not installed (scripts/deps.sh test installs it)"
if ! command -v cpack >/dev/null; then
  echo "FAIL: cpack is not installed"
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
build_deb "$build" "$tmp" || exit 1

lintian --version
# --fail-on makes the exit status say it; the tags are read as well, so that a
# lintian that ends with 0 for another reason cannot hide one.
HOME="$tmp" lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 \
  "$deb" >"$tmp/tags" 2>"$tmp/err"
status=$?
cat "$tmp/tags"
grep -v '^running with root privileges is not recommended!$' "$tmp/err"
if [[ $status -ne 0 ]] || grep -qE '^[EW]: ' "$tmp/tags"; then
  echo "FAIL: lintian reports errors or warnings (exit status $status)"
  exit 1
fi
echo "lintian: no errors, no warnings"
