# timeout: 1500
# Manual run, not registered in CTest: the drift case for 600 s at 1000 and
# 100 ppm slow.
DRIFT_SECONDS=600 DRIFT_RUNS="slow1000:-1000 slow100:-100"
. "$VM/scripts/cases/audio_drift.sh"
