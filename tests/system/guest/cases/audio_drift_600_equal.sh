# timeout: 800
# Manual run, not registered in CTest: the drift case for 600 s with both
# clocks agreeing.
DRIFT_SECONDS=600 DRIFT_RUNS="equal:0"
. "$VM/scripts/cases/audio_drift.sh"
