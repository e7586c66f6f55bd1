#pragma once

// A sysfs tree in a directory of the test, laid out as the kernel lays out
// video and sound devices: the device directories under devices/, the
// class entries as symbolic links to them, and each class device's "device"
// link to its parent (a USB interface, a PCI function, a platform device).
// What the machine below has: a USB HDMI grabber (3-2) whose picture
// (interface 1.0, with a capture and a metadata node) and sound (interface
// 1.2) are one USB device; a laptop's camera, also on USB (1-6), without
// sound of its own; the laptop's HDA card on PCI; a USB headset (3-3); a
// second grabber (3-4) whose card only plays; vivid's node on the platform
// bus; and a grabber (3-5) whose card has capture devices 1 and 0 and sits
// behind a first card without capture.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

namespace korvane::test {

class FakeSysfs
{
public:
    static constexpr const char* kGrabberCard = "MS2109";

    // Builds the tree under root (which must exist); false if anything
    // could not be made.
    static bool build(const QString& root)
    {
        FakeSysfs s(root);
        const QString xhci = QStringLiteral("devices/pci0000:00/0000:00:14.0");
        const QString grabber = xhci + QStringLiteral("/usb3/3-2");
        const QString camera = xhci + QStringLiteral("/usb1/1-6");
        const QString headset = xhci + QStringLiteral("/usb3/3-3");
        const QString playOnly = xhci + QStringLiteral("/usb3/3-4");
        const QString twoCards = xhci + QStringLiteral("/usb3/3-5");
        bool ok = true;
        for (const QString& usb : {grabber, camera, headset, playOnly, twoCards})
            ok &= s.usbDevice(usb);
        ok &= s.usbDevice(xhci + QStringLiteral("/usb3"));

        ok &= s.videoNode(grabber + QStringLiteral("/3-2:1.0"), 2)
            && s.videoNode(grabber + QStringLiteral("/3-2:1.0"), 3);
        ok &= s.soundCard(grabber + QStringLiteral("/3-2:1.2"), 2, kGrabberCard, {QStringLiteral("pcmC2D0c")});
        ok &= s.videoNode(camera + QStringLiteral("/1-6:1.0"), 0)
            && s.videoNode(camera + QStringLiteral("/1-6:1.0"), 1);
        ok &= s.soundCard(QStringLiteral("devices/pci0000:00/0000:00:1f.3"), 0, "PCH",
            {QStringLiteral("pcmC0D0c"), QStringLiteral("pcmC0D0p")}, false);
        ok &= s.soundCard(headset + QStringLiteral("/3-3:1.0"), 1, "Headset",
            {QStringLiteral("pcmC1D0c"), QStringLiteral("pcmC1D0p")});
        ok &= s.videoNode(playOnly + QStringLiteral("/3-4:1.0"), 4);
        ok &= s.soundCard(playOnly + QStringLiteral("/3-4:1.2"), 3, "Player", {QStringLiteral("pcmC3D0p")});
        ok &= s.videoNode(QStringLiteral("devices/platform/vivid.0"), 5, false);
        ok &= s.videoNode(twoCards + QStringLiteral("/3-5:1.0"), 6);
        ok &= s.soundCard(twoCards + QStringLiteral("/3-5:1.1"), 4, "Speaker", {QStringLiteral("pcmC4D0p")});
        ok &= s.soundCard(twoCards + QStringLiteral("/3-5:1.3"), 5, "Capture2",
            {QStringLiteral("pcmC5D1c"), QStringLiteral("pcmC5D0c"), QStringLiteral("pcmC5D0p")});
        return ok;
    }

private:
    explicit FakeSysfs(const QString& root)
        : root(root)
    { }

    bool file(const QString& path, const QByteArray& content)
    {
        if (!QDir().mkpath(root + u'/' + path.section(u'/', 0, -2)))
            return false;
        QFile f(root + u'/' + path);
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }

    bool link(const QString& path, const QString& target)
    {
        if (!QDir().mkpath(root + u'/' + path.section(u'/', 0, -2)))
            return false;
        return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root + u'/' + path).constData()) == 0;
    }

    // The path from directory `from` (relative to the root) to `to`.
    static QString relative(const QString& from, const QString& to)
    {
        return QDir(QStringLiteral("/") + from).relativeFilePath(QStringLiteral("/") + to);
    }

    bool usbDevice(const QString& dir)
    {
        return file(dir + QStringLiteral("/idVendor"), "534d\n") && file(dir + QStringLiteral("/idProduct"), "2109\n")
            && file(dir + QStringLiteral("/busnum"), "3\n");
    }

    // A class device under parent, with its class link and its device link.
    bool classDevice(const QString& parent, const QString& kind, const QString& name)
    {
        const QString dir = parent + u'/' + kind + u'/' + name;
        return file(dir + QStringLiteral("/uevent"), "MAJOR=81\n")
            && link(QStringLiteral("class/") + kind + u'/' + name, relative(QStringLiteral("class/") + kind, dir))
            && link(dir + QStringLiteral("/device"), relative(dir, parent));
    }

    bool videoNode(const QString& parent, int number, bool usbInterface = true)
    {
        if (usbInterface && !interface(parent))
            return false;
        const QString name = QStringLiteral("video%1").arg(number);
        return classDevice(parent, QStringLiteral("video4linux"), name)
            && file(parent + QStringLiteral("/video4linux/") + name + QStringLiteral("/name"), "USB Video\n");
    }

    bool soundCard(const QString& parent, int number, const char* id, const QStringList& pcms, bool usbInterface = true)
    {
        if (usbInterface && !interface(parent))
            return false;
        const QString card = QStringLiteral("card%1").arg(number);
        const QString dir = parent + QStringLiteral("/sound/") + card;
        bool ok = classDevice(parent, QStringLiteral("sound"), card)
            && file(dir + QStringLiteral("/id"), QByteArray(id) + '\n')
            && file(dir + QStringLiteral("/number"), QByteArray::number(number) + '\n');
        // The card's own devices are its children, each also a class entry.
        const QStringList children = QStringList(pcms) << QStringLiteral("controlC%1").arg(number);
        for (const QString& child : children) {
            ok &= file(dir + u'/' + child + QStringLiteral("/uevent"), "MAJOR=116\n")
                && link(
                    QStringLiteral("class/sound/") + child, relative(QStringLiteral("class/sound"), dir + u'/' + child))
                && link(dir + u'/' + child + QStringLiteral("/device"), QStringLiteral("../../") + card);
        }
        return ok;
    }

    bool interface(const QString& dir)
    {
        return QFile::exists(root + u'/' + dir + QStringLiteral("/bInterfaceNumber"))
            || file(dir + QStringLiteral("/bInterfaceNumber"),
                dir.section(u'.', -1).rightJustified(2, u'0').toLatin1() + '\n');
    }

    QString root;
};

} // namespace korvane::test
