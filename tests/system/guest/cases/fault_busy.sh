# timeout: 120
# Another program streams from the node: the driver refuses the format
# request with EBUSY (as vivid and uvcvideo do for a second reader), the
# program says that the device is busy, and nothing hangs.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=100000 >/dev/null 2>&1 &
other=$!
sleep 3
check "the other program streams" kill -0 "$other"
trace_ioctls /dev/video0
open_window /dev/video0 "" 30 || { fail "no window"; exit; }
check "an error arrives" wait_log "[Error]" 30
sleep 1
cat "$KLOG"
dmesg | grep -E 'VIDIOC_[A-Z_]+' -o | uniq -c | head -20
refused=$(dmesg | grep -E 'VIDIOC_[A-Z_]+: error -' | grep -v 'VIDIOC_CROPCAP\|VIDIOC_S_CROP\|VIDIOC_G_' | head -1 | grep -oE 'VIDIOC_[A-Z_]+' | head -1)
note "first ioctl the driver refused: ${refused:-none}"
check "the driver refused the format request first" test "$refused" == VIDIOC_S_FMT
want='[Error] "VIDIOC_S_FMT: Device or resource busy – das Gerät wird schon von einem anderen Programm benutzt"'
check "the message says the device is busy" has_log "$want"
check "not taken for a missing format" bash -c "! grep -F 'Kein unterstütztes Pixelformat' '$KLOG'"
check "exactly one error" test "$(count_log '[Error]')" == 1
check "V4L2 freigegeben: logged" wait_log 'V4L2 freigegeben: "/dev/video0"' 10
check "the other program still streams" kill -0 "$other"
check "the window stays open" test -n "$(find_window "$WINDOW_RE")"
check "quit" quit_korvane
echo 0 >/sys/class/video4linux/video0/dev_debug
kill "$other"
