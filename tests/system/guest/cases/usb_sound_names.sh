# timeout: 240
# Every ALSA name the grabber's USB card offers (hw:, plughw:, sysdefault:,
# front:, dsnoop:) carries its sound clean: first the name alone (the probe
# records it directly), then through the program, which captures from it
# while it shows the picture. USB_TONE_SECONDS sets each run's length (a
# short run here; usb_sound_names_60 measures 60 s).
. "$VM/scripts/usb.sh"
seconds="${USB_TONE_SECONDS:-5}"
usb_setup || { fail "the USB drivers do not load"; exit; }
gadget_create snd 1 mjpeg:640x480 || { fail "gadget"; exit; }
plug snd || { fail "the grabber was not found by the host"; exit; }
names=$(arecord -L | grep -E "^(hw|plughw|sysdefault|front|dsnoop):CARD=$CARD(,|$)")
note "the card's capture names: $(echo $names)"
for kind in hw plughw sysdefault front dsnoop; do
    check "the card offers a $kind: name" grep -q "^$kind:" <<<"$names"
done
for name in $names; do
    out="$CASE_DIR/direct-${name//[^A-Za-z0-9]/_}.txt"
    nice -n -10 "$PROBE" audio-tone "hw:CARD=$GCARD" "$name" "$seconds" >"$out" 2>&1
    note "$name alone: $(head -1 "$out")"
    check "$name alone: the tone arrives clean" tone_ok "$out"
done
for name in $names; do
    write_conf "$VIDEO" "$name" 30
    start_korvane "${name//[^A-Za-z0-9]/_}"
    dlg="$(wait_window "$DIALOG_RE" 90)" || { check "$name: the dialog appears" false; continue; }
    key "$dlg" Return
    WIN="$(wait_window "$WINDOW_RE" 60)" || { check "$name: the window appears" false; continue; }
    check "$name: Audio Capture: 48000 Hz, 2 ch" wait_log "Audio Capture: 48000 Hz, 2 ch" 30
    sleep 1
    tone_through "$name" "$seconds"
    grep '^discontinuity' "$TONE" | head -5
    check "$name through the program: the tone arrives clean" tone_ok "$TONE"
    check "$name: no error" bash -c "! grep -F '[Error]' '$KLOG'"
    check "$name: quit" quit_korvane
done
