# timeout: 150
# Webcam input at 1920x1080: the driver keeps the size but substitutes YUYV for
# Motion-JPEG, so the YUYV path converts the picture.
load_vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0 || skip "vivid does not load"
. "$VM/scripts/capture-common.sh"
capture_case /dev/video0 webcam-1080p 30
