# Helpers for the cases, sourced into each case's own bash process in the VM.
# A case reports with pass/fail/skip (the first report counts) and may check
# with expect/expect_log, which record failures and let the case go on, so one
# run shows every mismatch of a case at once.

FAILURES=()

note() { echo "-- $*"; }

report() {
    [[ -s "$CASE_STATUS" ]] || echo "$*" >"$CASE_STATUS"
}
pass() { report "pass${1:+: $1}"; }
fail() { report "fail: $*"; }
skip() { report "skip: $*"; exit 0; }

# check DESCRIPTION COMMAND... : records a failure when the command fails.
check() {
    local what="$1"
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        FAILURES+=("$what")
    fi
}

case_end() {
    if ((${#FAILURES[@]})); then
        local IFS=';'
        fail "${FAILURES[*]}"
    else
        pass
    fi
}

# wait_for SECONDS COMMAND... : polls the command until it succeeds.
wait_for() {
    local limit="$1"
    shift
    local end=$(($(date +%s%N) / 1000000 + limit * 1000))
    while (($(date +%s%N) / 1000000 < end)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

# --- drivers ---

# load_vivid OPTION... : (re)loads vivid with the given module options and
# waits for its first node.
load_vivid() {
    if grep -q '^vivid ' /proc/modules; then
        wait_for 10 rmmod vivid || { echo "rmmod vivid failed: $(grep '^vivid ' /proc/modules)"; return 1; }
    fi
    note "modprobe vivid $*"
    modprobe -d "$KMOD" -S "$KVER" vivid "$@" || return 1
    wait_for 10 test -c /dev/video0
}

# The vivid control names as v4l2-ctl spells them.
vctl() {
    local dev="$1"
    shift
    v4l2-ctl -d "$dev" "$@"
}

# --- the program ---

# write_conf VIDEO AUDIO FPS : the settings file the dialog is preset from,
# quoted as QSettings writes it (unquoted, a comma would make a list).
write_conf() {
    mkdir -p "$XDG_CONFIG_HOME/korvane"
    printf '[device]\nvideo="%s"\naudio="%s"\nfps=%s\n' "$1" "$2" "$3" >"$XDG_CONFIG_HOME/korvane/Korvane.conf"
}

# start_korvane : runs the real program under the guest's X server; its
# stderr (debug and warning lines) goes to $KLOG.
# With KORVANE_WRAP set (a command such as strace), the program runs under it;
# KPID is then still the program's own pid, KWAIT the one to wait for.
start_korvane() {
    KLOG="$CASE_DIR/korvane${1:+-$1}.log"
    QT_QPA_PLATFORM=xcb QT_FORCE_STDERR_LOGGING=1 ${KORVANE_WRAP:-} "$KORVANE" >"$KLOG" 2>&1 &
    KWAIT=$!
    KPID=$KWAIT
    if [[ -n "${KORVANE_WRAP:-}" ]]; then
        local i
        for i in $(seq 50); do
            KPID=$(pgrep -P "$KWAIT" -f "$KORVANE" | head -1)
            [[ -n "$KPID" ]] && break
            sleep 0.2
        done
    fi
    note "korvane started (pid $KPID, log $KLOG)"
}

DIALOG_RE='^Korvane – Gerät auswählen$'
WINDOW_RE='^Korvane($|  – )'

# find_window REGEX : prints the id of the program's visible window whose title
# matches, if there is one.
find_window() {
    xdotool search --onlyvisible --pid "$KPID" --name "$1" 2>/dev/null | head -1
}

# wait_window REGEX SECONDS : waits for it and prints its id.
wait_window() {
    local re="$1" limit="${2:-60}" id=""
    local end=$(($(date +%s) + limit))
    while (($(date +%s) < end)); do
        id="$(find_window "$re")"
        [[ -n "$id" ]] && { echo "$id"; return 0; }
        kill -0 "$KPID" 2>/dev/null || return 1
        sleep 0.3
    done
    return 1
}

window_title() { xdotool getwindowname "$1" 2>/dev/null; }

# key WINDOW KEY : focuses the window and types the key through XTEST.
key() {
    xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
    sleep 0.3
    xdotool key --clearmodifiers "$2"
}

# open_window VIDEO AUDIO FPS : settings, program, Enter in the dialog; leaves
# the window id in $WIN.
open_window() {
    write_conf "$1" "$2" "$3"
    start_korvane
    local dlg
    dlg="$(wait_window "$DIALOG_RE" 90)" || { echo "the dialog did not appear"; return 1; }
    note "dialog $dlg"
    key "$dlg" Return
    WIN="$(wait_window "$WINDOW_RE" 60)" || { echo "the window did not appear"; return 1; }
    note "window $WIN: $(window_title "$WIN")"
}

# wait_title REGEX SECONDS : waits until the window title matches.
wait_title() {
    wait_for "${2:-60}" bash -c '[[ "$(xdotool getwindowname "$1" 2>/dev/null)" =~ $2 ]]' _ "$WIN" "$1"
}

# has_log FIXED-TEXT : the program's log contains the line part.
has_log() { grep -qF -- "$1" "$KLOG"; }
count_log() { grep -cF -- "$1" "$KLOG"; }
wait_log() { wait_for "${2:-30}" has_log "$1"; }

# quit_korvane : Esc in the window (if open), Esc in the dialog, and the
# program must end with status 0.
quit_korvane() {
    local w d
    w="$(find_window "$WINDOW_RE")"
    [[ -n "$w" ]] && key "$w" Escape
    d="$(wait_window "$DIALOG_RE" 30)" || { echo "no dialog after Esc"; return 1; }
    key "$d" Escape
    exited_ok
}

# exited_ok : the program ends within 30 s with status 0.
exited_ok() {
    local i
    for i in $(seq 150); do
        kill -0 "$KWAIT" 2>/dev/null || break
        sleep 0.2
    done
    if kill -0 "$KWAIT" 2>/dev/null; then
        echo "korvane still runs"
        kill -KILL "$KPID" "$KWAIT"
        wait "$KWAIT" 2>/dev/null
        return 1
    fi
    wait "$KWAIT"
    local rc=$?
    echo "korvane exit status $rc"
    ((rc == 0))
}

# shot NAME : screenshot of the whole screen into the kept artifacts.
shot() {
    local f="$R/shots/$CASE-$1.png"
    import -window root "$f" 2>/dev/null && echo "$f"
}

# fds_on PID PATH : the process holds a descriptor of the path.
fds_on() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        [[ "$(readlink "$fd" 2>/dev/null)" == "$2" ]] && return 0
    done
    return 1
}

# --- driver facts, asked from the driver itself ---

# driver_fps DEV : the frame rate the driver states (G_PARM), truncated.
driver_fps() {
    v4l2-ctl -d "$1" --get-parm | sed -n 's/.*Frames per second: .*(\([0-9]*\)\/\([0-9]*\)).*/\1 \2/p' |
        { read -r a b && echo $((a / b)); }
}

# set_dv_timings DEV WIDTH HEIGHT FPS : picks the driver's progressive preset.
set_dv_timings() {
    local idx
    idx=$(v4l2-ctl -d "$1" --list-dv-timings | awk -v w="$2" -v h="$3" -v f="$4" '
        /Index:/ { i = $2 } /Active width:/ { aw = $3 } /Active height:/ { ah = $3 }
        /Frame format:/ { prog = ($3 == "progressive") }
        /Pixelclock:/ && aw == w && ah == h && prog && index($0, "(" f ".") && !done { print i; done = 1 }')
    [[ -n "$idx" ]] || { echo "no DV timings ${2}x${3}p$4"; return 1; }
    v4l2-ctl -d "$1" --set-dv-bt-timings "index=$idx" >/dev/null
}

# ref_frame DEV NAME : one frame as the driver delivers it now, in YUYV at the
# size the program asks for, converted by the reference formulas to NAME.png.
ref_frame() {
    local raw="$CASE_DIR/$2.yuyv"
    v4l2-ctl -d "$1" --set-fmt-video=width=1920,height=1080,pixelformat=YUYV --stream-mmap --stream-count=1 \
        --stream-skip=2 --stream-to="$raw" >/dev/null 2>&1 || return 1
    local w h
    read -r w h < <(v4l2-ctl -d "$1" --get-fmt-video | sed -n 's/.*Width\/Height *: *\([0-9]*\)\/\([0-9]*\).*/\1 \2/p')
    REF_W=$w REF_H=$h
    note "reference frame ${w}x$h"
    "$PROBE" frame "$raw" YUYV "$w" "$h" "$CASE_DIR/$2.png"
}

# compare_picture NAME [SKIP] : screenshot of the window against the reference
# NAME.png, leaving out the frame's top SKIP rows.
compare_picture() {
    local f
    f="$(shot "$1")" || return 1
    eval "$(xdotool getwindowgeometry --shell "$WIN")"
    note "window ${WIDTH}x$HEIGHT+$X+$Y"
    "$PROBE" picture "$f" "$X" "$Y" "$WIDTH" "$HEIGHT" "$CASE_DIR/$1.png" ${2:+"$2"}
}

# trace_s_parm : a kprobe on vivid's S_PARM handler records the frame interval
# the driver is asked for (the ioctl trace only shows the driver's answer).
trace_s_parm() {
    local t=/sys/kernel/tracing
    mountpoint -q "$t" || mount -t tracefs tracefs "$t" || return 1
    echo 0 >"$t/tracing_on"
    echo >"$t/trace"
    echo 'p:korvane_s_parm vivid_vid_cap_s_parm num=+12(%dx):u32 den=+16(%dx):u32' >"$t/kprobe_events" || return 1
    echo 1 >"$t/events/kprobes/korvane_s_parm/enable" && echo 1 >"$t/tracing_on"
}
s_parm_requests() { grep -o 'korvane_s_parm.*' /sys/kernel/tracing/trace; }

# Kernel log of the driver's ioctls (v4l2 core dev_debug), to see what reached it.
trace_ioctls() { echo 3 >"/sys/class/video4linux/${1#/dev/}/dev_debug"; dmesg -C; }
no_fds_on() { ! fds_on "$@"; }

# thread_names PID : the names of the process's threads (QThread names each
# thread after its class).
thread_names() { cat /proc/"$1"/task/*/comm 2>/dev/null | sort | tr '\n' ' '; }
