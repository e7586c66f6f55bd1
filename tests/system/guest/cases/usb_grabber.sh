# timeout: 360
# A USB HDMI grabber made of software, as a user plugs one in: a composite
# gadget (f_uvc with Motion-JPEG and YUYV, f_uac2 capturing 48 kHz stereo) on
# dummy_hcd, met by the same kernel's uvcvideo and snd-usb-audio, fed by the
# grabber's own program (korvane-usb-feeder). Checks what arrives against an
# independent decode, the program's picture, sound, unplug, a busy node, the
# pairing of the card with the node, devices whose raw formats are UYVY
# only, and UYVY and NV12, and raw YUYV 720p through the program.
. "$VM/scripts/usb.sh"
usb_setup || { fail "the USB drivers do not load"; exit; }
gadget_create main 1 mjpeg:1280x720,640x480 yuyv:640x480,1280x720 || { fail "gadget main"; exit; }
gadget_create uyvy 0 uyvy:640x480 || { fail "gadget uyvy"; exit; }
gadget_create nv12 0 uyvy:640x480 nv12:640x480 || { fail "gadget nv12"; exit; }
# Raw 720p as grabbers offer it over USB 2.0: 10 fps is what the bus carries.
gadget_create yuyv 0 yuyv:1280x720@10 || { fail "gadget yuyv"; exit; }
plug main || { fail "the grabber was not found by the host"; exit; }
note "t=${SECONDS}s: plugged"
v4l2-ctl -d "$VIDEO" --list-formats-ext | grep -E "^\s*\[|Size|Interval" | head -20
check "snd-usb-audio names the card after the product (Grabber)" test "$CARD" == Grabber

# --- what arrives equals what was sent, and decodes as another decoder does ---
# grab_check FOURCC W H COUNT : frames through uvcvideo by an independent
# reader, each byte for byte one of the frames the feeder sent.
grab_check() {
    local d="$CASE_DIR/grab-$1-$2x$3" ext=raw
    [[ "$1" == MJPG ]] && ext=jpg
    mkdir -p "$d"
    "$PROBE" grab "$VIDEO" "$1" "$2" "$3" "$4" 30 "$d" >"$d.txt" 2>&1
    note "grab $1 $2x$3: $(tr '\n' ' ' <"$d.txt")"
    check "$1 $2x$3: $4 frames arrive, none flagged" grep -q "^frames=$4 flagged_errors=0 " "$d.txt"
    (cd "$FRAMES" && sha256sum "$1-$2x$3"-*."$ext") | sort >"$d.sent"
    local unknown=0 f sum seen=""
    for f in "$d"/*.bin; do
        sum=$(sha256sum <"$f" | cut -d' ' -f1)
        n=$(awk -v s="$sum" '$1 == s { sub(/.*-/, "", $2); sub(/\..*/, "", $2); print $2 }' "$d.sent")
        if [[ -z "$n" ]]; then unknown=$((unknown + 1)); else seen="$seen $n"; fi
    done
    note "pictures in arrival order:$seen"
    check "$1 $2x$3: every frame is byte for byte one that was sent" test "$unknown" == 0
    # Consecutive numbers (mod 8): no frame mixed into another or reordered.
    check "$1 $2x$3: the pictures come in the order sent" awk -v s="$seen" 'BEGIN {
        n = split(s, a, " "); bad = 0
        for (i = 2; i <= n; i++) if ((a[i] - a[i - 1] + 8) % 8 > 2) bad++
        exit bad > 0 }'
    GRAB_FPS=$(sed -n 's/.* fps=\([0-9.]*\).*/\1/p' "$d.txt")
}
grab_check MJPG 1280 720 45
note "Motion-JPEG 720p arrives at $GRAB_FPS fps"
check "Motion-JPEG 720p arrives at the committed 30 fps (at least 25)" awk -v f="$GRAB_FPS" 'BEGIN { exit !(f >= 25) }'
grab_check YUYV 640 480 20
check "the frames without Huffman tables were sent as such (no DHT marker)" \
    bash -c "! LC_ALL=C grep -qa $'\\xff\\xc4' '$FRAMES/MJPG-1280x720-1.jpg' && LC_ALL=C grep -qa $'\\xff\\xc4' '$FRAMES/MJPG-1280x720-0.jpg'"
decoded=0
for n in 0 1 2 3; do
    djpeg -ppm -outfile "/tmp/ref-$n.ppm" "$FRAMES/MJPG-1280x720-$n.jpg" || continue
    "$PROBE" mjpeg-equal "$FRAMES/MJPG-1280x720-$n.jpg" "/tmp/ref-$n.ppm" >"$CASE_DIR/mjpeg-equal-$n.txt" 2>&1 &&
        decoded=$((decoded + 1))
    note "$(cat "$CASE_DIR/mjpeg-equal-$n.txt")"
done
check "the program's decoder gives djpeg's picture, with and without DHT (4 of 4)" test "$decoded" == 4
djpeg -ppm -outfile /tmp/ref-mjpg.ppm "$FRAMES/MJPG-1280x720-0.jpg" && convert /tmp/ref-mjpg.ppm "$CASE_DIR/mjpg.png"

note "t=${SECONDS}s: frames checked"
# --- the program: picture, title, rate, sound, unplug ---
write_conf "$VIDEO" "hw:CARD=$CARD,DEV=0" 30
start_korvane main
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog"; exit; }
QT_QPA_PLATFORM=offscreen "$PROBE" dialog >"$CASE_DIR/dialog.txt" 2>/dev/null
check "the dialog lists the capture node, labelled with the card" \
    grep -qxF "video	$VIDEO  [$(v4l2-ctl -d "$VIDEO" --info | sed -n 's/^[[:space:]]*Card type[[:space:]]*: *//p')]	$VIDEO" "$CASE_DIR/dialog.txt"
meta="$(for v in /sys/class/video4linux/video*; do [[ "$(readlink -f "$v/device")" == "$(readlink -f "$(host_usb_device)")"/* && "$(cat "$v/index")" == 1 ]] && echo "/dev/${v##*/}"; done)"
check "the metadata node ${meta:-?} is not listed" bash -c "[[ -n '$meta' ]] && ! grep -qF '	$meta' '$CASE_DIR/dialog.txt'"
check "the dialog lists the grabber's card" grep -qF "hw:CARD=$CARD,DEV=0" "$CASE_DIR/dialog.txt"
key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window"; exit; }
wait_title "×.* @ " 60
fps="$(driver_fps "$VIDEO")"
check "title: 1280×720 @ ${fps}fps MJPG" test "$(window_title "$WIN")" == "Korvane  –  1280×720 @ ${fps}fps  MJPG"
check "Format: 1280 x 720 MJPG" has_log "Format: 1280 x 720 MJPG"
check "Audio Capture: 48000 Hz, 2 ch" wait_log "Audio Capture: 48000 Hz, 2 ch" 30
sleep 2
check "the window shows the grabber's picture (djpeg's decode)" compare_picture mjpg 24
# Frames the program takes from uvcvideo in 10 s, from the driver's ioctl log.
echo 9 >"/sys/class/video4linux/${VIDEO#/dev/}/dev_debug"
dmesg -C
sleep 10
echo 0 >"/sys/class/video4linux/${VIDEO#/dev/}/dev_debug"
taken=$(dmesg | grep 'VIDIOC_DQBUF' | grep -vc 'error')
note "the program dequeued $taken frames in 10 s"
check "the program takes at least 20 fps at 720p" test "$taken" -ge 200
# The sound the grabber sends, through the program to "default".
tone_through hw 8
check "sound: the tone arrives without a discontinuity" tone_ok "$TONE"
check "sound: latency below 150 ms" awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^latency_median_ms=/) { split($i, a, "="); exit !(a[2] > 0 && a[2] < 150) } exit 1 }' "$TONE"
check "no error while streaming" bash -c "! grep -F '[Error]' '$KLOG'"

# Unplug while streaming: one error, the window stays, node and card are let go.
card_index=$(for c in /sys/class/sound/card*; do [[ "$(cat "$c/id")" == "$CARD" ]] && echo "${c##*card}"; done)
pcm="/dev/snd/pcmC${card_index}D0c"
check "the program holds the node" fds_on "$KPID" "$VIDEO"
check "the program holds the card's capture PCM ($pcm)" fds_on "$KPID" "$pcm"
audio_lines() { grep -c 'Audio' "$KLOG"; }
before=$(audio_lines)
unplug
: >"$CASE_DIR/audio-lines.txt"
for s in 1 2 3 4 5 6; do sleep 1; audio_lines >>"$CASE_DIR/audio-lines.txt"; done
note "audio log lines, each second after the unplug (from $before): $(tr '\n' ' ' <"$CASE_DIR/audio-lines.txt")"
check "after the unplug at most 2 audio log lines per second" awk -v b="$before" '{ if ($1 - b > 2) bad++; b = $1 } END { exit bad > 0 }' "$CASE_DIR/audio-lines.txt"
grep -F '[Error]' "$KLOG"
check "one error for the picture, VIDIOC_DQBUF or VIDIOC_QBUF" bash -c "[[ \$(grep -F '[Error]' '$KLOG' | grep -c 'VIDIOC_') == 1 ]] && grep -F '[Error]' '$KLOG' | grep -qE '\"VIDIOC_(DQBUF|QBUF): '"
check "V4L2 freigegeben: logged" wait_log "V4L2 freigegeben: \"$VIDEO\"" 10
check "the window stays open" test -n "$(find_window "$WINDOW_RE")"
check "the program holds no descriptor of the node" wait_for 10 no_fds_on "$KPID" "$VIDEO"
check "the node is gone" wait_for 10 test ! -e "$VIDEO"
check "the capture PCM is gone" wait_for 10 test ! -e "$pcm"
check "the program holds no descriptor of the card" wait_for 10 no_fds_on "$KPID" "$pcm"
check "the card is gone" wait_for 10 bash -c "! grep -q '\[$CARD *\]' /proc/asound/cards"
shot unplugged >/dev/null
check "Esc returns to the dialog and Esc there ends with 0" quit_korvane

note "t=${SECONDS}s: unplug checked"
# --- plugged in again: a busy node, then the pairing on a first start ---
replug || { fail "the grabber was not found again after the replug"; exit; }
v4l2-ctl -d "$VIDEO" --set-fmt-video=width=640,height=480,pixelformat=YUYV --stream-mmap --stream-count=100000 >/dev/null 2>&1 &
other=$!
sleep 3
check "another reader streams from the node" kill -0 "$other"
write_conf "$VIDEO" "" 30
start_korvane busy
dlg="$(wait_window "$DIALOG_RE" 90)" && key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window (busy)"; exit; }
check "an error arrives" wait_log "[Error]" 30
sleep 1
grep -F '[Error]' "$KLOG"
check "busy: the error says another program uses the device" \
    has_log '[Error] "VIDIOC_S_FMT: Device or resource busy – das Gerät wird schon von einem anderen Programm benutzt"'
check "busy: exactly one error" test "$(count_log '[Error]')" == 1
check "busy: the window stays open" test -n "$(find_window "$WINDOW_RE")"
check "busy: quit" quit_korvane
kill "$other"
wait "$other" 2>/dev/null

# First start with nothing stored for the sound: the grabber's own card.
mkdir -p "$XDG_CONFIG_HOME/korvane"
printf '[device]\nvideo="%s"\nfps=30\n' "$VIDEO" >"$XDG_CONFIG_HOME/korvane/Korvane.conf"
start_korvane pairing
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog (pairing)"; exit; }
key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window (pairing)"; exit; }
grep -F 'audio' "$XDG_CONFIG_HOME/korvane/Korvane.conf"
# QSettings quotes a value with a comma.
check "pairing: the dialog preselected plughw:CARD=$CARD,DEV=0" \
    grep -qxF "audio=\"plughw:CARD=$CARD,DEV=0\"" "$XDG_CONFIG_HOME/korvane/Korvane.conf"
check "pairing: the program captures from the grabber's card" wait_for 20 fds_on "$KPID" "$pcm"
tone_through pairing 6
check "pairing: the grabber's tone arrives without a discontinuity" tone_ok "$TONE"
check "pairing: quit" quit_korvane
unbind

note "t=${SECONDS}s: busy and pairing checked"
# --- formats the program does not convert ---
plug uyvy || { fail "the UYVY device was not found"; exit; }
v4l2-ctl -d "$VIDEO" --list-formats | grep "\["
write_conf "$VIDEO" "" 30
start_korvane uyvy
dlg="$(wait_window "$DIALOG_RE" 90)" && key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window (UYVY)"; exit; }
check "UYVY only: an error arrives" wait_log "[Error]" 30
sleep 1
grep -F '[Error]' "$KLOG"
check "UYVY only: the error names what the device offers" \
    has_log '[Error] "Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12); das Gerät liefert UYVY"'
check "UYVY only: exactly one error" test "$(count_log '[Error]')" == 1
check "UYVY only: no format is claimed (the title stays Korvane)" test "$(window_title "$WIN")" == "Korvane"
check "UYVY only: the node is released" wait_log "V4L2 freigegeben: \"$VIDEO\"" 10
check "UYVY only: the window stays open" test -n "$(find_window "$WINDOW_RE")"
check "UYVY only: quit" quit_korvane
unbind

plug nv12 || { fail "the UYVY and NV12 device was not found"; exit; }
v4l2-ctl -d "$VIDEO" --list-formats | grep "\["
"$PROBE" frame "$FRAMES/NV12-640x480-0.raw" NV12 640 480 "$CASE_DIR/nv12.png"
write_conf "$VIDEO" "" 30
start_korvane nv12
dlg="$(wait_window "$DIALOG_RE" 90)" && key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window (NV12)"; exit; }
wait_title "×.* @ " 60
note "title: $(window_title "$WIN")"
check "UYVY and NV12: the program streams NV12" test "$(window_title "$WIN")" == "Korvane  –  640×480 @ $(driver_fps "$VIDEO")fps  NV12"
check "UYVY and NV12: Format: 640 x 480 NV12" has_log "Format: 640 x 480 NV12"
sleep 3
check "UYVY and NV12: the frames are painted" compare_picture nv12 24
check "UYVY and NV12: no error" bash -c "! grep -F '[Error]' '$KLOG'"
check "UYVY and NV12: quit" quit_korvane
unbind

# --- raw frames through the program: YUYV 720p ---
plug yuyv || { fail "the YUYV device was not found"; exit; }
"$PROBE" frame "$FRAMES/YUYV-1280x720-0.raw" YUYV 1280 720 "$CASE_DIR/yuyv.png"
write_conf "$VIDEO" "" 30
start_korvane yuyv
dlg="$(wait_window "$DIALOG_RE" 90)" && key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window (YUYV)"; exit; }
wait_title "×.* @ " 60
note "title: $(window_title "$WIN")"
check "YUYV: title 1280×720 @ 10fps YUYV" test "$(window_title "$WIN")" == "Korvane  –  1280×720 @ 10fps  YUYV"
sleep 3
check "YUYV: the window shows the frame as the reference conversion gives it" compare_picture yuyv 24
check "YUYV: no error" bash -c "! grep -F '[Error]' '$KLOG'"
check "YUYV: quit" quit_korvane
unbind
note "t=${SECONDS}s: done"
