#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that are missing, and only those.
# Usage: deps.sh build   (what building and running needs)
#        deps.sh test    (that, plus everything the test suite needs)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
group="${1:-build}"

lists=("$here/packages/build.txt")
if [[ "$group" == test ]]; then
  for f in "$here"/packages/*.txt; do
    [[ "$f" == "$here/packages/build.txt" ]] || lists+=("$f")
  done
fi

wanted=()
for f in "${lists[@]}"; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    wanted+=("$pkg")
  done <"$f"
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
