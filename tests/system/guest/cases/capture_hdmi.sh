# timeout: 150
# HDMI input with 640x480p59.94 timings: the driver answers 1920x1080 with its
# own size, and states a frame rate that is not a whole number.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x3 ccs_cap_mode=0 || skip "vivid does not load"
set_dv_timings /dev/video0 640 480 59 || skip "vivid offers no 640x480p59.94"
v4l2-ctl -d /dev/video0 --get-dv-timings | grep -E 'Active|Pixelclock'
. "$VM/scripts/capture-common.sh"
capture_case /dev/video0 hdmi-640x480 30
