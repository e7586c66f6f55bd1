// The video window's keys as a person presses them: real key presses
// (xdotool, through XTEST) in a real X server with a window manager, which
// hands the keyboard to the window and makes full screen cover the screen.
// After a tap of Alt, or a menu opened with Alt+H and closed with Esc, the
// menu bar has the keyboard; F and Esc must still do what they mean. The
// status line keeps its text through the help menu, as the X server's own
// frame buffer shows it. Run through xvfb-run.sh and wm-run.sh.
#include "Checks.h"
#include "FakeV4L2.h"
#include "StatusLine.h"
#include "app/MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

using korvane::test::check;
using korvane::test::checksResult;
using korvane::test::failedChecks;
using korvane::test::FakeV4L2;

namespace {

// One press (xdotool key names, several separated by blanks; or a whole
// xdotool command line starting with "mousemove" or "sleep") and what it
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
            const QStringList words = step.keys.split(u' ', Qt::SkipEmptyParts);
            const bool command = step.keys.startsWith(QLatin1String("mousemove"))
                || step.keys.startsWith(QLatin1String("sleep"));
            xdotool.start(QStringLiteral("xdotool"), command ? words : QStringList {"key", "--delay", "80"} + words);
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

// Dark pixels in the status strip as the X server shows it: ImageMagick
// reads the server's frame buffer, not what the toolkit meant to draw.
int statusStripDark(MainWindow& w)
{
    QStatusBar* bar = w.statusBar();
    const QRect r(bar->mapToGlobal(QPoint(0, 0)), bar->size());
    QProcess import;
    import.start(QStringLiteral("import"),
        {"-window", "root", "-crop", QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()),
            "+repage", "png:-"});
    if (!import.waitForFinished(20000) || import.exitCode() != 0)
        return -1;
    QImage strip;
    strip.loadFromData(import.readAllStandardOutput(), "PNG");
    return korvane::test::darkPixels(strip);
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

    scenario(QStringLiteral("status line through the help menu"), [&](MainWindow& w) {
        const bool reported = QTest::qWaitFor(
            [&] { return korvane::test::shownStatus(w.statusBar()).startsWith(QStringLiteral("640×480 @ 30fps")); },
            10000);
        check(reported, QStringLiteral("status line: capture reported"));
        QTest::qWait(300);
        const int before = statusStripDark(w);
        check(before > 300, QStringLiteral("status line: text on screen before the menu (%1 dark pixels)").arg(before));
        // As before, give or take a cursor or a repaint in progress.
        auto kept = [&w, before](const QString& what) {
            auto shown = std::make_shared<int>(-2); // the figure last printed
            return [&w, before, what, shown] {
                const int now = statusStripDark(w);
                if (now != *shown)
                    std::fprintf(stderr, "      %s: %d dark pixels (before the menu %d)\n", qPrintable(what), now, before);
                *shown = now;
                return std::abs(now - before) <= before / 20;
            };
        };
        const QPoint hilfe
            = w.menuBar()->mapToGlobal(w.menuBar()->actionGeometry(w.menuBar()->actions().value(0)).center());
        const QString click = QStringLiteral("mousemove %1 %2 click 1").arg(hilfe.x()).arg(hilfe.y());
        auto menuKept = [menuOpen, kept](const QString& what) {
            auto k = kept(what);
            return [menuOpen, k] { return menuOpen() && k(); };
        };
        auto closedKept = [&w, normal, kept](const QString& what) {
            auto k = kept(what);
            return [&w, normal, k] { return normal(w) && k(); };
        };
        return QList<Step> {
            {"alt+h", "the help menu is open, the status line keeps its text", menuKept("Alt+H, menu open")},
            {"Escape", "menu closed, the status line as before", closedKept("Alt+H, Esc")},
            {"sleep 2", "two seconds later, still", closedKept("2 s later")},
            {click, "a click on Hilfe opens the menu, the status line keeps its text", menuKept("click, menu open")},
            {click, "a second click closes it, the status line as before", closedKept("second click")},
            {"Escape", "back to the dialog", [&] { return backToDialog(w); }},
        };
    });

    return checksResult();
}
