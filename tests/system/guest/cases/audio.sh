# timeout: 180
# Pass-through over the loopback card: a counting signal played into
# hw:Loopback,0,0 reaches the program's capture side (hw:Loopback,1,0); the
# program plays it to "default" (hw:Loopback,0,1 by ~/.asoundrc), and it is
# recorded from hw:Loopback,1,1 by the same probe process that plays it, which
# counts the frames lost and the silence inserted and measures the latency
# from the two stream positions. Once with the CPUs idle, once with a busy
# loop on every CPU. The probe itself runs ahead of the load in the scheduler
# and with 200 ms buffers: it is the instrument, not the subject.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
# No frames (the driver drops them all), so the emulated CPUs are free for sound.
v4l2-ctl -d /dev/video0 -c percentage_of_dropped_buffers=100
signal_seconds=6

write_conf /dev/video0 "hw:CARD=Loopback,DEV=1" 30
start_korvane
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog"; exit; }
dialog_threads="$(thread_names "$KPID")"
key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window"; exit; }
check "Audio Capture: 48000 Hz, 2 ch" wait_log "Audio Capture: 48000 Hz, 2 ch" 30
sleep 1
for s in pcm1c/sub0 pcm0p/sub1; do echo "$s: $(head -1 /proc/asound/Loopback/$s/status)"; done
check "the program's capture side is open (hw:Loopback,1,0)" grep -q '^state:' /proc/asound/Loopback/pcm1c/sub0/status
check "the program's playback side is open (default = hw:Loopback,0,1)" grep -q '^state:' /proc/asound/Loopback/pcm0p/sub1/status
running_threads="$(thread_names "$KPID")"
note "threads in the dialog: $dialog_threads"
note "threads with the window: $running_threads"
check "capture and audio threads run" bash -c "[[ '$running_threads' == *CaptureThread* && '$running_threads' == *AudioThread* ]]"

# measure NAME : one probe run; leaves its key=value line in $CASE_DIR/NAME.txt.
measure() {
    nice -n -10 "$PROBE" audio-loop hw:Loopback,0,0 hw:Loopback,1,1 "$signal_seconds" >"$CASE_DIR/$1.txt" 2>&1
    local rc=$?
    note "$1: $(cat "$CASE_DIR/$1.txt")"
    check "$1: the probe's own streams ran without a break" test $rc == 0
}
# value NAME KEY : one figure of a probe run.
value() { grep -o "\b$2=[-0-9.]*" "$CASE_DIR/$1.txt" | cut -d= -f2; }
judge() {
    check "$1: no frame lost ($(value "$1" lost))" test "$(value "$1" lost)" == 0
    check "$1: no silence inserted ($(value "$1" inserted))" test "$(value "$1" inserted)" == 0
    check "$1: no frame repeated or changed" test "$(value "$1" repeated)$(value "$1" foreign)" == 00
    check "$1: median latency at most 60 ms ($(value "$1" latency_median_ms) ms)" \
        awk -v l="$(value "$1" latency_median_ms)" 'BEGIN { exit !(l >= 0 && l <= 60) }'
}

measure idle
cat /proc/loadavg
hogs=()
for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    hogs+=($!)
done
sleep 1
measure loaded
cat /proc/loadavg
kill "${hogs[@]}" 2>/dev/null
wait "${hogs[@]}" 2>/dev/null
judge idle
judge loaded
{
    echo "idle: $(cat "$CASE_DIR/idle.txt")"
    echo "loaded: $(cat "$CASE_DIR/loaded.txt")"
} >"$R/audio-figures.txt"

key "$WIN" Escape
check "back in the dialog" wait_window "$DIALOG_RE" 30 >/dev/null
sleep 1
for s in pcm1c/sub0 pcm0p/sub1; do echo "$s: $(head -1 /proc/asound/Loopback/$s/status)"; done
check "closing the window closed the capture PCM" grep -qx closed /proc/asound/Loopback/pcm1c/sub0/status
check "closing the window closed the playback PCM" grep -qx closed /proc/asound/Loopback/pcm0p/sub1/status
after_threads="$(thread_names "$KPID")"
note "threads back in the dialog: $after_threads"
check "capture and audio threads have ended" bash -c "[[ '$after_threads' != *CaptureThread* && '$after_threads' != *AudioThread* ]]"
check "no ALSA warning or error" bash -c "! grep -E 'Audio-(Capture|Playback) Fehler|\\[Error\\]' '$KLOG'"
d="$(find_window "$DIALOG_RE")"
key "$d" Escape
check "Esc in the dialog ends the program with 0" exited_ok
