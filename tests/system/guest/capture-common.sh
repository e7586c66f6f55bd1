# capture_case DEV NAME FPS : the window shows the driver's picture; title and
# debug lines report what the driver accepted. Expects the driver to answer the
# program's Motion-JPEG request with YUYV (vivid has no Motion-JPEG).
capture_case() {
    local dev="$1" name="$2" want_fps="$3"
    vctl "$dev" -c osd_text_mode=2 # a still picture: no counters drawn into it
    ref_frame "$dev" "$name" || { fail "no reference frame from the driver"; return; }
    trace_ioctls "$dev" # the program's requests as the driver answered them, kept as ioctls.txt
    open_window "$dev" "" "$want_fps" || { fail "no window"; return; }
    local w="$REF_W" h="$REF_H" fps
    wait_title "×.* @ " 60 || echo "title stays: $(window_title "$WIN")"
    echo 0 >"/sys/class/video4linux/${dev#/dev/}/dev_debug"
    dmesg | grep -E 'VIDIOC_' | sed 's/^\[[^]]*\] //' | uniq -c >"$CASE_DIR/ioctls.txt"
    cut -c1-160 "$CASE_DIR/ioctls.txt"
    fps="$(driver_fps "$dev")"
    note "driver states $fps fps; title: $(window_title "$WIN")"
    check "title is the driver's size, rate and format" \
        test "$(window_title "$WIN")" == "Korvane  –  ${w}×${h} @ ${fps}fps  YUYV"
    check "Format: line names the driver's size and the format it gave" has_log "Format: $w x $h YUYV"
    check "Framerate: line" has_log "Framerate: $fps fps (gewünscht: $want_fps )"
    check "no error" bash -c "! grep -F '[Error]' '$KLOG'"
    sleep 4 # frames on screen
    check "the window shows the driver's picture" compare_picture "$name"
    check "Esc, Esc: the program ends with 0" quit_korvane
    check "the device is released" has_log "V4L2 freigegeben: \"$dev\""
}
