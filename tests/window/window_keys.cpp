// The video window's keys as a person presses them: real key presses
// (xdotool, through XTEST) in a real X server with a window manager, which
// hands the keyboard to the window and makes full screen cover the screen.
// After a tap of Alt, or a menu opened with Alt+H and closed with Esc, the
// menu bar has the keyboard; F and Esc must still do what they mean. Run
// through xvfb-run.sh and wm-run.sh.
#include "FakeV4L2.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

using korvane::test::FakeV4L2;

namespace {

int failures = 0;

void check(bool ok, const QString& what)
{
    std::fprintf(stderr, "%s: %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    failures += !ok;
}

// One press (xdotool key names, several separated by blanks) and what it
// must lead to.
struct Step {
    QString keys;
    QString what;
    std::function<bool()> done;
};

// Runs the steps from a timer rather than in a blocking loop, so that they go
// on while the about dialog runs its own modal loop.
bool runSteps(const QString& scenario, const QList<Step>& steps)
{
    int index = 0;
    bool sent = false;
    bool ok = true;
    QProcess xdotool;
    QElapsedTimer clock;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (index == steps.size())
            return loop.quit();
        const Step& step = steps[index];
        if (!sent) {
            sent = true;
            clock.restart();
            xdotool.start(QStringLiteral("xdotool"),
                QStringList {"key", "--delay", "80"} + step.keys.split(u' ', Qt::SkipEmptyParts));
            return;
        }
        if (xdotool.state() != QProcess::NotRunning)
            return;
        const QString what = QStringLiteral("%1: %2 -> %3").arg(scenario, step.keys, step.what);
        if (step.done()) {
            check(true, what);
            ++index;
            sent = false;
        } else if (clock.elapsed() > 5000) {
            check(false, what);
            ok = false;
            index = int(steps.size());
            // Leave no modal loop behind that would keep this one from ending.
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->reject();
        }
    });
    tick.start();
    loop.exec();
    return ok;
}

void scenario(const QString& name, const std::function<QList<Step>(MainWindow&)>& steps)
{
    MainWindow w(QStringLiteral("/dev/video-fake0"), QString(), 30);
    w.show();
    const bool active = QTest::qWaitForWindowActive(&w, 10000);
    check(active, name + QStringLiteral(": the window manager gives the window the keyboard"));
    if (active)
        runSteps(name, steps(w));
    w.close();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);

    FakeV4L2 fake;
    FakeV4L2::Device device;
    device.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    device.answerWidth = 640;
    device.answerHeight = 480;
    fake.addDevice("/dev/video-fake0", device);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    auto menuOpen = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; };
    auto menuBarHasKeyboard = [](MainWindow& w) { return QApplication::focusWidget() == w.menuBar(); };
    // Full screen as the screen shows it: the window covers it, bars hidden.
    auto coversScreen = [screen](MainWindow& w) {
        return w.isFullScreen() && w.frameGeometry() == screen && w.menuBar()->isHidden();
    };
    auto normal = [screen](MainWindow& w) {
        return w.isVisible() && !w.isFullScreen() && w.frameGeometry() != screen && w.menuBar()->isVisible()
            && !QApplication::activePopupWidget();
    };
    auto backToDialog = [](MainWindow& w) { return !w.isVisible() && w.backToSettings; };

    scenario(QStringLiteral("Alt tap"), [&](MainWindow& w) {
        return QList<Step> {
            {"alt", "the menu bar has the keyboard", [&] { return menuBarHasKeyboard(w); }},
            {"Escape", "back to the dialog", [&] { return backToDialog(w); }},
        };
    });
    scenario(QStringLiteral("Alt+H"), [&](MainWindow& w) {
        return QList<Step> {
            {"alt+h", "the help menu is open", menuOpen},
            {"Escape", "only the menu closed", [&] { return normal(w) && menuBarHasKeyboard(w); }},
            {"Escape", "back to the dialog", [&] { return backToDialog(w); }},
        };
    });
    scenario(QStringLiteral("Alt+H, then full screen"), [&](MainWindow& w) {
        return QList<Step> {
            {"alt+h", "the help menu is open", menuOpen},
            {"Escape", "only the menu closed", [&] { return normal(w); }},
            {"f", "full screen", [&] { return coversScreen(w); }},
            {"Escape", "full screen left", [&] { return normal(w) && !w.backToSettings; }},
            {"Escape", "back to the dialog", [&] { return backToDialog(w); }},
        };
    });
    scenario(QStringLiteral("full screen, Alt tap"), [&](MainWindow& w) {
        return QList<Step> {
            {"f", "full screen", [&] { return coversScreen(w); }},
            {"alt", "still full screen", [&] { return coversScreen(w); }},
            {"Escape", "full screen left", [&] { return normal(w) && !w.backToSettings; }},
            {"alt", "the menu bar has the keyboard", [&] { return menuBarHasKeyboard(w); }},
            {"f", "full screen again", [&] { return coversScreen(w); }},
            {"f", "full screen left", [&] { return normal(w); }},
            {"Escape", "back to the dialog", [&] { return backToDialog(w); }},
        };
    });
    scenario(QStringLiteral("about dialog"), [&](MainWindow& w) {
        auto aboutOpen = [] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            return d && d->isVisible() && d->windowTitle() == QStringLiteral("Über Korvane")
                && QApplication::activeWindow() == d;
        };
        return QList<Step> {
            {"alt+h", "the help menu is open", menuOpen},
            {"Return", "the about dialog is open", aboutOpen},
            {"Escape", "only the dialog closed",
                [&] { return !QApplication::activeModalWidget() && normal(w) && !w.backToSettings; }},
            {"Escape", "back to the dialog", [&] { return backToDialog(w); }},
        };
    });

    std::fprintf(stderr, "%s (%d failed)\n", failures ? "FAILED" : "passed", failures);
    return failures ? 1 : 0;
}
