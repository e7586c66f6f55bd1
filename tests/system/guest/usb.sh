# Helpers for the USB grabber cases: a composite gadget made through configfs
# (f_uvc for the picture, f_uac2 for the sound) on dummy_hcd's controller,
# which the same kernel's uvcvideo and snd-usb-audio then meet as a device
# plugged into a USB port. Sourced by a case after lib.sh.

FEEDER=$BUILD/tests/system/korvane-usb-feeder
GADGETS=/sys/kernel/config/usb_gadget
PRODUCT="USB HDMI Grabber"
# Gadgets are named per case run, so a case can run again in the same VM.
GADGET_RUN=$$
gadget_dir() { echo "$GADGETS/$1.$GADGET_RUN"; }

# usb_setup : the drivers of both sides, configfs, and the one controller.
usb_setup() {
    [[ -z "${USB_HCD_MISSING:-}" ]] || skip "$USB_HCD_MISSING"
    local m
    for m in configfs libcomposite usb_f_uvc usb_f_uac2 uvcvideo snd-usb-audio dummy_hcd; do
        modprobe -d "$KMOD" -S "$KVER" "$m" || { echo "modprobe $m failed"; return 1; }
    done
    note "dummy_hcd: $(modinfo -b "$KMOD" -k "$KVER" -n dummy_hcd)"
    mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config || return 1
    UDC="$(ls /sys/class/udc | head -1)"
    [[ -n "$UDC" ]] || { echo "no UDC"; return 1; }
    # What an earlier case left plugged leaves the controller (its feeder
    # ended with that case).
    local old
    for old in "$GADGETS"/*/UDC; do
        [[ -s "$old" && -n "$(cat "$old")" ]] && echo "" >"$old"
    done
    [[ "$(cat "$(port_disable)")" == 0 ]] || echo 0 >"$(port_disable)"
    note "UDC $UDC"
}

# uvc_frame DIR W H INTERVAL... : one frame size of a format.
uvc_frame() {
    local d="$1" w="$2" h="$3"
    shift 3
    mkdir -p "$d"
    echo "$w" >"$d/wWidth"
    echo "$h" >"$d/wHeight"
    echo $((w * h * 2)) >"$d/dwMaxVideoFrameBufferSize"
    echo $((w * h * 16 * 10)) >"$d/dwMinBitRate"
    echo $((w * h * 16 * 30)) >"$d/dwMaxBitRate"
    echo "$1" >"$d/dwDefaultFrameInterval"
    # All intervals in one write (configfs takes each write as the whole
    # list, and bash's echo writes line by line).
    echo "$*" | tr ' ' '\n' >"$d/dwFrameInterval"
}

# The GUIDs of the uncompressed formats: the four characters, then the
# common tail of the Microsoft media subtypes.
guid() { printf '%s\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71' "$1"; }

# gadget_create NAME AUDIO FORMAT... : a gadget with one f_uvc function
# whose formats are listed in order (mjpeg:1280x720,640x480 yuyv:640x480
# uyvy:... nv12:...), each size at 30 and 15 fps, or at the one rate a size
# names (yuyv:1280x720@10); with AUDIO=1 also an f_uac2 function that
# captures 48 kHz stereo as the host sees it.
gadget_create() {
    local name="$1" audio="$2"
    shift 2
    local g
    g="$(gadget_dir "$name")"
    mkdir -p "$g" || return 1
    echo 0x1d6b >"$g/idVendor"
    echo 0x0104 >"$g/idProduct"
    echo 0x0200 >"$g/bcdUSB"
    # Interface association descriptors: a composite device's class triple.
    echo 0xEF >"$g/bDeviceClass"
    echo 0x02 >"$g/bDeviceSubClass"
    echo 0x01 >"$g/bDeviceProtocol"
    mkdir -p "$g/strings/0x409"
    echo "Korvane" >"$g/strings/0x409/manufacturer"
    echo "$PRODUCT" >"$g/strings/0x409/product"
    echo "$name-$GADGET_RUN" >"$g/strings/0x409/serialnumber"
    mkdir -p "$g/configs/c.1/strings/0x409"
    echo "Grabber" >"$g/configs/c.1/strings/0x409/configuration"
    echo 500 >"$g/configs/c.1/MaxPower"

    local f="$g/functions/uvc.0"
    mkdir -p "$f"
    # High bandwidth: three 1024-byte transactions per microframe.
    echo 3072 >"$f/streaming_maxpacket"
    echo 1 >"$f/streaming_interval"
    mkdir -p "$f/control/header/h"
    ln -s "$f/control/header/h" "$f/control/class/fs/h"
    ln -s "$f/control/header/h" "$f/control/class/ss/h"
    mkdir -p "$f/streaming/header/h"
    local offer kind sizes size n=0 dir
    for offer in "$@"; do
        kind="${offer%%:*}" sizes="${offer#*:}"
        n=$((n + 1))
        case "$kind" in
        mjpeg) dir="$f/streaming/mjpeg/m$n" ;;
        *) dir="$f/streaming/uncompressed/u$n" ;;
        esac
        mkdir -p "$dir"
        case "$kind" in
        yuyv) guid YUY2 >"$dir/guidFormat"; echo 16 >"$dir/bBitsPerPixel" ;;
        uyvy) guid UYVY >"$dir/guidFormat"; echo 16 >"$dir/bBitsPerPixel" ;;
        nv12) guid NV12 >"$dir/guidFormat"; echo 12 >"$dir/bBitsPerPixel" ;;
        esac
        for size in ${sizes//,/ }; do
            if [[ "$size" == *@* ]]; then
                local rate="${size#*@}"
                size="${size%@*}"
                uvc_frame "$dir/${size}" "${size%x*}" "${size#*x}" $((10000000 / rate))
            else
                uvc_frame "$dir/${size}" "${size%x*}" "${size#*x}" 333333 666666
            fi
        done
        ln -s "$dir" "$f/streaming/header/h/"
    done
    local c
    for c in fs hs ss; do ln -s "$f/streaming/header/h" "$f/streaming/class/$c/h"; done
    ln -s "$f" "$g/configs/c.1/"

    if [[ "$audio" == 1 ]]; then
        local a="$g/functions/uac2.0"
        mkdir -p "$a"
        # f_uac2 names the directions as the gadget sees them: its playback
        # is what the host captures.
        echo 0 >"$a/c_chmask"
        echo 3 >"$a/p_chmask"
        echo 48000 >"$a/p_srate"
        echo 2 >"$a/p_ssize"
        ln -s "$a" "$g/configs/c.1/"
    fi
}

# The host's USB device of the bound gadget (its sysfs directory).
host_usb_device() {
    local d
    for d in /sys/bus/usb/devices/*; do
        [[ -f "$d/product" && "$(cat "$d/product")" == "$PRODUCT" && "$(cat "$d/serial" 2>/dev/null)" == "$GADGET-$GADGET_RUN" ]] &&
            { echo "$d"; return 0; }
    done
    return 1
}

# host_video_node : the uvcvideo capture node of the device (not its metadata node).
host_video_node() {
    local usb v
    usb="$(host_usb_device)" || return 1
    usb="$(readlink -f "$usb")"
    for v in /sys/class/video4linux/video*; do
        [[ "$(readlink -f "$v/device")" == "$usb"/* ]] || continue
        [[ "$(cat "$v/index")" == 0 ]] && { echo "/dev/${v##*/}"; return 0; }
    done
    return 1
}

# host_card : the ALSA card id snd-usb-audio gave the device.
host_card() {
    local usb c
    usb="$(readlink -f "$(host_usb_device)")" || return 1
    for c in /sys/class/sound/card*; do
        [[ "$(readlink -f "$c/device")" == "$usb"/* ]] && { cat "$c/id"; return 0; }
    done
    return 1
}

# gadget_card : the gadget side's own card (f_uac2), where the grabber's sound is played.
gadget_card() {
    local c
    for c in /sys/class/sound/card*; do
        [[ "$(readlink -f "$c/device")" == */"$UDC"/* || "$(cat "$c/id")" == UAC2Gadget* ]] && { cat "$c/id"; return 0; }
    done
    return 1
}

# plug NAME : binds the gadget to the controller, starts its feeder and waits
# until the host has made its nodes (and its card, for a gadget with sound).
plug() {
    GADGET="$1"
    local g node="" i n
    g="$(gadget_dir "$GADGET")"
    echo "$UDC" >"$g/UDC" || return 1
    for i in $(seq 50); do
        for n in /sys/class/video4linux/video*; do
            [[ "$(cat "$n/name" 2>/dev/null)" == dummy_udc* ]] && node="/dev/${n##*/}"
        done
        [[ -n "$node" ]] && break
        sleep 0.2
    done
    [[ -n "$node" ]] || { echo "no gadget video node"; return 1; }
    GADGET_NODE="$node"
    # On the guest's own tmpfs: the results share is slow for raw frames.
    FRAMES="/tmp/frames-$GADGET.$GADGET_RUN"
    mkdir -p "$FRAMES"
    # f_uvc holds the gadget off the bus until its program listens.
    "$FEEDER" --node "$node" --streaming-intf "$(cat "$g/functions/uvc.0/streaming/bInterfaceNumber")" \
        --frames "$FRAMES" >"$CASE_DIR/feeder-$GADGET.log" 2>&1 &
    FEEDER_PID=$!
    wait_for 60 grep -q '^ready' "$CASE_DIR/feeder-$GADGET.log" || { echo "the feeder did not start"; cat "$CASE_DIR/feeder-$GADGET.log"; return 1; }
    host_found
}

# host_found : waits for the host's nodes and card of the plugged gadget.
host_found() {
    CARD="" GCARD=""
    wait_for 30 host_video_node || { echo "the host made no video node"; dmesg | tail -20; return 1; }
    VIDEO="$(host_video_node)"
    if [[ -d "$(gadget_dir "$GADGET")/functions/uac2.0" ]]; then
        wait_for 30 host_card || { echo "the host made no sound card"; dmesg | tail -20; return 1; }
        CARD="$(host_card)"
        GCARD="$(gadget_card)"
    fi
    note "plugged $GADGET: gadget node $GADGET_NODE, host node $VIDEO, host card ${CARD:-none}, gadget card ${GCARD:-none}"
}

# The controller's one port, as the host's hub driver sees it.
port_disable() { ls /sys/bus/usb/devices/usb*/*-0:1.0/usb*-port1/disable | head -1; }

# unplug : the cable out: the host's port goes dark, the host's drivers see
# the device leave as on a real unplug, and the gadget sees its host leave.
# Its feeder runs on, as a grabber's firmware does; replug puts the cable back.
unplug() { echo 1 >"$(port_disable)"; }
replug() {
    echo 0 >"$(port_disable)" || return 1
    host_found
}

# unbind : the cable out, then the feeder ends (f_uvc waits for its node to
# be closed) and the gadget leaves the controller, so another can be plugged.
unbind() {
    unplug
    kill "$FEEDER_PID" 2>/dev/null
    wait "$FEEDER_PID" 2>/dev/null
    echo "" >"$(gadget_dir "$GADGET")/UDC"
    echo 0 >"$(port_disable)"
}

# tone_ok FILE : an audio-tone line with the tone there throughout: no
# discontinuity, its pulses arrived, and its pitch is the tone's.
tone_ok() {
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
        END { exit !(v["discontinuities"] == "0" && v["pulses"] + 0 >= 2 && v["tone_hz"] > 2990 && v["tone_hz"] < 3010) }' "$1"
}

# tone_through NAME SECONDS : the grabber's tone, played into the gadget's
# card, recorded where the program plays it ("default"); the probe's report
# goes to $TONE ($CASE_DIR/tone-NAME.txt) and its first line to the log.
tone_through() {
    TONE="$CASE_DIR/tone-${1//[^A-Za-z0-9]/_}.txt"
    nice -n -10 "$PROBE" audio-tone "hw:CARD=$GCARD" hw:Loopback,1,1 "$2" >"$TONE" 2>&1
    note "sound through the program ($1): $(head -1 "$TONE")"
}
