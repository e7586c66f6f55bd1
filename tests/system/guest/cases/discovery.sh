# timeout: 120
# The dialog's lists against what the drivers say: one vivid instance with a
# capture, an output and a metadata node, one with an output node only; the
# loopback card.
# A node is listed when it captures itself: its Device Caps, where the driver
# announces them, otherwise the whole device's Capabilities.
load_vivid n_devs=2 node_types=0x20101,0x100 || skip "vivid does not load"
v4l2-ctl --list-devices

# node_caps NODE : the capability bits of the node itself, in hex.
node_caps() {
    local info caps
    info="$(v4l2-ctl -d "$1" --info 2>/dev/null)" || return 1
    caps=$(sed -n 's/^[[:space:]]*Capabilities[[:space:]]*: 0x\([0-9a-f]*\).*/\1/p' <<<"$info" | head -1)
    if ((0x$caps & 0x80000000)); then
        caps=$(sed -n 's/^[[:space:]]*Device Caps[[:space:]]*: 0x\([0-9a-f]*\).*/\1/p' <<<"$info" | head -1)
    fi
    echo "$caps"
}
captures() { local c; c="$(node_caps "$1")" && ((0x$c & 1)); }

expected_video() {
    local n card
    for n in $(cd /dev && ls -d video* 2>/dev/null | LC_ALL=C sort); do
        captures "/dev/$n" || continue
        card=$(v4l2-ctl -d "/dev/$n" --info 2>/dev/null | sed -n 's/^[[:space:]]*Card type[[:space:]]*: *//p' | sed 's/[[:space:]]*$//')
        printf 'video\t/dev/%s  [%s]\t/dev/%s\n' "$n" "$card" "$n"
    done
}

# arecord -L lists the same capture hints; descriptions come indented by four blanks.
expected_audio() {
    printf 'audio\tdefault  [System-Standard]\tdefault\n'
    arecord -L | awk '
        function flush() { if (name != "" && name != "default") {
            d = (have ? desc : name); printf "audio\t%s  [%s]\t%s\n", name, substr(d, 1, 60), name } }
        /^[^ ]/ { flush(); name = $0; desc = ""; have = 0; next }
        /^    / { line = substr($0, 5); desc = have ? desc " " line : line; have = 1 }
        END { flush() }'
    # The choice of no sound, with the empty name, comes last.
    printf 'audio\tKein Ton\t\n'
}

QT_QPA_PLATFORM=offscreen "$PROBE" dialog >"$CASE_DIR/dialog.txt" 2>"$CASE_DIR/dialog.err"
cat "$CASE_DIR/dialog.txt"
expected_video >"$CASE_DIR/video.expected"
expected_audio >"$CASE_DIR/audio.expected"
grep '^video	' "$CASE_DIR/dialog.txt" >"$CASE_DIR/video.listed"
grep '^audio	' "$CASE_DIR/dialog.txt" >"$CASE_DIR/audio.listed"

check "video list is the capture-capable nodes, labelled with the card" diff -u "$CASE_DIR/video.expected" "$CASE_DIR/video.listed"
info() { v4l2-ctl -d "$1" --info 2>/dev/null; }
# The instance a node belongs to: its first Bus info line (the driver's; the
# media device's may follow).
bus() { info "$1" | sed -n 's/^[[:space:]]*Bus info[[:space:]]*: *//p' | head -1; }
cap_node=$(for n in /dev/video*; do captures "$n" && [[ "$(bus "$n")" == platform:vivid-000 ]] && echo "$n"; done | head -1)
check "vivid's capture node $cap_node is listed as '$cap_node  [vivid]'" grep -qxF "video	$cap_node  [vivid]	$cap_node" "$CASE_DIR/video.listed"
for n in /dev/video*; do
    if [[ "$(bus "$n")" == platform:vivid-000 ]] && ! captures "$n"; then
        check "node $n of the capture instance, which does not capture itself, is not listed" \
            bash -c "! grep -qF '	$n' '$CASE_DIR/video.listed'"
    fi
    if [[ "$(bus "$n")" == platform:vivid-001 ]]; then
        check "node $n of the output-only instance is not listed" bash -c "! grep -qF '	$n' '$CASE_DIR/video.listed'"
    fi
done
check "audio list is default plus ALSA's capture hints, then Kein Ton" diff -u "$CASE_DIR/audio.expected" "$CASE_DIR/audio.listed"
check "the loopback card's hints are listed" grep -q 'CARD=Loopback' "$CASE_DIR/audio.listed"
for f in 10 15 20 24 25 30 50 60; do printf 'fps\t%s fps\t%s\n' $f $f; done >"$CASE_DIR/fps.expected"
echo 'fps-current	5' >>"$CASE_DIR/fps.expected"
check "frame rates 10..60 with 30 current" diff -u "$CASE_DIR/fps.expected" <(grep '^fps' "$CASE_DIR/dialog.txt")

# The real program's dialog on screen (kept as an artifact), and Esc ends it with 0.
write_conf "$cap_node" "hw:CARD=Loopback,DEV=1" 30
start_korvane
if dlg="$(wait_window "$DIALOG_RE" 90)"; then
    sleep 1
    shot dialog
    key "$dlg" Escape
    check "Esc in the dialog ends the program with status 0" exited_ok
else
    check "the program's dialog appears" false
fi
