# timeout: 120
# The node listed by the dialog is gone when the window starts.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
write_conf /dev/video0 "" 30
start_korvane
dlg="$(wait_window "$DIALOG_RE" 90)" || { fail "no dialog"; exit; }
rmmod vivid
check "the node is gone" test ! -e /dev/video0
key "$dlg" Return
WIN="$(wait_window "$WINDOW_RE" 60)" || { fail "no window"; exit; }
check "an error arrives" wait_log "[Error]" 30
sleep 1
cat "$KLOG"
check "Kann /dev/video0 nicht öffnen: No such file or directory" \
    has_log '[Error] "Kann /dev/video0 nicht öffnen: No such file or directory"'
check "exactly one error" test "$(count_log '[Error]')" == 1
check "no V4L2 freigegeben: (nothing was open)" bash -c "! grep -qF 'V4L2 freigegeben:' '$KLOG'"
check "the window stays open" test -n "$(find_window "$WINDOW_RE")"
check "quit" quit_korvane
