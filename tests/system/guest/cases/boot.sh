# timeout: 60
# The VM itself: vivid and snd-aloop load, the X server runs, the program is there.
load_vivid || fail "vivid does not load"
v4l2-ctl --list-devices
check "v4l2-ctl lists vivid" bash -c 'v4l2-ctl --list-devices | grep -q "vivid"'
aplay -l
check "aplay lists the Loopback card" bash -c 'aplay -l | grep -q "Loopback"'
check "the X server answers" xdotool getdisplaygeometry
check "the program is built" test -x "$KORVANE"
