# timeout: 330
# Two minutes of 1080p60 (vivid's HDMI input) with the window open: the
# program's memory stays flat, and a change of the picture shows on screen
# within a bounded delay, also at the end.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x3 || skip "vivid does not load"
set_dv_timings /dev/video0 1920 1080 60 || skip "vivid offers no 1080p60"
v4l2-ctl -d /dev/video0 -c osd_text_mode=2
# The colours the two solid patterns must show, by the reference formulas.
for p in 6 7; do
    v4l2-ctl -d /dev/video0 -c test_pattern=$p
    ref_frame /dev/video0 pattern$p || { fail "no reference frame"; exit; }
done
color6=$("$PROBE" color "$CASE_DIR/pattern6.png" 960 540)
color7=$("$PROBE" color "$CASE_DIR/pattern7.png" 960 540)
note "white shows as $color6, red as $color7"
open_window /dev/video0 "" 60 || { fail "no window"; exit; }
wait_title "×.* @ " 60
note "title: $(window_title "$WIN")"
eval "$(xdotool getwindowgeometry --shell "$WIN")"
cx=$((X + WIDTH / 2)) cy=$((Y + HEIGHT / 2))

# Switches the driver's pattern and measures until the window's centre shows it.
pattern_delay() {
    "$PROBE" wait-pixel "$cx" "$cy" $2 3 30 v4l2-ctl -d /dev/video0 -c test_pattern="$1"
}

rss() { awk '/VmRSS/ {print $2}' /proc/"$KPID"/status; }
sleep 5
: >"$CASE_DIR/samples.txt"
start=$(date +%s)
round=0
while (($(date +%s) - start < 120)); do
    round=$((round + 1))
    if ((round % 2)); then d=$(pattern_delay 7 "$color7"); else d=$(pattern_delay 6 "$color6"); fi
    echo "$(($(date +%s) - start)) $(rss) ${d:-none}" | tee -a "$CASE_DIR/samples.txt"
    kill -0 "$KPID" 2>/dev/null || break
    sleep 5
done
# Frames the capture thread takes from the driver, counted in the driver's ioctl log.
echo 9 >/sys/class/video4linux/video0/dev_debug # ioctls including the streaming ones
dmesg -C
sleep 10
echo 0 >/sys/class/video4linux/video0/dev_debug
note "frames dequeued in 10 s: $(dmesg | grep -c 'VIDIOC_DQBUF')"
check "the program still runs" kill -0 "$KPID"
check "no error" bash -c "! grep -F '[Error]' '$KLOG'"
shot end >/dev/null

# Memory: after the first quarter (warm-up), RSS stays within 32 MiB of its level
# there; a growing frame queue would add ~6 MiB per 1080p frame.
awk -v n="$(wc -l <"$CASE_DIR/samples.txt")" '
    NR == int(n / 4) + 1 { base = $2 } NR > int(n / 4) && $2 > peak { peak = $2 }
    $3 == "timeout" || $3 == "none" { late++ } $3 + 0 > worst { worst = $3 + 0 }
    END { printf "RSS after warm-up %d kB, peak %d kB (+%d kB); largest picture delay %d ms; %d changes not shown within 30 s\n", base, peak, peak - base, worst, late }
' "$CASE_DIR/samples.txt"
check "memory stays flat" awk -v n="$(wc -l <"$CASE_DIR/samples.txt")" '
    NR == int(n / 4) + 1 { base = $2 } NR > int(n / 4) && $2 > peak { peak = $2 }
    END { exit !(n >= 4 && peak - base <= 32768) }' "$CASE_DIR/samples.txt"
check "every picture change shows within 30 s" bash -c "! awk '{print \$3}' '$CASE_DIR/samples.txt' | grep -qv '^[0-9]*$'"
check "the delay at the end is no larger than at the start (+2 s)" awk '
    NR <= 3 && $3 + 0 > first { first = $3 + 0 } { last = $3 + 0 } END { exit !(last <= first + 2000) }' "$CASE_DIR/samples.txt"
check "quit" quit_korvane
