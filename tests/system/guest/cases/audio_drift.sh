# timeout: 360
# The pass-through between two clocks that do not agree. The loopback card's
# "PCM Rate Shift 100000" control, set on both ends of the cable that feeds
# the program's capture side (hw:Loopback,0,0 and 1,0), moves that cable's
# clock against the one the program plays into (hw:Loopback,0,1 and 1,1):
# 100010 makes it 100 ppm slow, 99990 100 ppm fast. For each offset the
# program opens a fresh window (a fresh audio thread) and the probe plays a
# steady tone with a pulse every second into the capture cable and records
# what the program plays: no discontinuity after the first 2 s, the delay
# within 10 ms of where it started, held a little above it at the end with no
# trend left (at 100 ppm), at most 60 ms; the probe's own timestamps confirm
# the offset. Each run lasts past the moment an uncorrected pass-through used
# to break (58 s at 100 ppm slow, 5 s at 1000 ppm) or had moved its delay by
# more than 4 ms.
#
# DRIFT_RUNS, when set, replaces the runs (NAME:PPM:SECONDS ..., PPM 0: both
# clocks agree, nothing may engage); DRIFT_SECONDS, when set, is the length of
# every run. Manual runs of 600 s are cases of their own that set both
# (audio_drift_600_*.sh, not run by CTest).
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
v4l2-ctl -d /dev/video0 -c percentage_of_dropped_buffers=100
scale="${DRIFT_SECONDS:-}"

# shift_capture_clock PPM : the capture cable's clock PPM off (negative: slow).
shift_capture_clock() {
    local value=$((100000 - $1 / 10)) d
    for d in 0 1; do
        amixer -q -c Loopback cset "iface=PCM,name=PCM Rate Shift 100000,device=$d,subdevice=0" "$value" || return 1
    done
}

value() { grep -o "\b$2=[-0-9.]*" "$CASE_DIR/$1.txt" | head -1 | cut -d= -f2; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v != "" && v >= lo && v <= hi) }'; }

write_conf /dev/video0 "hw:CARD=Loopback,DEV=1" 30
start_korvane
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog"; exit; }

# once NAME PPM SECONDS : one window, one probe run; leaves the probe's
# figures in NAME.txt and the compensation's log line in $engaged.
once() {
    local name="$1" ppm="$2" seconds="$3"
    note "$name: capture clock $ppm ppm, $seconds s"
    check "$name: rate shift set" shift_capture_clock "$ppm"
    local engaged_before
    engaged_before=$(count_log "Audio-Takt:")
    # The sound flows before the program starts, as a grabber's does; the
    # probe's judgement begins with what the program plays.
    nice -n -10 "$PROBE" audio-tone hw:Loopback,0,0 hw:Loopback,1,1 "$((seconds + 8))" >"$CASE_DIR/$name.txt" 2>&1 &
    local probe=$!
    sleep 1
    key "$dlg" Return
    WIN="$(wait_window "$WINDOW_RE" 60)" || { FAILURES+=("$name: no window"); wait "$probe"; return 1; }
    wait "$probe"
    rc=$?
    note "$name: $(head -1 "$CASE_DIR/$name.txt")"
    grep '^discontinuity at' "$CASE_DIR/$name.txt" | head -5
    engaged="$(grep -F "Audio-Takt:" "$KLOG" | tail -n +$((engaged_before + 1)) | head -1)"
    note "$name: ${engaged:-no compensation line}"
    key "$WIN" Escape
    dlg="$(wait_window "$DIALOG_RE" 30)" || { FAILURES+=("$name: no dialog after Esc"); return 1; }
}

# run NAME PPM SECONDS
run() {
    local name="$1" ppm="$2" seconds="${scale:-$3}" rc engaged
    once "$name" "$ppm" "$seconds" || return
    check "$name: the probe's own streams ran without a break" test $rc == 0
    local tol=$((${ppm#-} / 5 + 10))
    check "$name: the capture cable's clock is $ppm ppm off ($(value "$name" play_clock_ppm))" \
        within "$(value "$name" play_clock_ppm)" $((ppm - tol)) $((ppm + tol))
    check "$name: the playback cable's clock is on time ($(value "$name" rec_clock_ppm))" \
        within "$(value "$name" rec_clock_ppm)" -20 20
    check "$name: no discontinuity after the first 2 s ($(value "$name" discontinuities))" \
        test "$(value "$name" discontinuities)" == 0
    local start last
    start="$(value "$name" latency_start_ms)" last="$(value "$name" latency_last_ms)"
    check "$name: the delay stays within 10 ms of its start ($(value "$name" latency_farthest_ms) ms)" \
        within "$(value "$name" latency_farthest_ms)" 0 10
    check "$name: the delay is at most 60 ms ($(value "$name" latency_max_ms) ms)" \
        within "$(value "$name" latency_max_ms)" 0 60
    if ((ppm == 0)); then
        check "$name: the delay ends where it started ($start -> $last ms)" \
            awk -v a="$start" -v b="$last" 'BEGIN { d = b - a; exit !(a > 0 && d >= -1.5 && d <= 1.5) }'
        check "$name: nothing engaged (${engaged:-no compensation line})" test -z "$engaged"
        return
    fi
    # Held 4 ms above its start once the drift is found, for room.
    check "$name: the delay ends 1 to 7 ms above its start ($start -> $last ms)" \
        awk -v a="$start" -v b="$last" 'BEGIN { d = b - a; exit !(a > 0 && d >= 1 && d <= 7) }'
    if ((${ppm#-} <= 100)); then
        check "$name: the delay has no trend at the end ($(value "$name" latency_trend_ppm) ppm)" \
            within "$(value "$name" latency_trend_ppm)" -40 40
    fi
    local stated
    stated="$(sed -n 's/.*weicht um \(-\?[0-9]*\) ppm.*/\1/p' <<<"$engaged")"
    check "$name: the compensation engaged once and states about $ppm ppm (${stated:-none})" \
        within "${stated:-x}" $((ppm - ${ppm#-} / 2)) $((ppm + ${ppm#-} / 2))
}

runs=()
for r in ${DRIFT_RUNS:-fast1000:1000:12 slow1000:-1000:12 fast100:100:45 slow100:-100:65}; do
    IFS=: read -r n p t <<<"$r"
    run "$n" "$p" "$t"
    runs+=("$n")
done
shift_capture_clock 0
{
    for n in "${runs[@]}"; do
        echo "$n: $(head -1 "$CASE_DIR/$n.txt")"
    done
} >"$R/${CASE//_/-}-figures.txt"

check "no ALSA warning or error" bash -c "! grep -E 'Audio-(Capture|Playback) Fehler|\\[Error\\]' '$KLOG'"
key "$dlg" Escape
check "Esc in the dialog ends the program with 0" exited_ok
