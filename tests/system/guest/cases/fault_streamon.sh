# timeout: 120
# The driver refuses VIDIOC_STREAMON (vivid's injected error): capture
# information first, then the error; the device is released.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
v4l2-ctl -d /dev/video0 -c inject_vidioc_streamon_error=1
open_window /dev/video0 "" 30 || { fail "no window"; exit; }
check "an error arrives" wait_log "[Error]" 30
sleep 1
cat "$KLOG"
check "the error is VIDIOC_STREAMON: <reason>" bash -c "grep -F '[Error]' '$KLOG' | grep -qE '\"VIDIOC_STREAMON: .+\"'"
check "exactly one error" test "$(count_log '[Error]')" == 1
check "capture information came before it (Framerate: line, title)" bash -c \
    "(( \$(grep -nF 'Framerate:' '$KLOG' | cut -d: -f1 | head -1) < \$(grep -nF '[Error]' '$KLOG' | cut -d: -f1 | head -1) ))"
check "title shows the capture information" wait_title " @ [0-9]+fps  YUYV" 10
check "V4L2 freigegeben: logged" wait_log 'V4L2 freigegeben: "/dev/video0"' 10
check "the window stays open" test -n "$(find_window "$WINDOW_RE")"
check "quit" quit_korvane
