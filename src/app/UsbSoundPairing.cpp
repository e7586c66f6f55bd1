/*
 * Matches a video node to a sound card purely by comparing sysfs paths; no device is opened. The
 * node's class entry and each sound card go through the same helper, which resolves them to the
 * canonical path of their USB device, so equal strings mean the same device. A lookup that finds
 * nothing ends in an empty string. Only the root path is kept between calls, so each call reads
 * the tree afresh.
 */
#include "app/UsbSoundPairing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// A small sysfs attribute, without its line end.
QString attribute(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(256)).trimmed();
}

} // namespace

UsbSoundPairing::UsbSoundPairing(QString sysfsRoot)
    : root(std::move(sysfsRoot))
{ }

QString UsbSoundPairing::usbDeviceOf(const QString& classDevice) const
{
    // The class device's "device" link leads to its parent: for uvcvideo and
    // snd-usb-audio a USB interface, whose own parent is the USB device.
    const QString parent = QFileInfo(classDevice + QStringLiteral("/device")).canonicalFilePath();
    if (parent.isEmpty())
        return {};
    if (QFileInfo::exists(parent + QStringLiteral("/idVendor")))
        return parent;
    // Only an interface may step up to its parent: .../1-2/1-2:1.0 gives .../1-2. Other parents
    // are not on USB by this test.
    if (!QFileInfo::exists(parent + QStringLiteral("/bInterfaceNumber")))
        return {};
    const QString device = QFileInfo(parent).path();
    return QFileInfo::exists(device + QStringLiteral("/idVendor")) ? device : QString();
}

QString UsbSoundPairing::captureDeviceFor(const QString& videoPath) const
{
    if (videoPath.isEmpty())
        return {};
    // A link in /dev (as udev makes them) names the node it points to.
    const QFileInfo node(videoPath);
    const QString canonical = node.canonicalFilePath();
    // A node that does not exist has no canonical path; the last part of the given path then
    // serves as its name.
    const QString name = canonical.isEmpty() ? node.fileName() : QFileInfo(canonical).fileName();
    if (name.isEmpty())
        return {};
    const QString usb = usbDeviceOf(root + QStringLiteral("/class/video4linux/") + name);
    if (usb.isEmpty())
        return {};

    const QDir sound(root + QStringLiteral("/class/sound"));
    static const QRegularExpression cardName(QStringLiteral("^card(\\d+)$"));
    std::vector<std::pair<int, QString>> cards;
    for (const QString& entry : sound.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch m = cardName.match(entry);
        if (m.hasMatch())
            cards.emplace_back(m.captured(1).toInt(), entry);
    }
    // Sorted by number, so card2 is tried before card10, which an order by name would reverse.
    std::sort(cards.begin(), cards.end());

    for (const auto& [number, entry] : cards) {
        const QString card = sound.filePath(entry);
        if (usbDeviceOf(card) != usb)
            continue;
        // Its capture devices are the pcmC<card>D<device>c entries.
        const QRegularExpression capture(QStringLiteral("^pcmC%1D(\\d+)c$").arg(number));
        // -1 means no capture entry so far. With pcmC1D0p, pcmC1D10c and pcmC1D2c on card 1 the
        // result is 2.
        int lowest = -1;
        for (const QString& pcm : QDir(card).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QRegularExpressionMatch m = capture.match(pcm);
            if (m.hasMatch() && (lowest < 0 || m.captured(1).toInt() < lowest))
                lowest = m.captured(1).toInt();
        }
        const QString id = attribute(card + QStringLiteral("/id"));
        // A card that only plays, or whose id cannot be read, is passed over and the search goes
        // on.
        if (lowest >= 0 && !id.isEmpty())
            return QStringLiteral("plughw:CARD=%1,DEV=%2").arg(id).arg(lowest);
    }
    return {};
}
