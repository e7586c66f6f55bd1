#!/usr/bin/env bash
# One system case as a CTest test: reads the result that the VM run (vm.sh,
# the fixture) left for it. Exit 0 pass, 1 fail, 77 skip (with the reason).
set -u
source "$(dirname "${BASH_SOURCE[0]}")/../support/skip.sh"
results="$1" case="$2"
if [[ -f "$results/vm.skip" ]]; then
    korvane_skip "no VM: $(cat "$results/vm.skip")"
fi
status="$results/cases/$case.status"
log="$results/cases/$case.log"
[[ -f "$log" ]] && cat "$log"
echo "---"
if [[ ! -s "$status" ]]; then
    echo "FAIL: no result for $case (guest log: $results/guest.log, console: $results/console.log)"
    [[ -f "$results/console.log" ]] && tail -n 20 "$results/console.log"
    exit 1
fi
line="$(head -1 "$status")"
echo "$case: $line"
for f in "$results/shots/$case"-*.png; do
    [[ -f "$f" ]] && echo "screenshot: $f"
done
case "$line" in
pass*) exit 0 ;;
skip*) korvane_skip "${line#skip: }" ;;
*) exit 1 ;;
esac
