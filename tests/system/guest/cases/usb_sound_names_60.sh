# timeout: 1200
# Manual run, not registered in CTest: each of the card's names for 60 s.
USB_TONE_SECONDS=60
. "$VM/scripts/cases/usb_sound_names.sh"
