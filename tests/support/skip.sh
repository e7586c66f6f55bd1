# Sourced by the test scripts. korvane_skip REASON ends a test that this
# machine cannot run: skipped (exit 77) on a developer's machine; under
# CI=true, where scripts/deps.sh has installed everything and the run is
# root, a failure with the reason, so that CI cannot pass without the test.
korvane_skip() {
  if [[ "${CI:-}" == true ]]; then
    echo "FAIL: cannot run here, and CI=true means it must: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
