# timeout: 240
# The sound through every ALSA name the loopback card offers for its capture
# device 0: hw:, plughw:, dsnoop:, sysdefault: and front:, each resolved by
# ALSA's own card configuration (plug, softvol, dsnoop over the hardware
# device). The probe plays into hw:Loopback,1,0, which feeds capture device
# 0; the program plays to "default" (hw:Loopback,0,1 by ~/.asoundrc), which
# the probe records at hw:Loopback,1,1. Both cables run from one clock at one
# rate, so every name must pass the tone unchanged (sound-names.sh).
#
# NAMES_SECONDS, when set, is the length of the tone per name (15 s by
# default; audio_names_60.sh runs 60 s, not in CTest).
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
v4l2-ctl -d /dev/video0 -c percentage_of_dropped_buffers=100
. "$VM/scripts/sound-names.sh"
NAMES_FIGURES="$R/audio-names-figures.txt"
: >"$NAMES_FIGURES"
seconds="${NAMES_SECONDS:-15}"

mapfile -t names < <(card_capture_names Loopback 0)
note "capture names of the card: ${names[*]}"
for kind in hw plughw dsnoop sysdefault front; do
    check "the card offers a $kind: name" bash -c "printf '%s\n' \"\$@\" | grep -q '^$kind:'" _ "${names[@]}"
done
for name in "${names[@]}"; do
    sound_name_check "${name%%:*}" "$name" hw:Loopback,1,0 hw:Loopback,1,1 "$seconds"
done
