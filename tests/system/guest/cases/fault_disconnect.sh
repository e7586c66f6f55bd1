# timeout: 180
# The device goes away while streaming (vivid's disconnect control): one
# stream error, the device is released, the window stays and Esc works.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
open_window /dev/video0 "" 30 || { fail "no window"; exit; }
wait_title "×.* @ " 60
sleep 3
check "streaming before the disconnect" fds_on "$KPID" /dev/video0
v4l2-ctl -d /dev/video0 -c disconnect=1
check "an error arrives" wait_log "[Error]" 20
sleep 3
grep -F '[Error]' "$KLOG"
# Usually the thread waits in select() and the dequeue fails; a disconnect
# that lands while a frame is being copied fails the queueing that follows
# it instead (seen on a slow machine). Either way it is the one error.
check "exactly one error, and it is VIDIOC_DQBUF or VIDIOC_QBUF" bash -c "[[ \$(grep -cF '[Error]' '$KLOG') == 1 ]] && grep -F '[Error]' '$KLOG' | grep -qE '\"VIDIOC_(DQBUF|QBUF): '"
check "V4L2 freigegeben: logged" wait_log 'V4L2 freigegeben: "/dev/video0"' 10
check "the program holds no descriptor of the node" no_fds_on "$KPID" /dev/video0
check "the window stays open" test -n "$(find_window "$WINDOW_RE")"
shot after-disconnect >/dev/null
check "the node can be opened again" v4l2-ctl -d /dev/video0 --info >/dev/null
# Nothing of the device is held any more (no descriptor, no mapping), so the
# driver can go while the program runs.
check "the driver unloads while the program runs" rmmod vivid
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0
check "Esc returns to the dialog and Esc there ends with 0" quit_korvane
