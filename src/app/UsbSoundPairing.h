#pragma once

#include <QString>

// Finds the sound of a USB grabber: the ALSA capture device of the sound
// card that sits on the same USB device as a V4L2 node. A grabber is one USB
// device with an interface for the picture (uvcvideo) and one for the sound
// (snd-usb-audio); sysfs shows both as children of that device.
class UsbSoundPairing
{
public:
    // sysfsRoot: where sysfs is mounted; tests pass a tree of their own.
    explicit UsbSoundPairing(QString sysfsRoot = QStringLiteral("/sys"));

    // The ALSA name of the first capture device of the first such card, as
    // ALSA's name hints write it ("plughw:CARD=Grabber,DEV=0"); empty when
    // the node is no USB device's or its device has no capturing card.
    QString captureDeviceFor(const QString& videoPath) const;

private:
    // The USB device a class device (class/video4linux/video0) belongs to,
    // as a canonical path; empty when it is not on USB.
    QString usbDeviceOf(const QString& classDevice) const;

    QString root;
};
