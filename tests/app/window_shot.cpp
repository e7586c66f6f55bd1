// Opens the video window on the fake V4L2 driver inside a real X server and
// checks screenshots of it the way a person would look at them: the picture
// letterboxed where it belongs, the status line and title there, and the
// about dialog with its dark header and readable rows. Run through xvfb-run.sh; the screenshots
// stay in the directory given as the only argument.
#include "Checks.h"
#include "Contrast.h"
#include "FakeV4L2.h"
#include "StatusLine.h"
#include "app/MainWindow.h"
#include "display/VideoWidget.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

using korvane::test::check;
using korvane::test::checksResult;
using korvane::test::failedChecks;
using korvane::test::FakeV4L2;
using korvane::test::Legibility;
using korvane::test::legibility;

namespace {

// One colour as the 8-bit full-range components a YUYV frame carries; u and v are stored with
// their offset of 128, so 128 means no colour.
struct Yuv {
    int y, u, v;
};

// Full-range BT.601 of the capture thread's converter, for the expected colour.
QColor toRgb(Yuv p)
{
    // Worked for kRed {76, 85, 255}: u is -43 and v is 127, so red is 260196 >> 10 = 254, green
    // 123 >> 10 = 0, and blue -221 >> 10 = -1, which the clamp lifts to 0. The expected colour is
    // therefore (254,0,0), not a pure 255.
    const int u = p.u - 128, v = p.v - 128;
    auto clamp = [](int x) { return std::clamp(x, 0, 255); };
    return QColor(clamp((1024 * p.y + 1436 * v) >> 10), clamp((1024 * p.y - 352 * u - 731 * v) >> 10),
        clamp((1024 * p.y + 1815 * u) >> 10));
}

const Yuv kRed {76, 85, 255};
const Yuv kGreen {150, 44, 21};
const Yuv kBlue {29, 255, 107};
const Yuv kWhite {255, 128, 128};

// Builds one packed YUYV frame: red and green above, blue and white below. Two neighbouring pixels
// share four bytes and one u/v pair, so w must be even; with an odd w the last pair of a row would
// run over the row's end.
QByteArray quadrantFrame(int w, int h)
{
    // The buffer may start uninitialized because the loops write each of its bytes when w is even:
    // 614400 for 640 x 480.
    QByteArray b(2 * w * h, Qt::Uninitialized);
    auto* p = reinterpret_cast<uchar*>(b.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            // For a width of 640 the colour changes at x = 320, an even column, so no pair
            // straddles two quadrants and the chroma stays pure.
            const Yuv c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
            uchar* g = p + 2 * (y * w + x);
            g[0] = uchar(c.y);
            g[1] = uchar(c.u);
            g[2] = uchar(c.y);
            g[3] = uchar(c.v);
        }
    return b;
}

// Compares channel by channel, with the tolerance included and alpha ignored; a tolerance of 0
// asks for the exact colour.
bool near(QColor a, QColor b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

QString name(QColor c)
{
    return QStringLiteral("(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// `at` is in screen coordinates, as the screenshots show the whole root window. A mismatch is
// reported through check() with both colours, and the caller goes on to its next pixel.
void checkPixel(const QImage& shot, QPoint at, QColor expected, int tolerance, const QString& what)
{
    const QColor got = shot.pixelColor(at);
    check(near(got, expected, tolerance),
        QStringLiteral("%1 at (%2,%3): %4, expected %5")
            .arg(what)
            .arg(at.x())
            .arg(at.y())
            .arg(name(got), name(expected)));
}

// Captures the root window rather than a single window, so a widget's mapToGlobal() position can
// be used directly as a pixel position in the result. A null image means failure, already reported
// here; callers then skip their pixel checks.
QImage screenshot(const QString& path)
{
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    // waitForFinished() also returns false when the program could not be started, so a missing
    // `import` ends here as well as a timeout after 30 s.
    if (!import.waitForFinished(30000) || import.exitCode() != 0) {
        check(false,
            QStringLiteral("import -window root %1: %2")
                .arg(path, QString::fromLocal8Bit(import.readAllStandardError())));
        return {};
    }
    QImage img(path);
    check(!img.isNull(), QStringLiteral("screenshot %1 readable").arg(path));
    // Brings the file's pixel format to the one mismatch() uses for its own rendering. A null
    // image stays null through the conversion.
    return img.convertToFormat(QImage::Format_RGB32);
}

// Share of pixels in which the screen differs from what the widget renders.
double mismatch(const QImage& shot, QWidget* widget)
{
    // grab() renders the widget and its children afresh without reading the screen, so anything
    // covering the widget or not yet painted there counts as a difference.
    const QImage own = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    int differ = 0;
    for (int y = 0; y < own.height(); ++y)
        for (int x = 0; x < own.width(); ++x)
            differ += !near(shot.pixelColor(origin + QPoint(x, y)), own.pixelColor(x, y), 8);
    // A fraction, not a percentage: the callers' limit of 0.01 allows one pixel in a hundred to
    // differ. The widget must not be empty, or this divides by zero.
    return double(differ) / double(own.width() * own.height());
}

// Pixels in `area` that stand out clearly from the colour at its corner: text.
int inkPixels(const QImage& shot, const QRect& area)
{
    // The corner pixel defines the background, so the area has to begin on plain ground; if it
    // began on a glyph, the ground itself would be counted as ink.
    const QColor ground = shot.pixelColor(area.topLeft());
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside the area, hence the <= in
    // both loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += !near(shot.pixelColor(x, y), ground, 60);
    return n;
}

// Counts pixels close to one known colour, where inkPixels() counts whatever departs from the
// background.
int countColour(const QImage& shot, const QRect& area, QColor colour, int tolerance)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += near(shot.pixelColor(x, y), colour, tolerance);
    return n;
}

// Asks the X server for the name instead of reading windowTitle(), so the check covers what really
// reached the window's X property. Returns an empty string on a timeout; trimmed() drops the
// newline that xdotool prints.
QString x11WindowName(QWidget* window)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(window->winId())});
    if (!xdotool.waitForFinished(10000))
        return {};
    return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
}

void checkWindow(MainWindow& w, const QString& dir)
{
    auto* video = w.findChild<VideoWidget*>();
    check(video, QStringLiteral("video widget present"));
    if (!video)
        return;

    // Wait for the capture information and for the first frame on screen.
    const QColor red = toRgb(kRed);
    // qWaitFor() keeps the event loop running between tries, so capture results and paints can
    // arrive meanwhile. The probe lies 50 pixels up and left of the centre, inside the red
    // quadrant, and turns red only once a frame is drawn.
    const bool framed = QTest::qWaitFor(
        [&] {
            return w.windowTitle().contains(QStringLiteral("640×480"))
                && near(video->grab().toImage().pixelColor(video->width() / 2 - 50, video->height() / 2 - 50), red, 4);
        },
        10000);
    check(framed, QStringLiteral("capture information and first frame arrived"));
    QTest::qWait(300); // let the X server take the last paint

    const QImage shot = screenshot(dir + QStringLiteral("/window.png"));
    if (shot.isNull())
        return;

    // The picture: 640 x 480 fitted into the video area, centred, bands black.
    const QRect area(video->mapToGlobal(QPoint(0, 0)), video->size());
    // The test works out the expected place itself. For a video area of 960 x 540, say, the
    // picture becomes 720 x 540 and starts (960 - 720) / 2 = 120 pixels in from the left.
    const QSize fitted = QSize(640, 480).scaled(area.size(), Qt::KeepAspectRatio);
    const QRect picture(
        area.topLeft() + QPoint((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2), fitted);
    std::fprintf(stderr, "video area %d,%d %dx%d, picture %d,%d %dx%d\n", area.x(), area.y(), area.width(),
        area.height(), picture.x(), picture.y(), picture.width(), picture.height());
    // The band checks below depend on this: the area must be wider than 4:3, or there would be no
    // columns beside the picture to probe.
    check(picture.width() < area.width() && picture.height() == area.height(),
        QStringLiteral("4:3 picture letterboxed at the sides"));
    // A quarter of the picture each way, so q and its triples hit the quadrants' centres, far from
    // the blended seams: for 720 x 540 these are x = 180 and 540, y = 135 and 405.
    const QPoint q(picture.width() / 4, picture.height() / 4);
    checkPixel(shot, picture.topLeft() + q, toRgb(kRed), 3, QStringLiteral("top-left quadrant"));
    checkPixel(
        shot, picture.topLeft() + QPoint(3 * q.x(), q.y()), toRgb(kGreen), 3, QStringLiteral("top-right quadrant"));
    checkPixel(
        shot, picture.topLeft() + QPoint(q.x(), 3 * q.y()), toRgb(kBlue), 3, QStringLiteral("bottom-left quadrant"));
    checkPixel(shot, picture.topLeft() + 3 * q, toRgb(kWhite), 3, QStringLiteral("bottom-right quadrant"));
    // Near the border the tolerance is 30 instead of 3, which leaves room for scaling to blend the
    // edge yet still tells red or white from the black band.
    checkPixel(
        shot, QPoint(picture.left() + 1, picture.top() + 5), toRgb(kRed), 30, QStringLiteral("picture's left edge"));
    checkPixel(shot, QPoint(picture.right() - 1, picture.bottom() - 5), toRgb(kWhite), 30,
        QStringLiteral("picture's right edge"));
    const int midY = area.center().y();
    // Probes the outermost columns, the middle of the left band and the columns directly beside
    // the picture. Since right() is the picture's last column, right() + 1 is the first one of the
    // band; a picture one pixel too wide or shifted would show there.
    for (int x : {area.left(), area.left() + (picture.left() - area.left()) / 2, picture.left() - 1,
             picture.right() + 1, area.right()})
        checkPixel(shot, QPoint(x, midY), Qt::black, 0, QStringLiteral("black band"));

    // Status line and menu bar: on screen, as the widgets render them, with text.
    QStatusBar* status = w.statusBar();
    check(status->isVisible(), QStringLiteral("status bar visible"));
    check(korvane::test::shownStatus(status).startsWith(QStringLiteral("640×480 @ 30fps  YUYV   Video: /dev/video0")),
        QStringLiteral("status text: ") + korvane::test::shownStatus(status));
    const QRect statusArea(status->mapToGlobal(QPoint(0, 0)), status->size());
    check(statusArea.top() > area.bottom(), QStringLiteral("status line below the picture"));
    check(inkPixels(shot, statusArea) > 200, QStringLiteral("status line shows text"));
    // Ink alone would also be found in garbled text; the comparison with a fresh rendering shows
    // that the right pixels are on screen.
    const double statusMismatch = mismatch(shot, status);
    check(statusMismatch < 0.01,
        QStringLiteral("status line on screen as rendered (%1 % differ)").arg(100 * statusMismatch));
    QMenuBar* menu = w.menuBar();
    const QRect menuArea(menu->mapToGlobal(QPoint(0, 0)), menu->size());
    check(menuArea.bottom() < area.top(), QStringLiteral("menu bar above the picture"));
    check(inkPixels(shot, menuArea) > 20, QStringLiteral("menu bar shows \"Hilfe\""));

    const QString title = x11WindowName(&w);
    check(title == QStringLiteral("Korvane  –  640×480 @ 30fps  YUYV"), QStringLiteral("X window title: ") + title);
}

// F as a person presses it. Without a window manager nobody enlarges the
// window to the screen, so what shows is the other half of full screen: menu
// bar and status line gone, the picture alone in the whole window.
void checkFullScreen(MainWindow& w, const QString& dir)
{
    QTest::keyClick(&w, Qt::Key_F);
    auto* video = w.findChild<VideoWidget*>();
    // geometry() is relative to the parent while rect() starts at (0,0), so they are equal only
    // when the video widget begins at the origin and has the window's full size.
    const bool bare = QTest::qWaitFor(
        [&] { return !w.menuBar()->isVisible() && !w.statusBar()->isVisible() && video->geometry() == w.rect(); },
        5000);
    check(bare, QStringLiteral("F: bars hidden, picture area is the whole window"));
    QTest::qWait(300);
    const QImage shot = screenshot(dir + QStringLiteral("/fullscreen.png"));
    // The pixel checks run only once the bars are gone; otherwise one failed switch would be
    // reported again by each of them.
    if (!shot.isNull() && bare) {
        const QRect win(w.mapToGlobal(QPoint(0, 0)), w.size());
        const QSize fitted = QSize(640, 480).scaled(win.size(), Qt::KeepAspectRatio);
        const QRect picture(
            win.topLeft() + QPoint((win.width() - fitted.width()) / 2, (win.height() - fitted.height()) / 2), fitted);
        checkPixel(shot, picture.topLeft() + QPoint(2, 2), toRgb(kRed), 30, QStringLiteral("F: picture from the top"));
        checkPixel(shot, picture.bottomRight() - QPoint(2, 2), toRgb(kWhite), 30,
            QStringLiteral("F: picture down to the bottom edge"));
        // The lowest 16 rows, but only the columns of the left band, because the picture itself
        // would count as ink against black.
        const QRect lastRows(win.left(), win.bottom() - 15, picture.left() - win.left(), 16);
        check(inkPixels(shot, lastRows) == 0, QStringLiteral("F: no status line text"));
        checkPixel(shot, QPoint(win.left() + 5, win.top() + 5), Qt::black, 0, QStringLiteral("F: no menu bar"));
    }
    // The same key has to lead back.
    QTest::keyClick(&w, Qt::Key_F);
    check(QTest::qWaitFor([&] { return w.menuBar()->isVisible() && w.statusBar()->isVisible(); }, 5000),
        QStringLiteral("F again: menu bar and status line back"));
}

void checkAbout(MainWindow& w, const QString& dir)
{
    // value(0) gives a null pointer for an empty list, so a missing menu or entry becomes a failed
    // check instead of a crash.
    QAction* about = w.menuBar()->actions().value(0) && w.menuBar()->actions()[0]->menu()
        ? w.menuBar()->actions()[0]->menu()->actions().value(0)
        : nullptr;
    check(about && about->text() == QStringLiteral("Über Korvane"), QStringLiteral("help menu entry"));
    if (!about)
        return;
    bool seen = false;
    QTimer poll;
    poll.setInterval(20);
    // about->trigger() below does not return while the modal dialog is open, so the dialog is
    // inspected from this timer, which fires inside the dialog's own event loop. The captured
    // locals outlive the timer's connection, as `poll` is destroyed on return.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d || !d->isVisible() || seen)
            return;
        // Set and stopped before the waits below: they run the event loop, in which another tick
        // could otherwise enter this handler a second time.
        seen = true;
        poll.stop();
        check(QTest::qWaitForWindowExposed(d), QStringLiteral("about dialog exposed"));
        QTest::qWait(300);
        const QImage shot = screenshot(dir + QStringLiteral("/about.png"));
        if (!shot.isNull()) {
            const QRect g = d->geometry();
            std::fprintf(stderr, "about dialog %d,%d %dx%d\n", g.x(), g.y(), g.width(), g.height());
            check(g.width() == 420 && g.height() >= 340, QStringLiteral("about dialog 420 wide"));
            const QColor band(0x1e, 0x1e, 0x2e);
            checkPixel(shot, g.topLeft() + QPoint(3, 3), band, 0, QStringLiteral("header band"));
            // The opposite corner of the 90-row header: 86 is three rows above its last row 89,
            // and for a width of 420 the column is 416, three short of the last one.
            checkPixel(shot, g.topLeft() + QPoint(g.width() - 4, 86), band, 0, QStringLiteral("header band"));
            // Below the band the rows and the button: readable, at least 4.5:1.
            for (QWidget* text : d->findChildren<QWidget*>()) {
                auto* label = qobject_cast<QLabel*>(text);
                // Picks the table's plain-text labels: direct children of the dialog, texts
                // starting with '<' and labels in a parent at most 90 pixels high, such as a
                // header strip, are passed over.
                const bool row = label && label->parentWidget() != d && !label->text().startsWith(u'<')
                    && label->parentWidget()->height() > 90;
                if (!row && !qobject_cast<QPushButton*>(text))
                    continue;
                QRect area(text->mapToGlobal(QPoint(0, 0)), text->size());
                if (!label)
                    area = area.adjusted(4, 4, -4, -4); // the button's face
                const Legibility l = legibility(shot, area);
                check(l.ratio >= 4.5 && l.readable >= 15,
                    QStringLiteral("\"%1\" readable: %2 on %3, %4:1")
                        .arg(label ? label->text() : QStringLiteral("Schließen"), l.ink.name(), l.ground.name())
                        .arg(l.ratio, 0, 'f', 1));
            }
            const QRect header(g.topLeft(), QSize(g.width(), 90));
            check(
                countColour(shot, header, QColor(0xcd, 0xd6, 0xf4), 12) > 30, QStringLiteral("title text in the band"));
            // Starts five rows below the header so that the corner pixel, which inkPixels() takes
            // as background, belongs to the content and not to the dark band.
            const QRect content(g.topLeft() + QPoint(0, 95), QSize(g.width(), g.height() - 95));
            check(inkPixels(shot, content) > 500, QStringLiteral("rows of the table drawn"));
            const double off = mismatch(shot, d);
            check(off < 0.01, QStringLiteral("about dialog on screen as rendered (%1 % differ)").arg(100 * off));
        }
        // Reached even when the screenshot failed: closing the dialog is what lets
        // about->trigger() return.
        d->reject();
    });
    poll.start();
    // The timer has to be running before this call, which blocks until the handler above rejects
    // the dialog. If no dialog came up, `seen` is still false afterwards.
    about->trigger();
    check(seen, QStringLiteral("about dialog shown"));
    check(!w.backToSettings && w.isVisible(), QStringLiteral("main window untouched by the dialog"));
}

} // namespace

// Returns 2 for wrong usage, before any window is opened; otherwise the result comes from the
// collected checks.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: window_shot ARTIFACT-DIR\n");
        return 2;
    }
    const QString dir = args[1];
    // Created up front because `import` writes its files straight into this directory.
    QDir().mkpath(dir);

    FakeV4L2 fake;
    // Named as a USB HDMI grabber shows up, since these screenshots also
    // illustrate the README.
    FakeV4L2::Device device;
    device.card = "USB3.0 HD Video Capture";
    device.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    device.answerWidth = 640;
    device.answerHeight = 480;
    device.autoFps = 10;
    // The frame's size has to agree with answerWidth and answerHeight above, as the buffer carries
    // no dimensions of its own.
    device.autoFrame = quadrantFrame(640, 480);
    fake.addDevice("/dev/video0", device);

    {
        // The inner scope destroys the window before checksResult() is read and while the fake
        // device it was opened on still exists.
        MainWindow w(QStringLiteral("/dev/video0"), QString(), 30);
        w.show();
        check(QTest::qWaitForWindowExposed(&w, 10000), QStringLiteral("window exposed"));
        checkWindow(w, dir);
        checkAbout(w, dir);
        checkFullScreen(w, dir);
        w.close();
    }
    return checksResult();
}
