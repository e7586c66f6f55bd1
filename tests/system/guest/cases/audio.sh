# timeout: 180
# Pass-through over the loopback card: a counting signal played into
# hw:Loopback,0,0 reaches the program's capture side (hw:Loopback,1,0); the
# program plays it to "default" (hw:Loopback,0,1 by ~/.asoundrc), and it is
# recorded from hw:Loopback,1,1 and checked frame by frame. The program runs
# under strace, whose record of its PCM ioctls tells how many overruns and
# underruns it had to repair (each repair is a PREPARE).
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
# No frames (the driver drops them all), so the emulated CPUs are free for sound.
v4l2-ctl -d /dev/video0 -c percentage_of_dropped_buffers=100
rate=48000 frames=$((48000 * 8))
fmt=(-f S16_LE -r $rate -c 2 -t raw)
# Silence around the signal: the loopback driver may replay stale ring frames
# when a stream starts or stops; those must be silence, not signal.
"$PROBE" audio-gen "$CASE_DIR/signal.raw" "$frames" $rate $((rate * 4)) || { fail "no signal"; exit; }

timeout -s INT 90 arecord -q -D hw:Loopback,1,1 "${fmt[@]}" "$CASE_DIR/recorded.raw" 2>"$CASE_DIR/arecord.err" &
rec=$!
sleep 1

write_conf /dev/video0 "hw:CARD=Loopback,DEV=1" 30
KORVANE_WRAP="strace -f -ttt -e trace=ioctl -e signal=none -o /tmp/audio-strace.txt" start_korvane
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog"; exit; }
dialog_threads="$(thread_names "$KPID")"
key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window"; exit; }
check "Audio Capture: 48000 Hz, 2 ch" wait_log "Audio Capture: 48000 Hz, 2 ch" 30
sleep 2
for s in pcm1c/sub0 pcm0p/sub1; do echo "$s: $(head -1 /proc/asound/Loopback/$s/status)"; done
check "the program's capture side is open (hw:Loopback,1,0)" grep -q '^state:' /proc/asound/Loopback/pcm1c/sub0/status
check "the program's playback side is open (default = hw:Loopback,0,1)" grep -q '^state:' /proc/asound/Loopback/pcm0p/sub1/status
running_threads="$(thread_names "$KPID")"
note "threads in the dialog: $dialog_threads"
note "threads with the window: $running_threads"
check "capture and audio threads run" bash -c "[[ '$running_threads' == *CaptureThread* && '$running_threads' == *AudioThread* ]]"

t_play=$(date +%s.%N)
aplay -q -D hw:Loopback,0,0 "${fmt[@]}" "$CASE_DIR/signal.raw" 2>"$CASE_DIR/aplay.err" &
play=$!
# Lead silence and signal, then close the window while silence still plays.
sleep $((1 + frames / rate + 2))
key "$WIN" Escape
check "back in the dialog" wait_window "$DIALOG_RE" 30 >/dev/null
t_closed=$(date +%s.%N)
sleep 1
for s in pcm1c/sub0 pcm0p/sub1; do echo "$s: $(head -1 /proc/asound/Loopback/$s/status)"; done
check "closing the window closed the capture PCM" grep -qx closed /proc/asound/Loopback/pcm1c/sub0/status
check "closing the window closed the playback PCM" grep -qx closed /proc/asound/Loopback/pcm0p/sub1/status
after_threads="$(thread_names "$KPID")"
note "threads back in the dialog: $after_threads"
check "capture and audio threads have ended" bash -c "[[ '$after_threads' != *CaptureThread* && '$after_threads' != *AudioThread* ]]"
check "no ALSA warning or error" bash -c "! grep -E 'Audio-(Capture|Playback) Fehler|\\[Error\\]' '$KLOG'"
wait "$play"
check "aplay played the signal" test $? == 0
kill -INT "$rec"
wait "$rec"

xruns=$(awk -v a="$t_play" -v b="$t_closed" '/SNDRV_PCM_IOCTL_PREPARE/ && $2 >= a && $2 <= b' /tmp/audio-strace.txt | wc -l)
note "PREPAREs (xrun repairs) while the signal played: $xruns; in the whole run: $(grep -c SNDRV_PCM_IOCTL_PREPARE /tmp/audio-strace.txt)"
cat /proc/loadavg
if "$PROBE" audio-check "$CASE_DIR/recorded.raw" "$frames" "$xruns"; then
    rm -f "$CASE_DIR/recorded.raw"
else
    check "the same samples arrive, in order" false
    cp /tmp/audio-strace.txt "$CASE_DIR/strace.txt"
fi
d="$(find_window "$DIALOG_RE")"
key "$d" Escape
check "Esc in the dialog ends the program with 0" exited_ok
rm -f "$CASE_DIR/signal.raw"
