// The shipped program on Wayland, natively (the toolkit's Wayland plug-in),
// under a headless sway: the start dialog appears, Return starts, frames are
// painted, F gives full screen and leaves it, Esc brings the dialog back, and
// Esc there ends the program with status 0. Judged by the compositor's own
// window tree (swaymsg) and its own screenshots (grim); keys are typed by
// wtype through the compositor's virtual keyboard. The capture device is the
// benchmark's preloaded fake device in a private /dev.
//
// wayland_case PROGRAM PRELOAD_LIBRARY ARTIFACT_DIR
// Exit status 0 pass, 1 fail, 77 skipped (with the reason; in CI a failure).
// KORVANE_WAYLAND_HOLD=1 keeps a program that does not end alive for two
// minutes, for a debugger.

#include "Checks.h"
#include "Contrast.h"
#include "StatusLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>

using korvane::test::check;
using korvane::test::checksResult;
using korvane::test::failedChecks;

namespace {

[[noreturn]] void skip(const QString& why)
{
    // A machine that is meant to have everything (CI installs it) must not
    // pass without this case.
    if (qgetenv("CI") == "true") {
        std::fprintf(stderr, "FAIL: cannot run here, and CI=true means it must: %s\n", qPrintable(why));
        std::exit(1);
    }
    std::fprintf(stderr, "SKIP: %s\n", qPrintable(why));
    std::exit(77);
}

// The picture the fake device serves: one colour with a known BT.601
// conversion, Y 81, U 90, V 240 giving (238, 14, 13). The device stamps its
// frame marker into the top left corner.
const QColor kPicture(238, 14, 13);

bool writeFrames(const QString& path)
{
    QByteArray file("KVFR", 4);
    auto put = [&](quint32 v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    put(0x56595559); // YUYV
    put(1920);
    put(1080);
    put(1);
    put(1920 * 1080 * 2);
    QByteArray pixels;
    pixels.reserve(1920 * 1080 * 2);
    for (int i = 0; i < 1920 * 1080 / 2; ++i)
        pixels.append(char(81)).append(char(90)).append(char(81)).append(char(240));
    file += pixels;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(file) == file.size();
}

bool writeFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

struct Node {
    QString name;
    QRect rect;
    bool focused = false;
    bool fullscreen = false;
};

class Session
{
public:
    QString runtime; // the compositor's XDG_RUNTIME_DIR
    QString socket; // its Wayland socket, absolute
    QString ipc; // its IPC socket
    QString artifacts;

    QProcessEnvironment toolEnv() const
    {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("WAYLAND_DISPLAY", socket);
        env.insert("SWAYSOCK", ipc);
        return env;
    }

    QByteArray run(const QString& tool, const QStringList& args, int* status = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(toolEnv());
        p.start(tool, args);
        const bool done = p.waitForFinished(10000);
        if (status)
            *status = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (!done)
            p.kill();
        return p.readAllStandardOutput();
    }

    // The program's windows (views with a surface) in the compositor's tree.
    QList<Node> windows() const
    {
        QList<Node> out;
        const QJsonDocument tree = QJsonDocument::fromJson(run("swaymsg", {"-r", "-t", "get_tree"}));
        std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& o) {
            if (o.value("app_id").toString() == QLatin1String("korvane")) {
                const QJsonObject r = o.value("rect").toObject();
                out << Node {o.value("name").toString(),
                    QRect(r.value("x").toInt(), r.value("y").toInt(), r.value("width").toInt(),
                        r.value("height").toInt()),
                    o.value("focused").toBool(), o.value("fullscreen_mode").toInt() == 1};
            }
            for (const char* key : {"nodes", "floating_nodes"})
                for (const QJsonValue& child : o.value(key).toArray())
                    walk(child.toObject());
        };
        walk(tree.object());
        return out;
    }

    QImage screenshot(const QString& name) const
    {
        const QString path = artifacts + QStringLiteral("/wayland-%1.png").arg(name);
        int status = -1;
        run("grim", {path}, &status);
        QImage img(path);
        return status == 0 ? img.convertToFormat(QImage::Format_RGB32) : QImage();
    }

    bool type(const QStringList& keys) const
    {
        QStringList args;
        for (const QString& k : keys)
            args << "-k" << k;
        return wtype(args);
    }

    bool wtype(const QStringList& what) const
    {
        // A virtual keyboard that lives a moment before and after the keys,
        // so that the client has its keymap and focus when they come.
        int status = -1;
        run("wtype", QStringList {"-s", "300"} + what + QStringList {"-s", "100"}, &status);
        return status == 0;
    }
};

// Polls until `state` holds (at most `ms`), then returns the one window.
std::optional<Node> waitFor(const Session& s, const std::function<bool(const Node&)>& state, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        const QList<Node> w = s.windows();
        if (w.size() == 1 && state(w[0]))
            return w[0];
        QThread::msleep(100);
    }
    return std::nullopt;
}

bool near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Share of the pixels in `area` that show the picture's colour.
double pictureShare(const QImage& shot, const QRect& area)
{
    const QRect a = area.intersected(shot.rect());
    if (a.isEmpty())
        return 0;
    qint64 n = 0;
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            n += near(shot.pixelColor(x, y), kPicture, 12);
    return double(n) / (qint64(a.width()) * a.height());
}

// The dialog as a person meets it: its own title, text readable on its ground.
void checkDialog(const Session& s, const QString& when)
{
    const auto dialog = waitFor(s, [](const Node& n) {
        return n.name == QStringLiteral("Korvane – Gerät auswählen") && n.focused && n.rect.width() > 0;
    });
    check(dialog.has_value(), when + QStringLiteral(": the start dialog is the focused window"));
    if (!dialog)
        return;
    QThread::msleep(300);
    const QImage shot = s.screenshot(when == QLatin1String("start") ? "dialog" : "dialog-again");
    const korvane::test::Legibility l = korvane::test::legibility(shot, dialog->rect);
    check(l.ratio >= 4.5 && l.readable >= 500,
        when + QStringLiteral(": the dialog shows readable text (%1:1, %2 pixels)").arg(l.ratio, 0, 'f', 1).arg(l.readable));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: wayland_case PROGRAM PRELOAD_LIBRARY ARTIFACT_DIR\n");
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    const QString preload = QString::fromLocal8Bit(argv[2]);
    Session s;
    s.artifacts = QString::fromLocal8Bit(argv[3]);
    QDir().mkpath(s.artifacts);

    for (const char* tool : {"sway", "swaymsg", "wtype", "grim", "unshare", "mount", "setpriv", "bash"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            skip(QStringLiteral("%1 is not installed (scripts/deps.sh test installs it)").arg(QLatin1String(tool)));
    if (geteuid() != 0)
        skip(QStringLiteral("needs root to give the program a private /dev"));
    // The toolkit's Wayland plug-in, where the program will look for it.
    if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so"))
        skip(QStringLiteral("the toolkit's Wayland plug-in (qt6-wayland) is not installed"));

    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    // sway does not run as root: it runs as nobody, in a directory of its own.
    QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    s.runtime = tmp.filePath("compositor");
    QDir().mkpath(s.runtime);
    if (chown(QFile::encodeName(s.runtime).constData(), 65534, 65534) != 0)
        skip(QStringLiteral("cannot hand a directory to the unprivileged user 65534"));
    QFile::setPermissions(s.runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString config = tmp.filePath("sway.conf");
    writeFile(config,
        "output HEADLESS-1 mode 1280x800\n"
        "default_border none\n"
        "xwayland disable\n"
        "focus_follows_mouse no\n");
    QFile::setPermissions(config, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);

    QProcess sway;
    {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
        env.insert("HOME", s.runtime);
        env.insert("XDG_RUNTIME_DIR", s.runtime);
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_RENDERER", "pixman");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        sway.setProcessEnvironment(env);
    }
    sway.setStandardOutputFile(tmp.filePath("sway.log"));
    sway.setStandardErrorFile(tmp.filePath("sway.log"));
    sway.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", config});
    QElapsedTimer clock;
    clock.start();
    sway.waitForStarted(10000);
    while (clock.elapsed() < 15000 && sway.state() == QProcess::Running) {
        const QDir dir(s.runtime);
        const QStringList ipc = dir.entryList({"sway-ipc.*.sock"}, QDir::System);
        const QStringList wayland = dir.entryList({"wayland-?"}, QDir::System);
        if (!ipc.isEmpty() && !wayland.isEmpty()) {
            s.ipc = dir.filePath(ipc[0]);
            s.socket = dir.filePath(wayland[0]);
            break;
        }
        sway.waitForFinished(50);
    }
    if (s.socket.isEmpty()) {
        QFile log(tmp.filePath("sway.log"));
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "FAIL: sway did not start:\n%s\n", log.readAll().right(2000).constData());
        return 1;
    }
    std::fprintf(stderr, "sway up after %lld ms\n", qlonglong(clock.elapsed()));

    // The program: native Wayland, its own settings, no sound, the fake device
    // at /dev/video0 of a private /dev.
    const QString frames = tmp.filePath("picture.frames");
    const QString home = tmp.filePath("home");
    QDir().mkpath(home + "/config/korvane");
    QDir().mkpath(home + "/runtime");
    QFile::setPermissions(home + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!writeFrames(frames) || !writeFile(home + "/alsa.conf", {})
        || !writeFile(home + "/config/korvane/Korvane.conf", "[device]\nvideo=/dev/video0\naudio=\nfps=30\n"))
        return 1;
    QProcess korvane;
    {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/local/bin:/usr/bin:/bin");
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_RUNTIME_DIR", home + "/runtime");
        env.insert("WAYLAND_DISPLAY", s.socket);
        env.insert("QT_QPA_PLATFORM", "wayland");
        env.insert("QT_SCALE_FACTOR", "1");
        env.insert("QT_ENABLE_HIGHDPI_SCALING", "0");
        env.insert("ALSA_CONFIG_PATH", home + "/alsa.conf");
        env.insert("LANG", "C.UTF-8");
        env.insert("KORVANE_PRELOAD", preload);
        env.insert("KORVANE_BENCH_DEVICE", "/dev/video0");
        env.insert("KORVANE_BENCH_FRAMES", frames);
        korvane.setProcessEnvironment(env);
    }
    korvane.setStandardOutputFile(tmp.filePath("korvane.log"));
    korvane.setStandardErrorFile(tmp.filePath("korvane.log"));
    const QString privateDev = QStringLiteral(
        "mount --make-rprivate / && mount -t tmpfs -o mode=0755,nosuid korvane-dev /dev || exit 126\n"
        "for n in null:3 zero:5 full:7 random:8 urandom:9 video0:3; do mknod -m 666 /dev/${n%:*} c 1 ${n#*:}; done\n"
        "mkdir -m 1777 /dev/shm && mount -t tmpfs -o mode=1777,nosuid,nodev korvane-shm /dev/shm\n"
        "LD_PRELOAD=\"$KORVANE_PRELOAD\" exec \"$0\"\n");
    korvane.start("unshare", {"-m", "bash", "-c", privateDev, program});

    checkDialog(s, "start");

    s.type({"Return"});
    const auto window = waitFor(s, [](const Node& n) {
        return n.name.startsWith(QStringLiteral("Korvane  –  1920×1080 @ ")) && n.focused && !n.fullscreen;
    });
    check(window.has_value(), QStringLiteral("Return: the video window, its title reporting 1920×1080"));
    if (window) {
        // Painted: the picture's colour fills the middle of the window.
        const QRect middle(window->rect.center() - QPoint(100, 60), QSize(200, 120));
        double share = 0;
        for (int i = 0; i < 50 && share < 0.99; ++i, QThread::msleep(100))
            share = pictureShare(s.screenshot("window"), middle);
        check(share >= 0.99, QStringLiteral("Return: frames painted (%1 % of the middle)").arg(100 * share, 0, 'f', 1));
        // Live: the device's frame marker, top left in the picture, changes.
        const QRect marker(window->rect.topLeft() + QPoint(0, 40), QSize(window->rect.width() / 2, 200));
        const QImage first = s.screenshot("window").copy(marker);
        bool live = false;
        for (int i = 0; i < 20 && !live; ++i, QThread::msleep(50))
            live = s.screenshot("window").copy(marker) != first;
        check(live, QStringLiteral("Return: the picture changes from frame to frame"));

        // The status line keeps its text through the help menu. The menu is a
        // popup that the compositor closes when its keyboard goes, so one
        // virtual keyboard types Alt+H, holds the menu open a while, and
        // closes it with Esc.
        const QRect strip(window->rect.left(), window->rect.bottom() - 21, window->rect.width() / 2, 22);
        const int before = korvane::test::darkPixels(s.screenshot("window").copy(strip));
        QProcess typing;
        typing.setProcessEnvironment(s.toolEnv());
        typing.start("wtype", {"-s", "300", "-M", "alt", "-k", "h", "-m", "alt", "-s", "1500", "-k", "Escape", "-s", "200"});
        QThread::msleep(1100);
        const QImage withMenu = s.screenshot("menu");
        typing.waitForFinished(10000);
        // The menu hangs below "Hilfe", over the black band and the picture,
        // with its one entry (highlighted) in readable text.
        const korvane::test::Legibility menu = korvane::test::legibility(
            withMenu, QRect(window->rect.topLeft() + QPoint(2, 24), QSize(100, 20)));
        check(menu.ground != QColor(Qt::black) && !near(menu.ground, kPicture, 40) && menu.ratio >= 4.5
                && menu.readable >= 30,
            QStringLiteral("Alt+H: the help menu is open (%1 pixels of text on %2, %3:1)")
                .arg(menu.readable)
                .arg(menu.ground.name())
                .arg(menu.ratio, 0, 'f', 1));
        QThread::msleep(300);
        const int open = korvane::test::darkPixels(withMenu.copy(strip));
        const int after = korvane::test::darkPixels(s.screenshot("window").copy(strip));
        check(before > 300 && open == before && after == before,
            QStringLiteral("Alt+H, Esc: the status line keeps its text (%1 dark pixels before, %2 with the menu open, "
                           "%3 after)")
                .arg(before)
                .arg(open)
                .arg(after));
        check(waitFor(s, [](const Node& n) { return n.name.startsWith(QStringLiteral("Korvane  –  ")); }, 2000).has_value(),
            QStringLiteral("Esc closed only the menu"));
    }

    s.type({"f"});
    const auto full = waitFor(s, [](const Node& n) { return n.fullscreen && n.rect == QRect(0, 0, 1280, 800); });
    check(full.has_value(), QStringLiteral("F: full screen, the window covers the output"));
    if (full) {
        // 16:9 in 16:10: black bands above and below, no menu bar or status
        // line, the picture from edge to edge in between.
        QImage shot;
        bool bare = false;
        for (int i = 0; i < 50 && !bare; ++i, QThread::msleep(100)) {
            shot = s.screenshot("fullscreen");
            bare = !shot.isNull() && shot.pixelColor(640, 10) == QColor(Qt::black)
                && shot.pixelColor(640, 790) == QColor(Qt::black) && pictureShare(shot, QRect(0, 400, 1280, 320)) >= 0.99;
        }
        check(bare, QStringLiteral("F: picture from edge to edge, black bands, no bars"));
    }

    s.type({"f"});
    const auto back = waitFor(s, [](const Node& n) { return !n.fullscreen && n.name.startsWith(QStringLiteral("Korvane  –  ")); });
    check(back.has_value(), QStringLiteral("F again: full screen left"));
    if (back) {
        // The menu bar is back at the top: light, with the dark "Hilfe".
        bool bars = false;
        for (int i = 0; i < 50 && !bars; ++i, QThread::msleep(100)) {
            const QImage shot = s.screenshot("window-again");
            const korvane::test::Legibility menu
                = korvane::test::legibility(shot, QRect(back->rect.topLeft(), QSize(back->rect.width(), 16)));
            bars = !shot.isNull() && menu.ground.lightness() > 150 && menu.readable >= 20;
        }
        check(bars, QStringLiteral("F again: the menu bar is back"));
    }

    s.type({"Escape"});
    checkDialog(s, "Esc");

    s.type({"Escape"});
    const bool ended = korvane.waitForFinished(10000);
    check(ended && korvane.exitStatus() == QProcess::NormalExit && korvane.exitCode() == 0,
        QStringLiteral("Esc in the dialog: the program ends with status 0"));
    if (!ended) {
        QStringList shown;
        for (const Node& n : s.windows())
            shown << QStringLiteral("\"%1\"%2").arg(n.name, n.focused ? QStringLiteral(" (focused)") : QString());
        std::fprintf(stderr, "      still running; its windows: %s\n", qPrintable(shown.join(u' ')));
        if (qEnvironmentVariableIsSet("KORVANE_WAYLAND_HOLD")) {
            std::fprintf(stderr, "      holding: unshare pid %lld\n", korvane.processId());
            QThread::sleep(120);
        }
        korvane.kill();
        korvane.waitForFinished(5000);
    }
    sway.terminate();
    if (!sway.waitForFinished(5000)) {
        sway.kill();
        sway.waitForFinished(5000);
    }
    if (failedChecks()) {
        QFile log(tmp.filePath("korvane.log"));
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "--- program output (last lines):\n%s\n", log.readAll().right(3000).constData());
    }
    return checksResult(
        QStringLiteral(", %1 ms").arg(clock.elapsed()), QStringLiteral("; screenshots in %1").arg(s.artifacts));
}
