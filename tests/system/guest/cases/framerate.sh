# timeout: 180
# The target frame rate reaches the driver (its ioctl trace shows the request),
# and what the driver states comes back truncated.
load_vivid n_devs=1 node_types=0x1 num_inputs=2 input_types=0x4 || skip "vivid does not load"

# Webcam input: the driver honours the requested interval where the size allows it.
trace_s_parm || skip "no kprobes in the guest kernel"
trace_ioctls /dev/video0
open_window /dev/video0 "" 24 || { fail "no window"; exit; }
wait_title "×.* @ " 60
dmesg | grep -E 'VIDIOC_(S|G)_PARM' | head -6
s_parm_requests
check "VIDIOC_S_PARM asked the driver for 1/24 s" grep -q 'korvane_s_parm.* num=1 den=24' /sys/kernel/tracing/trace
fps="$(driver_fps /dev/video0)"
check "title shows the driver's rate ($fps)" bash -c "[[ \"\$(xdotool getwindowname $WIN)\" == *\" @ ${fps}fps \"* ]]"
check "Framerate: $fps fps (gewünscht: 24 )" has_log "Framerate: $fps fps (gewünscht: 24 )"
check "quit" quit_korvane
echo 0 >/sys/class/video4linux/video0/dev_debug
echo 0 >/sys/kernel/tracing/events/kprobes/korvane_s_parm/enable

# TV input with NTSC: the driver states 1001/30000 s, 29.97 fps, which the
# program truncates to 29.
v4l2-ctl -d /dev/video0 -i 1 >/dev/null
v4l2-ctl -d /dev/video0 -s ntsc >/dev/null
v4l2-ctl -d /dev/video0 --get-parm | grep 'Frames per second'
open_window /dev/video0 "" 30 || { fail "no window (TV input)"; exit; }
wait_title "×.* @ " 60
note "title: $(window_title "$WIN")"
check "29.97 fps is reported as 29 in the title" bash -c "[[ \"\$(xdotool getwindowname $WIN)\" == *' @ 29fps '* ]]"
check "Framerate: 29 fps (gewünscht: 30 )" has_log "Framerate: 29 fps (gewünscht: 30 )"
check "quit" quit_korvane
