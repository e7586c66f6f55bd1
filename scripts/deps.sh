#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that are missing, and only those.
# Usage: deps.sh build   (what building and running needs)
#        deps.sh test    (that, plus everything the test suite needs)
#        deps.sh arm64   (the arm64 cross build of scripts/arm64.sh, on a host
#                         of another architecture: adds arm64 to dpkg first)
# A list whose first line reads "# architectures: amd64 ..." is only for
# machines of those architectures (dpkg --print-architecture).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
group="${1:-build}"
arch="$(dpkg --print-architecture)"

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
# Other programs may be running apt at the same time: wait for their lock.
apt=($sudo apt-get -o DPkg::Lock::Timeout=900)
export DEBIAN_FRONTEND=noninteractive

case "$group" in
  build) lists=("$here/packages/build.txt") ;;
  test)
    lists=("$here/packages/build.txt")
    for f in "$here"/packages/*.txt; do
      [[ "$f" == "$here/packages/build.txt" ]] || lists+=("$f")
    done
    ;;
  arm64)
    if [[ "$arch" == arm64 ]]; then
      echo "deps.sh arm64: this machine is arm64 itself; 'deps.sh build' or 'deps.sh test' is what it needs"
      exit 0
    fi
    lists=("$here/packages/arm64/cross.txt")
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      echo "Adding the arm64 architecture to dpkg (multiarch)"
      $sudo dpkg --add-architecture arm64
      "${apt[@]}" update -qq
    fi
    ;;
  *)
    echo "deps.sh: unknown group '$group' (build, test or arm64)" >&2
    exit 1
    ;;
esac

wanted=()
for f in "${lists[@]}"; do
  first="$(head -n1 "$f")"
  if [[ "$first" == "# architectures:"* && " ${first#\# architectures:} " != *" $arch "* ]]; then
    continue
  fi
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
"${apt[@]}" update -qq
# The target's packages come beside the host's (Multi-Arch: same) and bring
# the host's libraries to the same version; none of the host's may go.
extra=()
[[ "$group" == arm64 ]] && extra=(--no-remove)
"${apt[@]}" install -y -qq --no-install-recommends "${extra[@]}" "${missing[@]}"
