# timeout: 150
# Pass-through over the loopback card: a counting signal played into
# hw:Loopback,0,0 reaches the program's capture side (hw:Loopback,1,0); the
# program plays it to "default" (hw:Loopback,0,1 by ~/.asoundrc), and it is
# recorded from hw:Loopback,1,1 and checked frame by frame.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
frames=$((48000 * 8))
fmt=(-f S16_LE -r 48000 -c 2 -t raw)
"$PROBE" audio-gen "$CASE_DIR/signal.raw" "$frames" || { fail "no signal"; exit; }

timeout -s INT 90 arecord -q -D hw:Loopback,1,1 "${fmt[@]}" "$CASE_DIR/recorded.raw" 2>"$CASE_DIR/arecord.err" &
rec=$!
sleep 1

write_conf /dev/video0 "hw:CARD=Loopback,DEV=1" 30
start_korvane
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog"; exit; }
dialog_threads="$(thread_names "$KPID")"
key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window"; exit; }
check "Audio Capture: 48000 Hz, 2 ch" wait_log "Audio Capture: 48000 Hz, 2 ch" 30
sleep 1
for s in pcm1c/sub0 pcm0p/sub1; do echo "$s: $(head -1 /proc/asound/Loopback/$s/status)"; done
check "the program's capture side runs (hw:Loopback,1,0)" grep -q RUNNING /proc/asound/Loopback/pcm1c/sub0/status
running_threads="$(thread_names "$KPID")"
note "threads in the dialog: $dialog_threads"
note "threads with the window: $running_threads"
check "capture and audio threads run" bash -c "[[ '$running_threads' == *CaptureThread* && '$running_threads' == *AudioThread* ]]"

aplay -q -D hw:Loopback,0,0 "${fmt[@]}" "$CASE_DIR/signal.raw" 2>"$CASE_DIR/aplay.err"
check "aplay played the signal" test $? == 0
sleep 2

key "$WIN" Escape
check "back in the dialog" wait_window "$DIALOG_RE" 30 >/dev/null
sleep 1
for s in pcm1c/sub0 pcm0p/sub1; do echo "$s: $(cat /proc/asound/Loopback/$s/status | head -1)"; done
check "closing the window closed the capture PCM" grep -qx closed /proc/asound/Loopback/pcm1c/sub0/status
check "closing the window closed the playback PCM" grep -qx closed /proc/asound/Loopback/pcm0p/sub1/status
after_threads="$(thread_names "$KPID")"
note "threads back in the dialog: $after_threads"
check "capture and audio threads have ended" bash -c "[[ '$after_threads' != *CaptureThread* && '$after_threads' != *AudioThread* ]]"
check "no ALSA warning" bash -c "! grep -E 'Audio-(Capture|Playback) Fehler|\\[Error\\]' '$KLOG'"

kill -INT "$rec"
wait "$rec"
ls -l "$CASE_DIR/recorded.raw"
check "the same samples arrive, in order" "$PROBE" audio-check "$CASE_DIR/recorded.raw" "$frames"
d="$(find_window "$DIALOG_RE")"
key "$d" Escape
check "Esc in the dialog ends the program with 0" exited_ok
rm -f "$CASE_DIR/signal.raw" "$CASE_DIR/recorded.raw"
