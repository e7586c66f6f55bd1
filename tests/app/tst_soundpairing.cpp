// Which sound card is a video node's own: UsbSoundPairing on a sysfs tree
// laid out as the kernel lays it out (FakeSysfs.h), with a grabber, a laptop
// camera without sound, the laptop's HDA card, a headset on another USB
// device, a grabber whose card only plays, a platform node, and a device
// with two cards.

#include "FakeSysfs.h"
#include "app/UsbSoundPairing.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class UsbSoundPairingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pairing_data();
    void pairing();
    void linkInDevNamesItsNode();
    void noSysfs();

private:
    QTemporaryDir dir;
    QString sys;
};

void UsbSoundPairingTest::initTestCase()
{
    QVERIFY(dir.isValid());
    sys = dir.filePath(QStringLiteral("sys"));
    QVERIFY(QDir().mkpath(sys));
    QVERIFY(korvane::test::FakeSysfs::build(sys));
}

void UsbSoundPairingTest::pairing_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("expected");

    QTest::newRow("grabber: its own card") << "/dev/video2"
                                           << "plughw:CARD=MS2109,DEV=0";
    // The metadata node is a node of the same interface.
    QTest::newRow("grabber's metadata node: the same card") << "/dev/video3"
                                                            << "plughw:CARD=MS2109,DEV=0";
    // The camera is on USB too, but its device has no sound; the laptop's
    // HDA card and the headset are elsewhere.
    QTest::newRow("laptop camera: none") << "/dev/video0"
                                         << "";
    QTest::newRow("laptop camera's second node: none") << "/dev/video1"
                                                       << "";
    QTest::newRow("card that only plays: none") << "/dev/video4"
                                                << "";
    QTest::newRow("no USB device: none") << "/dev/video5"
                                         << "";
    QTest::newRow("a card without capture first, then one with devices 1 and 0") << "/dev/video6"
                                                                                 << "plughw:CARD=Capture2,DEV=0";
    QTest::newRow("node not in sysfs: none") << "/dev/video9"
                                             << "";
    QTest::newRow("no node: none") << ""
                                   << "";
}

void UsbSoundPairingTest::pairing()
{
    QFETCH(QString, node);
    QFETCH(QString, expected);
    QCOMPARE(UsbSoundPairing(sys).captureDeviceFor(node), expected);
}

// udev's links (/dev/v4l/by-id/...) lead to the node; the node's name is
// what sysfs knows it by.
void UsbSoundPairingTest::linkInDevNamesItsNode()
{
    const QString dev = dir.filePath(QStringLiteral("dev"));
    QVERIFY(QDir().mkpath(dev + QStringLiteral("/v4l/by-id")));
    QFile node(dev + QStringLiteral("/video2"));
    QVERIFY(node.open(QIODevice::WriteOnly));
    node.close();
    const QString byId = dev + QStringLiteral("/v4l/by-id/usb-MACROSILICON_USB_Video-video-index0");
    QCOMPARE(::symlink("../../video2", QFile::encodeName(byId).constData()), 0);
    QCOMPARE(UsbSoundPairing(sys).captureDeviceFor(byId), QStringLiteral("plughw:CARD=MS2109,DEV=0"));
}

void UsbSoundPairingTest::noSysfs()
{
    QCOMPARE(UsbSoundPairing(dir.filePath(QStringLiteral("nothing"))).captureDeviceFor(QStringLiteral("/dev/video2")),
        QString());
}

QTEST_GUILESS_MAIN(UsbSoundPairingTest)
#include "tst_soundpairing.moc"
