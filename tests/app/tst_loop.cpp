// The program end to end: the real binary in a real X server (Xvfb), driven
// with real key presses (xdotool, through XTEST) and closed the way a window
// manager closes a window (a WM_DELETE_WINDOW client message). Each run gets
// its own configuration directory and ALSA configuration, and its own /dev:
// the binary runs in a mount namespace in which a directory of the test is
// bound over /dev, so the test decides, even while the program runs, which
// video nodes the next dialog finds. Those nodes are FIFOs: listed under
// their bare path, refused by the capture thread, which is all the loop needs.
// Where a test needs them, a sysfs tree of the test's own is bound over /sys
// (a USB grabber with its sound card, a laptop camera), and a node that
// answers like a capture device is preloaded into the program (the
// benchmark's fake device, which states the card and bus_info it is given).
// Needs root (for the namespace), Xvfb and xdotool; skips otherwise.

#include "CiSkip.h"
#include "FakeSysfs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr int kTimeout = 15000; // ms for anything the program should do at once
const QString kDialogTitle = QStringLiteral("Korvane \u2013 Ger\u00e4t ausw\u00e4hlen");
const QString kWindowTitle = QStringLiteral("Korvane");
const QString kErrorTitle = QStringLiteral("Fehler");

// Children die with the test, whatever ends it.
void dieWithParent(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// The X server, and the few requests a window manager would make.
class XServer
{
public:
    ~XServer()
    {
        if (connection)
            xcb_disconnect(connection);
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            if (!xvfb.waitForFinished(3000)) {
                xvfb.kill();
                xvfb.waitForFinished(3000);
            }
        }
    }

    QString start()
    {
        dieWithParent(xvfb);
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        xvfb.start(
            QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
        if (!xvfb.waitForStarted(kTimeout))
            return QStringLiteral("Xvfb does not start");
        QByteArray number;
        QElapsedTimer timer;
        timer.start();
        while (!number.contains('\n') && timer.elapsed() < kTimeout && xvfb.state() == QProcess::Running) {
            xvfb.waitForReadyRead(200);
            number += xvfb.readAllStandardOutput();
        }
        if (!number.contains('\n'))
            return QStringLiteral("Xvfb names no display: ") + QString::fromLocal8Bit(xvfb.readAllStandardError());
        display = u':' + QString::fromLatin1(number.trimmed());
        connection = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(connection))
            return QStringLiteral("cannot connect to ") + display;
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        netWmName = atom("_NET_WM_NAME");
        utf8String = atom("UTF8_STRING");
        wmProtocols = atom("WM_PROTOCOLS");
        wmDeleteWindow = atom("WM_DELETE_WINDOW");
        return {};
    }

    struct Window {
        xcb_window_t id = 0;
        QString title;
    };

    // Mapped top-level windows (without a window manager: the root's children).
    QList<Window> viewable()
    {
        QList<Window> windows;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr), &free);
        if (!tree)
            return windows;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
                xcb_get_window_attributes_reply(
                    connection, xcb_get_window_attributes(connection, children[i]), nullptr),
                &free);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                windows.append({children[i], title(children[i])});
        }
        return windows;
    }

    // What a window manager sends when its close button is clicked.
    void closeLikeWindowManager(xcb_window_t window)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = wmProtocols;
        event.data.data32[0] = wmDeleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection);
    }

    // The window's content as the server holds it, with its size in front:
    // width and height (two bytes each), then the pixels. Empty when the
    // window cannot be read.
    QByteArray image(xcb_window_t window)
    {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &free);
        if (!geometry)
            return {};
        std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> reply(
            xcb_get_image_reply(connection,
                xcb_get_image(
                    connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u),
                nullptr),
            &free);
        if (!reply)
            return {};
        QByteArray result;
        for (uint16_t v : {geometry->width, geometry->height})
            result.append(char(v >> 8)).append(char(v & 0xff));
        return result.append(
            reinterpret_cast<const char*>(xcb_get_image_data(reply.get())), xcb_get_image_data_length(reply.get()));
    }

    QString display;

private:
    xcb_atom_t atom(const char* name)
    {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr),
            &free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    QString title(xcb_window_t window)
    {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
            xcb_get_property_reply(
                connection, xcb_get_property(connection, 0, window, netWmName, utf8String, 0, 1024), nullptr),
            &free);
        if (!reply)
            return {};
        return QString::fromUtf8(
            static_cast<const char*>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get()));
    }

    QProcess xvfb;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t netWmName = 0, utf8String = 0, wmProtocols = 0, wmDeleteWindow = 0;
};

} // namespace

struct Settings {
    QString video, audio, fps;
    bool operator==(const Settings&) const = default;
};
Q_DECLARE_METATYPE(Settings)

char* toString(const Settings& s)
{
    return QTest::toString(QStringLiteral("video=%1 audio=%2 fps=%3").arg(s.video, s.audio, s.fps));
}

// The identity stored beside the path.
struct Identity {
    QString busInfo, card;
    bool operator==(const Identity&) const = default;
};

char* toString(const Identity& i)
{
    return QTest::toString(QStringLiteral("videoBusInfo=%1 videoCard=%2").arg(i.busInfo, i.card));
}

class LoopTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cancelWritesNothing_data();
    void cancelWritesNothing();
    void firstStartAndWindowManagerClose();
    void choiceStoredAndEscReturnsToDialog();
    void emptyChoiceShowsErrorAndKeepsSettings();
    void damagedSettings_data();
    void damagedSettings();
    void standardOptions();
    void noGraphicalSession_data();
    void noGraphicalSession();
    void firstStartPairsTheGrabbersSound_data();
    void firstStartPairsTheGrabbersSound();
    void identityStored();
    void grabberFoundAgainAfterRenumbering_data();
    void grabberFoundAgainAfterRenumbering();

private:
    void startProgram(
        const QStringList& arguments = {}, bool withDisplay = true, const QMap<QString, QString>& extra = {});
    XServer::Window waitForWindow(const QString& title, xcb_window_t notThis = 0);
    // Starts the program, answers its first dialog with `keys` and Return and
    // waits for the window titled `title`; its id is 0 where a step did not come.
    XServer::Window startAndAccept(const QStringList& keys = {}, const QString& title = kWindowTitle);
    void waitForGone(xcb_window_t window);
    void press(xcb_window_t window, const QStringList& keys);
    void expectExitZero();
    QByteArray boxImage(xcb_window_t window);
    bool sameAsReference(const QByteArray& shown, const QString& text, const char* buttons);
    void addVideoNodes(const QStringList& names);
    void writeSettingsFile(const QByteArray& content);
    QString settingsPath() const;
    Settings stored() const;
    Identity storedIdentity() const;
    int threads() const;
    // The program sees this sysfs tree; /sys stays when it is not called.
    void useFakeSysfs();
    // The preloaded fake device answers for this path of the private /dev.
    void useFakeDevice(const QString& path, const QByteArray& card, const QByteArray& busInfo);

    XServer x;
    QString skipReason;
    std::unique_ptr<QTemporaryDir> run; // per test: config, home, runtime, dev
    QProcess program;
    xcb_window_t shownBox = 0; // the program's error box, while it is compared
    QString fakeSys; // bound over /sys when set
    QMap<QString, QString> fakeDevice; // the preloaded device's environment, when set
};

void LoopTest::initTestCase()
{
    for (const char* tool : {"Xvfb", "xdotool", "unshare", "mount", "sh"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            KORVANE_SKIP_UNLESS_CI(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool)));
    if (geteuid() != 0)
        KORVANE_SKIP_UNLESS_CI(QStringLiteral("needs root to give the program a private /dev"));
    // Can this machine give a process a /dev of its own?
    QTemporaryDir probe;
    QVERIFY(probe.isValid());
    QFile marker(probe.filePath(QStringLiteral("probe")));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QProcess check;
    dieWithParent(check);
    check.start(QStringLiteral("unshare"),
        {"-m", "sh", "-c", "mount --make-rprivate / && mount --bind \"$1\" /dev && test -e /dev/probe", "sh",
            probe.path()});
    if (!check.waitForFinished(kTimeout) || check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0)
        KORVANE_SKIP_UNLESS_CI(
            QStringLiteral("no private /dev here: ") + QString::fromLocal8Bit(check.readAllStandardError()));
    const QString failure = x.start();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(QFileInfo(QStringLiteral(KORVANE_BINARY)).isExecutable());
}

void LoopTest::init()
{
    fakeSys.clear();
    fakeDevice.clear();
    run = std::make_unique<QTemporaryDir>();
    QVERIFY(run->isValid());
    for (const char* sub : {"config", "home", "runtime", "dev"})
        QVERIFY(QDir(run->path()).mkdir(QString::fromLatin1(sub)));
    QFile::setPermissions(
        run->filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile alsa(run->filePath(QStringLiteral("alsa.conf")));
    QVERIFY(alsa.open(QIODevice::WriteOnly));
    // Two capture sources besides "default", which stays undefined: the audio
    // thread fails at once instead of reaching for a sound card.
    alsa.write("pcm.mic { type null hint { show on description \"Mikrofon|IOIDInput\" } }\n"
               "pcm.line { type null hint.description \"Line-In\" }\n");
}

void LoopTest::cleanup()
{
    if (program.state() != QProcess::NotRunning) {
        program.kill();
        program.waitForFinished(5000);
    }
    run.reset();
}

void LoopTest::startProgram(const QStringList& arguments, bool withDisplay, const QMap<QString, QString>& extra)
{
    QProcessEnvironment env;
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    // A sanitizer build of the program reports under the suite's options.
    for (const char* name : {"PATH", "UBSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"})
        if (outer.contains(QString::fromLatin1(name)))
            env.insert(QString::fromLatin1(name), outer.value(QString::fromLatin1(name)));
    // For a sanitizer build of the program. The xcb platform brings in two
    // libraries that the offscreen tests never load: libxkbcommon-x11 hands
    // strndup() a bounded buffer without NUL (legal, but refused by strict
    // string checks), and libdbus keeps a buffer until exit.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
        outer.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    QString lsan = outer.value(QStringLiteral("LSAN_OPTIONS"));
    QByteArray suppressions;
    const QRegularExpressionMatch named = QRegularExpression(QStringLiteral("(?:^|:)suppressions=([^:]*)")).match(lsan);
    if (named.hasMatch()) {
        QFile file(named.captured(1));
        if (file.open(QIODevice::ReadOnly))
            suppressions = file.readAll();
    }
    QFile combined(run->filePath(QStringLiteral("lsan.supp")));
    QVERIFY(combined.open(QIODevice::WriteOnly));
    combined.write(suppressions + "\nleak:libdbus-1.so.3\n");
    combined.close();
    env.insert(QStringLiteral("LSAN_OPTIONS"), lsan + QStringLiteral(":suppressions=") + combined.fileName());
    env.insert(QStringLiteral("HOME"), run->filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), run->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), run->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), run->filePath(QStringLiteral("alsa.conf")));
    if (withDisplay) {
        env.insert(QStringLiteral("DISPLAY"), x.display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());
    for (auto it = fakeDevice.cbegin(); it != fakeDevice.cend(); ++it)
        env.insert(it.key(), it.value());
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    dieWithParent(program);
    // The preload goes to the program alone, not to the tools that set up
    // its namespace.
    program.start(QStringLiteral("unshare"),
        QStringList {"-m", "sh", "-c",
            "d=$1; s=$2; shift 2; mount --make-rprivate / && mount --bind \"$d\" /dev"
            " && { [ -z \"$s\" ] || mount --bind \"$s\" /sys; } || exit 126;"
            " [ -z \"$KORVANE_PRELOAD\" ] || export LD_PRELOAD=\"$KORVANE_PRELOAD\"; exec \"$@\"",
            "sh", run->filePath(QStringLiteral("dev")), fakeSys, QStringLiteral(KORVANE_BINARY)}
            + arguments);
    QVERIFY(program.waitForStarted(kTimeout));
}

XServer::Window LoopTest::waitForWindow(const QString& title, xcb_window_t notThis)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kTimeout) {
        for (const XServer::Window& window : x.viewable())
            if (window.title == title && window.id != notThis)
                return window;
        if (program.state() == QProcess::NotRunning)
            break;
        QTest::qWait(30);
    }
    QStringList shown;
    for (const XServer::Window& window : x.viewable())
        shown << window.title;
    qWarning().noquote() << "program output:" << program.readAll();
    qWarning() << "windows shown:" << shown;
    return {};
}

XServer::Window LoopTest::startAndAccept(const QStringList& keys, const QString& title)
{
    startProgram();
    const XServer::Window dialog = waitForWindow(kDialogTitle);
    if (!dialog.id)
        return {};
    press(dialog.id, keys + QStringList {"Return"});
    return waitForWindow(title);
}

void LoopTest::waitForGone(xcb_window_t id)
{
    auto present = [&] {
        for (const XServer::Window& window : x.viewable())
            if (window.id == id)
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!present(), kTimeout);
}

void LoopTest::press(xcb_window_t window, const QStringList& keys)
{
    // Without a window manager nothing gives a new window the focus; XTEST
    // key events go to the window that has it.
    QProcess xdotool;
    dieWithParent(xdotool);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.display);
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"),
        QStringList {"windowfocus", "--sync", QString::number(window)}
            + (keys.isEmpty() ? QStringList() : QStringList {"key", "--delay", "60"} + keys));
    QVERIFY(xdotool.waitForFinished(kTimeout));
    QCOMPARE(xdotool.exitCode(), 0);
}

// A box's picture once it has been drawn with the keyboard focus, so that a
// box drawn later under the same conditions looks the same.
QByteArray LoopTest::boxImage(xcb_window_t window)
{
    press(window, {});
    QByteArray last;
    QElapsedTimer timer;
    timer.start();
    // Settled when two reads a moment apart agree.
    while (timer.elapsed() < kTimeout) {
        QTest::qWait(150);
        const QByteArray now = x.image(window);
        if (!now.isEmpty() && now == last)
            return now;
        last = now;
    }
    return {};
}

bool LoopTest::sameAsReference(const QByteArray& shown, const QString& text, const char* buttons)
{
    QProcess reference;
    dieWithParent(reference);
    QProcessEnvironment env = program.processEnvironment();
    reference.setProcessEnvironment(env);
    reference.setProcessChannelMode(QProcess::MergedChannels);
    reference.start(QStringLiteral(ERRORBOX_REFERENCE), {kErrorTitle, text, QString::fromLatin1(buttons)});
    if (!reference.waitForStarted(kTimeout))
        return false;
    XServer::Window box;
    QElapsedTimer timer;
    timer.start();
    while (!box.id && timer.elapsed() < kTimeout && reference.state() == QProcess::Running) {
        for (const XServer::Window& window : x.viewable())
            if (window.title == kErrorTitle && window.id != shownBox)
                box = window;
        if (!box.id)
            QTest::qWait(30);
    }
    const QByteArray image = box.id ? boxImage(box.id) : QByteArray();
    reference.kill();
    reference.waitForFinished(5000);
    if (box.id)
        waitForGone(box.id);
    if (image.isEmpty()) {
        qWarning().noquote() << "reference box not shown:" << reference.readAll();
        return false;
    }
    if (image.size() != shown.size())
        return false;
    int differ = 0;
    for (qsizetype i = 4; i < image.size(); ++i)
        differ += image[i] != shown[i];
    return differ == 0;
}

void LoopTest::expectExitZero()
{
    if (!program.waitForFinished(kTimeout)) {
        qWarning().noquote() << "program output:" << program.readAll();
        QFAIL("the program did not end");
    }
    if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
        qWarning().noquote() << "program output:" << program.readAll();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void LoopTest::addVideoNodes(const QStringList& names)
{
    for (const QString& name : names)
        QCOMPARE(mkfifo(QFile::encodeName(run->filePath(QStringLiteral("dev/") + name)).constData(), 0600), 0);
}

QString LoopTest::settingsPath() const
{
    return run->filePath(QStringLiteral("config/korvane/Korvane.conf"));
}

void LoopTest::writeSettingsFile(const QByteArray& content)
{
    QVERIFY(QDir().mkpath(run->filePath(QStringLiteral("config/korvane"))));
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

Settings LoopTest::stored() const
{
    if (!QFileInfo(settingsPath()).isFile())
        return {QStringLiteral("<no file>"), {}, {}};
    QSettings settings(settingsPath(), QSettings::IniFormat);
    auto value = [&](const char* key) {
        const QVariant v = settings.value(QString::fromLatin1(key));
        return v.isValid() ? v.toString() : QStringLiteral("<absent>");
    };
    return {value("device/video"), value("device/audio"), value("device/fps")};
}

Identity LoopTest::storedIdentity() const
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    auto value = [&](const char* key) {
        const QVariant v = settings.value(QString::fromLatin1(key));
        return v.isValid() ? v.toString() : QStringLiteral("<absent>");
    };
    return {value("device/videoBusInfo"), value("device/videoCard")};
}

void LoopTest::useFakeSysfs()
{
    fakeSys = run->filePath(QStringLiteral("sys"));
    QVERIFY(QDir().mkpath(fakeSys));
    QVERIFY(korvane::test::FakeSysfs::build(fakeSys));
}

void LoopTest::useFakeDevice(const QString& path, const QByteArray& card, const QByteArray& busInfo)
{
#ifdef KORVANE_FAKE_DEVICE
    // A small YUYV picture, so that the window has something to show.
    QByteArray frames("KVFR", 4);
    for (quint32 v : {quint32(0x56595559), quint32(64), quint32(48), quint32(1), quint32(64 * 48 * 2)})
        frames.append(reinterpret_cast<const char*>(&v), 4);
    frames += QByteArray(64 * 48 * 2, char(128));
    QFile file(run->filePath(QStringLiteral("picture.frames")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(frames), frames.size());
    fakeDevice = {{QStringLiteral("KORVANE_PRELOAD"), QStringLiteral(KORVANE_FAKE_DEVICE)},
        {QStringLiteral("KORVANE_BENCH_DEVICE"), path}, {QStringLiteral("KORVANE_BENCH_FRAMES"), file.fileName()},
        {QStringLiteral("KORVANE_BENCH_FPS"), QStringLiteral("30")},
        {QStringLiteral("KORVANE_BENCH_CARD"), QString::fromLatin1(card)},
        {QStringLiteral("KORVANE_BENCH_BUS_INFO"), QString::fromLatin1(busInfo)}};
#else
    Q_UNUSED(path);
    Q_UNUSED(card);
    Q_UNUSED(busInfo);
    QSKIP("built without the preloaded fake device (a sanitizer build)");
#endif
}

int LoopTest::threads() const
{
    return int(QDir(QStringLiteral("/proc/%1/task").arg(program.processId()))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

void LoopTest::cancelWritesNothing_data()
{
    QTest::addColumn<bool>("windowManager");
    QTest::newRow("Esc") << false;
    QTest::newRow("window manager closes the dialog") << true;
}

void LoopTest::cancelWritesNothing()
{
    QFETCH(bool, windowManager);
    addVideoNodes({"video0"});
    startProgram();
    const XServer::Window dialog = waitForWindow(kDialogTitle);
    QVERIFY(dialog.id);
    if (windowManager)
        x.closeLikeWindowManager(dialog.id);
    else
        press(dialog.id, {"Escape"});
    expectExitZero();
    QVERIFY(QDir(run->filePath(QStringLiteral("config"))).isEmpty());
}

void LoopTest::firstStartAndWindowManagerClose()
{
    addVideoNodes({"video0", "video1"});
    const XServer::Window window = startAndAccept();
    QVERIFY(window.id);
    // First start: nothing stored, so the first device, the system default and 30 fps.
    QCOMPARE(stored(), (Settings {"/dev/video0", "default", "30"}));
    x.closeLikeWindowManager(window.id);
    expectExitZero();
    QCOMPARE(stored(), (Settings {"/dev/video0", "default", "30"}));
}

void LoopTest::choiceStoredAndEscReturnsToDialog()
{
    addVideoNodes({"video0", "video1"});
    startProgram();
    XServer::Window dialog = waitForWindow(kDialogTitle);
    QVERIFY(dialog.id);
    const int threadsInDialog = threads();
    // Second video node; third audio entry (default, mic, line); 25 fps.
    press(dialog.id, {"Down", "Tab", "Down", "Down", "Tab", "Up", "Return"});
    XServer::Window window = waitForWindow(kWindowTitle);
    QVERIFY(window.id);
    const Settings choice {"/dev/video1", "line", "25"};
    QCOMPARE(stored(), choice);

    for (int cycle = 0; cycle < 2; ++cycle) {
        press(window.id, {"Escape"});
        dialog = waitForWindow(kDialogTitle, dialog.id);
        QVERIFY(dialog.id);
        waitForGone(window.id);
        // The window's worker threads are gone with it.
        QTRY_COMPARE_WITH_TIMEOUT(threads(), threadsInDialog, kTimeout);
        // The new dialog comes preset with the stored choice: accepting it
        // unchanged stores the same values again.
        press(dialog.id, {"Return"});
        window = waitForWindow(kWindowTitle, window.id);
        QVERIFY(window.id);
        QCOMPARE(stored(), choice);
    }
    press(window.id, {"Escape"});
    dialog = waitForWindow(kDialogTitle, dialog.id);
    QVERIFY(dialog.id);
    press(dialog.id, {"Escape"});
    expectExitZero();
    QCOMPARE(stored(), choice);
}

void LoopTest::emptyChoiceShowsErrorAndKeepsSettings()
{
    // Not as QSettings would write it, so that any rewrite shows.
    const QByteArray before = "; von Hand\n[device]\nvideo = /dev/video1\nfps=25\naudio=line\n";
    writeSettingsFile(before);
    startProgram(); // no video node: the dialog offers only the placeholder
    XServer::Window dialog = waitForWindow(kDialogTitle);
    QVERIFY(dialog.id);
    press(dialog.id, {"Tab", "Up", "Tab", "Down", "Return"}); // mic, 30 fps: a choice that must not be stored
    const XServer::Window box = waitForWindow(kErrorTitle);
    QVERIFY(box.id);
    shownBox = box.id;
    // What the box says and offers: pixel for pixel the box that the toolkit
    // draws for the title "Fehler", the text and the single OK button, and
    // not the one for a text that differs in one character, nor the one with
    // a second button.
    const QByteArray shown = boxImage(box.id);
    QVERIFY(!shown.isEmpty());
    QVERIFY(sameAsReference(shown, QStringLiteral("Kein g\u00fcltiges Video-Ger\u00e4t ausgew\u00e4hlt."), "ok"));
    QVERIFY(!sameAsReference(shown, QStringLiteral("Kein g\u00fcltiges Video-Ger\u00e4t ausgew\u00e4hlt!"), "ok"));
    QVERIFY(
        !sameAsReference(shown, QStringLiteral("Kein g\u00fcltiges Video-Ger\u00e4t ausgew\u00e4hlt."), "ok,cancel"));
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    file.close();

    // The next dialog scans anew and finds these.
    addVideoNodes({"video0", "video1"});
    press(box.id, {"Return"});
    dialog = waitForWindow(kDialogTitle, dialog.id);
    QVERIFY(dialog.id);
    waitForGone(box.id);
    press(dialog.id, {"Return"});
    const XServer::Window window = waitForWindow(kWindowTitle);
    QVERIFY(window.id);
    QCOMPARE(stored(), (Settings {"/dev/video1", "line", "25"}));
    x.closeLikeWindowManager(window.id);
    expectExitZero();
}

void LoopTest::damagedSettings_data()
{
    QTest::addColumn<QString>("kind"); // file, dir, fifo, chardev
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Settings>("expected"); // stored after Starten; empty: the odd file stays as it is

    const Settings fresh {"/dev/video0", "default", "30"};
    QByteArray junk(4096, '\0');
    for (int i = 0; i < junk.size(); ++i)
        junk[i] = char((i * 7919 + 13) % 256);
    QTest::newRow("binary garbage") << "file" << junk << fresh;
    QTest::newRow("broken sections") << "file" << QByteArray("[device\nvideo\n=\n%%%\n[[[]]]\nfps==\n\\\n") << fresh;
    QTest::newRow("fps not a number") << "file" << QByteArray("[device]\nvideo=/dev/video1\naudio=line\nfps=abc\n")
                                      << Settings {"/dev/video1", "line", "30"};
    QTest::newRow("fps not offered") << "file" << QByteArray("[device]\nvideo=/dev/video1\nfps=29\n")
                                     << Settings {"/dev/video1", "default", "30"};
    QTest::newRow("fps beyond int") << "file" << QByteArray("[device]\nfps=99999999999999999999\n") << fresh;
    QTest::newRow("fps a damaged variant")
        << "file" << QByteArray("[device]\nfps=\"@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x10garb)\"\naudio=mic\n")
        << Settings {"/dev/video0", "mic", "30"};
    QTest::newRow("stored path no longer there")
        << "file" << QByteArray("[device]\nvideo=/dev/video-missing\naudio=mic\nfps=50\n")
        << Settings {"/dev/video0", "mic", "50"};
    QTest::newRow("stored audio not listed") << "file" << QByteArray("[device]\naudio=\"hw:9,0\"\n") << fresh;
    // Unquoted, the comma makes a list, which reads as empty text: the choice
    // of no sound.
    QTest::newRow("stored audio read as a list")
        << "file" << QByteArray("[device]\naudio=hw:9,0\n") << Settings {"/dev/video0", "", "30"};
    // No sound was chosen last time: the dialog offers that choice again, and
    // not the system default (often a laptop's microphone).
    QTest::newRow("stored empty audio") << "file" << QByteArray("[device]\nvideo=/dev/video1\naudio=\nfps=25\n")
                                        << Settings {"/dev/video1", "", "25"};
    QTest::newRow("list instead of a path")
        << "file" << QByteArray("[device]\nvideo=/dev/video1, /dev/video0\n") << fresh;
    QTest::newRow("directory instead of the file") << "dir" << QByteArray() << Settings {};
    QTest::newRow("FIFO instead of the file") << "fifo" << QByteArray() << Settings {};
    QTest::newRow("device instead of the file") << "chardev" << QByteArray() << Settings {};
}

void LoopTest::damagedSettings()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(Settings, expected);

    const QByteArray path = QFile::encodeName(settingsPath());
    QVERIFY(QDir().mkpath(run->filePath(QStringLiteral("config/korvane"))));
    if (kind == u"file")
        writeSettingsFile(content);
    else if (kind == u"dir")
        QVERIFY(QDir().mkdir(settingsPath()));
    else if (kind == u"fifo")
        QCOMPARE(mkfifo(path.constData(), 0600), 0);
    else if (kind == u"chardev") // /dev/zero's numbers: reading it never ends
        QCOMPARE(mknod(path.constData(), S_IFCHR | 0600, makedev(1, 5)), 0);

    addVideoNodes({"video0", "video1"});
    const XServer::Window window = startAndAccept();
    QVERIFY(window.id);
    x.closeLikeWindowManager(window.id);
    expectExitZero();

    if (kind == u"file") {
        QCOMPARE(stored(), expected);
    } else {
        struct stat st {
        };
        QCOMPARE(lstat(path.constData(), &st), 0);
        const mode_t type = kind == u"dir" ? S_IFDIR : kind == u"fifo" ? S_IFIFO : S_IFCHR;
        QCOMPARE(st.st_mode & S_IFMT, type);
    }
}

void LoopTest::standardOptions()
{
    // No DISPLAY and no platform in the environment: the toolkit's own
    // options name them.
    addVideoNodes({"video0"});
    startProgram({"-platform", "xcb", "-display", x.display}, false);
    const XServer::Window dialog = waitForWindow(kDialogTitle);
    QVERIFY(dialog.id);
    press(dialog.id, {"Escape"});
    expectExitZero();
}

void LoopTest::noGraphicalSession_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display"); // DISPLAY, when set
    QTest::addColumn<bool>("onlyLine"); // nothing but the one line is printed

    QTest::newRow("no display, no platform") << QStringList() << QString() << true;
    // Named, but no server behind it: the toolkit's warnings say which one.
    QTest::newRow("DISPLAY names no server") << QStringList() << QStringLiteral(":64999") << false;
    QTest::newRow("-platform xcb without a display") << QStringList {"-platform", "xcb"} << QString() << false;
}

void LoopTest::noGraphicalSession()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(bool, onlyLine);

    addVideoNodes({"video0"});
    QMap<QString, QString> extra;
    if (!display.isEmpty())
        extra.insert(QStringLiteral("DISPLAY"), display);
    startProgram(arguments, false, extra);
    QVERIFY(program.waitForFinished(kTimeout));
    const QString output = QString::fromUtf8(program.readAll());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit); // no abort
    QCOMPARE(program.exitCode(), 1);

    QStringList lines = output.split(u'\n');
    QCOMPARE(lines.takeLast(), QString()); // ends with a line end
    const QString line = lines.value(lines.size() - 1);
    if (onlyLine)
        QCOMPARE(lines.size(), 1);
    // German, and it names the ways to give a session.
    QVERIFY2(line.startsWith(QStringLiteral("korvane: ")), qPrintable(output));
    QVERIFY2(line.contains(QStringLiteral("grafische Sitzung")), qPrintable(output));
    for (const char* way : {"DISPLAY", "-platform xcb", "-platform offscreen"})
        QVERIFY2(line.contains(QLatin1String(way)), qPrintable(output));
    QVERIFY2(!output.contains(QStringLiteral("Reinstalling")), qPrintable(output));
    QVERIFY(QDir(run->filePath(QStringLiteral("config"))).isEmpty());
}

void LoopTest::firstStartPairsTheGrabbersSound_data()
{
    QTest::addColumn<QStringList>("nodes"); // of the private /dev; FakeSysfs has video0 the camera, video2 the grabber
    QTest::addColumn<QByteArray>("settings"); // empty: no settings file (a first start)
    QTest::addColumn<QStringList>("keys"); // in the dialog, before Return
    QTest::addColumn<Settings>("expected");

    const QString grabberSound = QStringLiteral("plughw:CARD=MS2109,DEV=0");
    QTest::newRow("first start on the grabber: its card") << QStringList {"video2",
        "video5"} << QByteArray() << QStringList() << Settings {"/dev/video2", grabberSound, "30"};
    QTest::newRow("first start, the camera first, the grabber chosen: its card") << QStringList {
        "video0", "video2"} << QByteArray() << QStringList {"Down"} << Settings {"/dev/video2", grabberSound, "30"};
    QTest::newRow("first start on the laptop's camera: default") << QStringList {
        "video0", "video2"} << QByteArray() << QStringList() << Settings {"/dev/video0", "default", "30"};
    // Settings from before sound could be chosen: nothing stored for it.
    QTest::newRow("stored video, no sound stored: its card")
        << QStringList {"video0", "video2"} << QByteArray("[device]\nvideo=/dev/video2\nfps=25\n") << QStringList()
        << Settings {"/dev/video2", grabberSound, "25"};
    QTest::newRow("stored default wins") << QStringList {"video0", "video2"}
                                         << QByteArray("[device]\nvideo=/dev/video2\naudio=default\nfps=30\n")
                                         << QStringList() << Settings {"/dev/video2", "default", "30"};
    QTest::newRow("stored no sound wins")
        << QStringList {"video0", "video2"} << QByteArray("[device]\nvideo=/dev/video2\naudio=\nfps=30\n")
        << QStringList() << Settings {"/dev/video2", "", "30"};
    QTest::newRow("stored other card wins")
        << QStringList {"video0", "video2"} << QByteArray("[device]\nvideo=/dev/video2\naudio=mic\nfps=30\n")
        << QStringList() << Settings {"/dev/video2", "mic", "30"};
}

// The real program on a machine with a USB grabber: its sound card as ALSA's
// hints list it, the laptop's camera beside it. What the dialog comes up
// with is what Return stores.
void LoopTest::firstStartPairsTheGrabbersSound()
{
    QFETCH(QStringList, nodes);
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, keys);
    QFETCH(Settings, expected);

    useFakeSysfs();
    QFile alsa(run->filePath(QStringLiteral("alsa.conf")));
    QVERIFY(alsa.open(QIODevice::Append));
    alsa.write("namehint.pcm {\n"
               " a \"hw:CARD=PCH,DEV=0|HDA Intel PCH, ALC257 Analog|IOIDInput\"\n"
               " b \"hw:CARD=MS2109,DEV=0|USB Video, USB Audio\"\n"
               " c \"plughw:CARD=MS2109,DEV=0|USB Video, USB Audio|IOIDInput\"\n"
               "}\n");
    alsa.close();
    if (!settings.isEmpty())
        writeSettingsFile(settings);
    addVideoNodes(nodes);
    const XServer::Window window = startAndAccept(keys);
    QVERIFY(window.id);
    QCOMPARE(stored(), expected);
    x.closeLikeWindowManager(window.id);
    expectExitZero();
}

namespace {
const QByteArray kGrabberCard = "USB Video: MS2109";
const QByteArray kGrabberBus = "usb-0000:00:14.0-2";
// The window's title once the preloaded device streams.
const QString kStreamingTitle = QStringLiteral("Korvane  \u2013  64\u00d748 @ 30fps  YUYV");
} // namespace

// The grabber chosen: its identity is stored beside its path. A node that
// states none chosen next: no identity is left that could lead away from it.
void LoopTest::identityStored()
{
    useFakeDevice(QStringLiteral("/dev/video2"), kGrabberCard, kGrabberBus);
    addVideoNodes({"video0", "video2"});
    startProgram();
    XServer::Window dialog = waitForWindow(kDialogTitle);
    QVERIFY(dialog.id);
    press(dialog.id, {"Down", "Return"});
    XServer::Window window = waitForWindow(kStreamingTitle);
    QVERIFY(window.id);
    QCOMPARE(stored().video, QStringLiteral("/dev/video2"));
    QCOMPARE(storedIdentity(), (Identity {QString::fromLatin1(kGrabberBus), QString::fromLatin1(kGrabberCard)}));

    press(window.id, {"Escape"});
    dialog = waitForWindow(kDialogTitle, dialog.id);
    QVERIFY(dialog.id);
    waitForGone(window.id);
    press(dialog.id, {"Up", "Return"});
    window = waitForWindow(kWindowTitle, window.id);
    QVERIFY(window.id);
    QCOMPARE(stored().video, QStringLiteral("/dev/video0"));
    QCOMPARE(storedIdentity(), (Identity {QStringLiteral("<absent>"), QStringLiteral("<absent>")}));
    x.closeLikeWindowManager(window.id);
    expectExitZero();
}

void LoopTest::grabberFoundAgainAfterRenumbering_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("found"); // preselected: what Return stores
    QTest::addColumn<QString>("title"); // of the window that opens

    const QByteArray path = "[device]\nvideo=/dev/video2\naudio=\nfps=30\n";
    QTest::newRow("with the identity: the grabber's new node")
        << path + "videoBusInfo=" + kGrabberBus + "\nvideoCard=" + kGrabberCard + "\n"
        << "/dev/video3" << kStreamingTitle;
    QTest::newRow("a settings file without it: the stored path, as always") << path << "/dev/video2" << kWindowTitle;
}

// After a reboot the grabber, chosen at /dev/video2, is /dev/video3, and
// /dev/video2 is another node: the dialog offers the grabber again. A file
// without the identity gets the stored path, as before there was one.
void LoopTest::grabberFoundAgainAfterRenumbering()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, found);
    QFETCH(QString, title);

    writeSettingsFile(settings);
    useFakeDevice(QStringLiteral("/dev/video3"), kGrabberCard, kGrabberBus);
    addVideoNodes({"video0", "video2", "video3"});
    const XServer::Window window = startAndAccept({}, title);
    QVERIFY(window.id);
    QCOMPARE(stored().video, found);
    x.closeLikeWindowManager(window.id);
    expectExitZero();
}

QTEST_GUILESS_MAIN(LoopTest)
#include "tst_loop.moc"
