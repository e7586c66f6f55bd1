# timeout: 600
# Manual run, not registered in CTest: every name of the loopback card for
# 60 s.
NAMES_SECONDS=60
. "$VM/scripts/cases/audio_names.sh"
