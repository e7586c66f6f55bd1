# The sound through each ALSA name of one capture card, with the real
# program: sourced by a case after lib.sh. For every name the program opens a
# fresh window with that name as its audio device, while the probe plays a
# steady tone with a pulse each second into what feeds the card and records
# what the program plays to "default". A name passes with no discontinuity of
# the tone (every dropped, repeated or inserted frame shows in its residual),
# the pulses arriving one second of the signal apart, and, where the program
# did not resample, every frame bit-exact.
#
#   card_capture_names CARD [DEV]     the capture names `arecord -L` lists for
#                                     the card (those of device DEV and those
#                                     without a device), one a line
#   pcm_chain NAME                    the plug-ins a capture through NAME goes
#                                     through, as arecord -v shows them (it
#                                     records a second)
#   sound_name_check LABEL NAME PLAY REC SECONDS
#                                     one name; the probe's figures are left in
#                                     $CASE_DIR/LABEL.txt, its summary line is
#                                     appended to $NAMES_FIGURES
#
# The dialog must not be open: each check starts and ends the program itself.
# The window shows NAMES_VIDEO (/dev/video0 when unset).

NAMES_FIGURES="${NAMES_FIGURES:-$CASE_DIR/figures.txt}"

card_capture_names() {
    local card="$1" dev="${2:-}"
    arecord -L 2>/dev/null | grep -E "^[a-z0-9_]+:CARD=$card(,|$)" | while read -r name; do
        if [[ -n "$dev" && "$name" == *,DEV=* && "$name" != *,DEV="$dev" ]]; then
            continue
        fi
        echo "$name"
    done
}

pcm_chain() {
    timeout 20 arecord -v -D "$1" -f S16_LE -r 48000 -c 2 -d 1 /dev/null 2>&1 |
        grep -E 'PCM( card|:|$)' | sed 's/^ *//; s/:$//' | paste -sd '>' | sed 's/>/ > /g'
}

# name_value LABEL KEY : one figure of the probe's run for LABEL.
name_value() { grep -o "\b$2=[-0-9.]*" "$CASE_DIR/$1.txt" | head -1 | cut -d= -f2; }

sound_name_check() {
    local label="$1" name="$2" play="$3" rec="$4" seconds="$5"
    write_conf "${NAMES_VIDEO:-/dev/video0}" "$name" 30
    start_korvane "$label"
    local dlg win
    dlg="$(wait_window "$DIALOG_RE" 90)" || { FAILURES+=("$label: no dialog"); return 1; }
    # The sound flows before the program passes it on, as a grabber's does.
    nice -n -10 "$PROBE" audio-tone "$play" "$rec" "$((seconds + 6))" >"$CASE_DIR/$label.txt" 2>&1 &
    local probe=$!
    # Asked while the tone plays: a card whose format the first opener fixes
    # (the loopback's cable) then offers what the program will get.
    sleep 0.5
    note "$label: $name ($(pcm_chain "$name"))"
    key "$dlg" Return
    win="$(wait_window "$WINDOW_RE" 60)" || FAILURES+=("$label: no window")
    # What the capture device was set up with, through however many plug-ins.
    sleep 2
    local f
    for f in /proc/asound/card*/pcm*c/sub*/hw_params; do
        grep -qx closed "$f" 2>/dev/null || echo "$f: $(tr -s '\n ' ' ' <"$f")"
    done
    wait "$probe"
    local rc=$?
    note "$label: $(head -1 "$CASE_DIR/$label.txt")"
    grep -E '^(discontinuity|pulses) at|uneven at' "$CASE_DIR/$label.txt" | head -12
    echo "$label $name: $(head -1 "$CASE_DIR/$label.txt")" >>"$NAMES_FIGURES"

    check "$label: the probe's own streams ran without a break" test "$rc" == 0
    check "$label: no discontinuity after the first 2 s ($(name_value "$label" discontinuities))" \
        test "$(name_value "$label" discontinuities)" == 0
    # At least half of what was played is judged: the program's start may
    # take a few seconds of it.
    local compared
    compared="$(name_value "$label" exact_compared)"
    check "$label: ${compared:-no} frames judged" test "${compared:-0}" -ge $((seconds * 48000 / 2))
    if has_log "Audio-Takt:" || has_log "umgerechnet"; then
        note "$label: resampled ($(grep -E 'Audio-Takt:|umgerechnet' "$KLOG" | head -1)), not judged for bit-exactness"
    else
        check "$label: bit-exact ($(name_value "$label" inexact) of $compared frames differ)" \
            test "$(name_value "$label" inexact)" == 0
        check "$label: the pulses came one second of the signal apart ($(name_value "$label" pulses_off) off)" \
            test "$(name_value "$label" pulses_off)" == 0
    fi
    check "$label: no ALSA warning or error" bash -c "! grep -E 'Audio-(Capture|Playback) Fehler|Audio-Geräte|\\[Error\\]' '$KLOG'"
    if [[ -n "$win" ]]; then
        key "$win" Escape
        wait_window "$DIALOG_RE" 30 >/dev/null || FAILURES+=("$label: no dialog after Esc")
    fi
    check "$label: Esc in the dialog ends the program with 0" quit_dialog
}

# quit_dialog : Esc in the dialog until the program ends (a key that comes
# before the new dialog has the focus is lost), then its exit status.
quit_dialog() {
    local attempt d
    for attempt in 1 2 3; do
        sleep 1
        d="$(find_window "$DIALOG_RE")"
        [[ -n "$d" ]] && key "$d" Escape
        for _ in $(seq 25); do
            kill -0 "$KWAIT" 2>/dev/null || break 2
            sleep 0.2
        done
    done
    exited_ok
}
