// Outside data that is odd but legal, end to end: video nodes whose names
// hold blanks, percent signs and bytes beyond ASCII (from the dialog's list
// through the settings to the very node the capture thread opens), a node
// that disappears between listing and opening, an ALSA device whose name is
// not valid UTF-8, and settings on a read-only file system. Nothing may
// crash, and nothing the user chose may get lost or turn into something else.
//
// The dialog lists the real /dev, so the test runs in a private /dev (a
// mount namespace of its own, see PrivateDev.h); it needs root for that and
// skips otherwise.

#include "CiSkip.h"
#include "FakeV4L2.h"
#include "PrivateDev.h"
#include "StatusLine.h"
#include "StreamingDevice.h"
#include "app/DeviceDialog.h"
#include "app/MainWindow.h"
#include "capture/CaptureThread.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstring>

using korvane::test::FakeV4L2;
using korvane::test::PrivateDev;
using korvane::test::shownStatus;

namespace {

// Raw node names as they sit in /dev.
const QByteArray kBlanks = "video cam 1";
const QByteArray kPercent = "video%1 %2";
const QByteArray kUmlaut = "video-\xc3\xbc"; // "video-ü" in UTF-8
const QByteArray kNotUtf8 = "video\xff";
const QByteArray kVanishing = "video0";

bool g_privateDev = false;
QString g_whyNot;
QTemporaryDir* g_roDir = nullptr;
bool g_roTree = false;

QString path(const QByteArray& name)
{
    return QFile::decodeName("/dev/" + name);
}

QComboBox* combo(DeviceDialog& dialog, int which)
{
    return dialog.findChildren<QComboBox*>().value(which); // video, audio, frame rate
}

int indexOfData(const QComboBox* c, const QString& data)
{
    for (int i = 0; i < c->count(); ++i)
        if (c->itemData(i, Qt::UserRole).toString() == data)
            return i;
    return -1;
}

QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace

class BadInputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void oddNodeNames_data();
    void oddNodeNames();
    void nodeVanishesBetweenListingAndOpening();
    void alsaNameNotUtf8();
    void readOnlySettings();

private:
    std::unique_ptr<FakeV4L2> fake;
    QTemporaryDir alsaDir;
};

void BadInputTest::initTestCase()
{
    if (!g_privateDev)
        KORVANE_SKIP_UNLESS_CI(QStringLiteral("no private /dev: ") + g_whyNot);
    // A capture device named with a byte that is not UTF-8, as a user's own
    // configuration may have it, and a silent playback default.
    const QString conf = alsaDir.filePath(QStringLiteral("asound.conf"));
    QFile f(conf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("pcm.\"mic\xe9\" { type null hint { show on description \"Mikrofon\" } }\n"
            "pcm.default { type null }\n");
    f.close();
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(conf));
    snd_config_update_free_global();
}

void BadInputTest::init()
{
    fake = std::make_unique<FakeV4L2>();
    FakeV4L2::Device dev = korvane::test::streamingDevice();
    for (const QByteArray& name : {kBlanks, kPercent, kUmlaut, kNotUtf8, kVanishing}) {
        dev.card = "Grabber " + name.left(6);
        fake->addDevice(("/dev/" + name).toStdString(), dev);
    }
}

void BadInputTest::cleanup()
{
    QCOMPARE(fake->openDescriptors(), 0);
    QCOMPARE(fake->liveMappings(), 0);
    fake.reset();
}

void BadInputTest::oddNodeNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("listed");
    QTest::newRow("blanks") << kBlanks << true;
    QTest::newRow("percent signs") << kPercent << true;
    QTest::newRow("UTF-8 beyond ASCII") << kUmlaut << true;
    // The toolkit decodes file names as UTF-8; a byte that is none comes back
    // as U+FFFD, a name under which the node cannot be opened again, so it is
    // not listed (rather than listed and failing later).
    QTest::newRow("not UTF-8") << kNotUtf8 << false;
}

// Listed under its own name, chosen, stored and read back unchanged, and
// opened by the capture thread as exactly that node.
void BadInputTest::oddNodeNames()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, listed);
    const QString p = path(name);

    DeviceDialog dialog;
    QComboBox* video = combo(dialog, 0);
    QVERIFY(video);
    const int index = indexOfData(video, p);
    if (!listed) {
        QCOMPARE(index, -1);
        for (int i = 0; i < video->count(); ++i)
            QVERIFY(!video->itemText(i).contains(QChar(0xfffd)));
        return;
    }
    QVERIFY2(index >= 0, qPrintable(p));
    QVERIFY(video->itemText(index).startsWith(p + QStringLiteral("  [Grabber ")));
    dialog.setPreselectedVideo(p);
    QCOMPARE(dialog.selectedVideoDevice(), p);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Korvane.conf"));
    {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("device/video"), p);
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    const QString stored = QSettings(file, QSettings::IniFormat).value(QStringLiteral("device/video")).toString();
    QCOMPARE(stored, p);

    MainWindow window(stored, QString(), 30);
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(fake->framesDelivered() >= 3, 5000);
    const auto opens = fake->calls();
    bool openedThatNode = false;
    for (const auto& c : opens)
        openedThatNode |= c.what == "open" && c.result >= 0 && c.path == ("/dev/" + name).toStdString();
    QVERIFY(openedThatNode);
    QTRY_VERIFY(shownStatus(window.statusBar()).contains(QStringLiteral("Video: ") + p + QStringLiteral("   ")));
    QVERIFY(!shownStatus(window.statusBar()).startsWith(QStringLiteral("⚠")));
}

// Listed, then gone by the time capture starts: one clear message, the window
// stays usable, and once the node is back a new window streams from it.
void BadInputTest::nodeVanishesBetweenListingAndOpening()
{
    const QString p = path(kVanishing);
    QString chosen;
    {
        DeviceDialog dialog;
        dialog.setPreselectedVideo(p);
        chosen = dialog.selectedVideoDevice();
    }
    QCOMPARE(chosen, p);
    fake->configure("/dev/" + kVanishing.toStdString(), [](FakeV4L2::Device& d) { d.openErrno = ENOENT; });
    {
        MainWindow window(chosen, QString(), 30);
        window.show();
        const QString expected = QStringLiteral("⚠  Kann %1 nicht öffnen: %2").arg(p, errorText(ENOENT));
        QTRY_COMPARE_WITH_TIMEOUT(shownStatus(window.statusBar()), expected, 5000);
        QCOMPARE(fake->framesDelivered(), 0);
        QVERIFY(window.isVisible());
        window.close();
    }
    fake->configure("/dev/" + kVanishing.toStdString(), [](FakeV4L2::Device& d) { d.openErrno = 0; });
    MainWindow again(chosen, QString(), 30);
    again.show();
    QTRY_VERIFY_WITH_TIMEOUT(fake->framesDelivered() >= 3, 5000);
}

// An ALSA name that is no UTF-8 is still listed, readable, and stored as
// listed. Opening it either works, or (where the original byte cannot be
// recovered from the text) ends in one clear message naming the device as
// listed; either way the picture goes on.
void BadInputTest::alsaNameNotUtf8()
{
    QString chosen;
    {
        DeviceDialog dialog;
        QComboBox* audio = combo(dialog, 1);
        QVERIFY(audio);
        const QString name = QStringLiteral("mic\u00e9"); // the byte 0xe9 read as Latin-1
        const int index = indexOfData(audio, name);
        QVERIFY2(index >= 0, "device with a name that is not UTF-8 not listed");
        QCOMPARE(audio->itemText(index), name + QStringLiteral("  [Mikrofon]"));
        dialog.setPreselectedAudio(name);
        chosen = dialog.selectedAudioDevice();
        QCOMPARE(chosen, name);
    }
    MainWindow window(path(kBlanks), chosen, 30);
    window.show();
    auto* capture = window.captureThread.get();
    QVERIFY(capture);
    int frames = 0;
    connect(capture, &CaptureThread::frameReady, this, [&] { ++frames; });
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 10, 5000);
    const QString message = shownStatus(window.statusBar());
    if (message.startsWith(QStringLiteral("⚠")))
        QVERIFY2(message.startsWith(QStringLiteral("⚠  Audio-Capture '") + chosen
                     + QStringLiteral("' konnte nicht geöffnet werden: ")),
            qPrintable(message));
    const int before = frames;
    QTRY_VERIFY_WITH_TIMEOUT(frames >= before + 5, 5000);
}

// Settings on a read-only file system: the choice cannot be stored, which
// the program does not report, but the stored file stays as it was and the
// run goes on with the values chosen.
void BadInputTest::readOnlySettings()
{
    if (!g_roTree)
        KORVANE_SKIP_UNLESS_CI(QStringLiteral("no read-only file system for the settings"));
    const QString file = g_roDir->filePath(QStringLiteral("korvane/Korvane.conf"));
    QFile before(file);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray original = before.readAll();
    before.close();

    {
        // The calls of the start-up loop, in its order.
        QSettings settings(file, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("device/video")).toString(), QStringLiteral("/dev/video7"));
        settings.setValue(QStringLiteral("device/video"), path(kUmlaut));
        settings.setValue(QStringLiteral("device/audio"), QString());
        settings.setValue(QStringLiteral("device/fps"), 60);
        settings.sync();
        QCOMPARE(settings.status(), QSettings::AccessError);
        // Within the run the choice holds.
        QCOMPARE(settings.value(QStringLiteral("device/video")).toString(), path(kUmlaut));
    }
    QFile after(file);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), original);
    QCOMPARE(QDir(g_roDir->filePath(QStringLiteral("korvane"))).entryList(QDir::Files | QDir::Hidden),
        QStringList {QStringLiteral("Korvane.conf")});

    // A settings file that does not exist on a read-only file system.
    QSettings fresh(g_roDir->filePath(QStringLiteral("other/Korvane.conf")), QSettings::IniFormat);
    QCOMPARE(
        fresh.value(QStringLiteral("device/audio"), QStringLiteral("default")).toString(), QStringLiteral("default"));
    fresh.setValue(QStringLiteral("device/fps"), 25);
    fresh.sync();
    QVERIFY(fresh.status() != QSettings::NoError);
    QVERIFY(!QFileInfo::exists(g_roDir->filePath(QStringLiteral("other"))));
}

int main(int argc, char** argv)
{
    // The namespace must exist before any thread does.
    g_privateDev = PrivateDev::enter({kBlanks, kPercent, kUmlaut, kNotUtf8, kVanishing}, &g_whyNot);
    QApplication app(argc, argv);
    QTemporaryDir roDir;
    g_roDir = &roDir;
    if (g_privateDev)
        g_roTree = PrivateDev::readOnlyTree(QFile::encodeName(roDir.path()),
            {{"korvane/Korvane.conf", "[device]\nvideo=/dev/video7\naudio=hw:1,0\nfps=50\n"}});
    BadInputTest test;
    const int rc = QTest::qExec(&test, argc, argv);
    if (g_roTree)
        umount(QFile::encodeName(roDir.path()).constData());
    return rc;
}

#include "tst_bad_input.moc"
