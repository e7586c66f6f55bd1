# timeout: 120
# The driver refuses VIDIOC_REQBUFS (vivid's injected error).
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
v4l2-ctl -d /dev/video0 -c inject_vidioc_reqbufs_error=1
open_window /dev/video0 "" 30 || { fail "no window"; exit; }
check "an error arrives" wait_log "[Error]" 30
sleep 1
cat "$KLOG"
check "the error is exactly VIDIOC_REQBUFS fehlgeschlagen" bash -c "grep -F '[Error]' '$KLOG' | grep -qxF '[Error] \"VIDIOC_REQBUFS fehlgeschlagen\"'"
check "exactly one error" test "$(count_log '[Error]')" == 1
check "no capture information (title stays Korvane)" test "$(window_title "$WIN")" == "Korvane"
check "V4L2 freigegeben: logged" wait_log 'V4L2 freigegeben: "/dev/video0"' 10
check "the node is free again" v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=1
check "quit" quit_korvane
