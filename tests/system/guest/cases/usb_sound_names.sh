# timeout: 240
# Every ALSA name the grabber's USB card offers (hw:, plughw:, sysdefault:,
# front:, dsnoop:) carries its sound clean: first the name alone (the probe
# records it directly), then through the program, which captures from it
# while it shows the grabber's picture (sound-names.sh). The probe plays into
# the gadget's own card, which the grabber sends to the host; the program
# plays to "default", which the probe records at hw:Loopback,1,1.
# USB_TONE_SECONDS sets each run's length (a short run here;
# usb_sound_names_60 measures 60 s). Run by hand, not in the suite: on two
# busy cores the emulated bus now and then starves the gadget's own stream
# (its silence reaches the host as sound), which says nothing of the program.
. "$VM/scripts/usb.sh"
. "$VM/scripts/sound-names.sh"
seconds="${USB_TONE_SECONDS:-6}"
usb_setup || { fail "the USB drivers do not load"; exit; }
gadget_create snd 1 mjpeg:640x480 || { fail "gadget"; exit; }
plug snd || { fail "the grabber was not found by the host"; exit; }
NAMES_FIGURES="$R/usb-names-figures.txt"
: >"$NAMES_FIGURES"
NAMES_VIDEO="$VIDEO"
mapfile -t names < <(card_capture_names "$CARD" 0)
note "the card's capture names: ${names[*]}"
for kind in hw plughw sysdefault front dsnoop; do
    check "the card offers a $kind: name" bash -c "printf '%s\n' \"\$@\" | grep -q '^$kind:'" _ "${names[@]}"
done
for name in "${names[@]}"; do
    out="$CASE_DIR/alone-${name%%:*}.txt"
    nice -n -10 "$PROBE" audio-tone "hw:CARD=$GCARD" "$name" "$seconds" >"$out" 2>&1
    note "$name alone: $(head -1 "$out")"
    check "$name alone: the tone arrives clean" tone_ok "$out"
done
for name in "${names[@]}"; do
    sound_name_check "${name%%:*}" "$name" "hw:CARD=$GCARD" hw:Loopback,1,1 "$seconds"
done
