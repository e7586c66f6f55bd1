/*
 * Opens real main windows, with their capture and audio threads, on a fake V4L2 layer and checks
 * what a user would notice: status line, title, picture, menus, keys and an orderly shutdown. A
 * new fake is set up before each test run and dropped once the windows, locals of the test
 * functions, are gone. The usual path is to open a window, wait for the capture thread's own first
 * report, and only then emit the threads' signals or send key and mouse input, because an earlier
 * check could be overtaken by that report. Results are read back from the window's members, from
 * the fake's call log and from pixels grabbed off the widgets.
 */
#include "Contrast.h"
#include "FakeV4L2.h"
#include "StatusLine.h"
#include "app/MainWindow.h"
#include "audio/AudioThread.h"
#include "capture/CaptureThread.h"
#include "display/VideoWidget.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStatusBar>
#include <QWindow>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

using korvane::test::FakeV4L2;
using korvane::test::Legibility;
using korvane::test::legibility;
using korvane::test::shownStatus;

namespace {

// init() registers this path with the fake and open() uses it by default, so the two must stay the
// same.
const QString kDevice = QStringLiteral("/dev/video-fake0");
// An ALSA name that no configuration knows: the audio thread exists, fails
// to open it and ends, without touching any real sound device.
const QString kNoSuchPcm = QStringLiteral("korvane-test-no-such-pcm");
// The part of the status line that remains while no capture report is in. Tests put the capture
// text and three blanks in front of it. The dash after "Audio:" stands where no sound device was
// given.
const QString kDevicePart = QStringLiteral("Video: /dev/video-fake0   Audio: –   [F] Vollbild   [Esc] Einstellungen");

// The answered width has to stay 640: waitForCaptureInfo() takes exactly that number as the sign
// that the capture thread has reported.
FakeV4L2::Device yuyvDevice()
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    d.answerWidth = 640;
    d.answerHeight = 480;
    return d;
}

// Four bytes Y U Y V describe two neighbouring pixels, hence w * h / 2 rounds: 640 x 480 gives
// 153600 groups and 614400 bytes. The product w * h must be even, or the last pixel gets no bytes.
QByteArray solidYuyv(int w, int h, uchar y, uchar u, uchar v)
{
    QByteArray b;
    b.reserve(2 * w * h);
    for (int i = 0; i < w * h / 2; ++i)
        b.append(char(y)).append(char(u)).append(char(y)).append(char(v));
    return b;
}

// A full plane of Y comes first, then one U V pair for each block of 2 x 2 pixels: 640 x 480 gives
// 307200 + 2 * 76800 = 460800 bytes. Width and height must be even.
QByteArray solidNv12(int w, int h, uchar y, uchar u, uchar v)
{
    QByteArray b(w * h, char(y));
    for (int i = 0; i < w * h / 4; ++i)
        b.append(char(u)).append(char(v));
    return b;
}

// Compares channel by channel with the limit included, so rounding in conversion and scaling does
// not matter: for a red of 238, values from 234 to 242 pass.
bool near(QColor a, QColor b, int tolerance = 4)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for its
// namesake, and init() and cleanup() run around each row, not once per table. The helpers in the
// last section are not slots, so they are not run by themselves.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void construction();
    void anySizeThePictureAllows();
    void captureThreadGetsDeviceAndRate();
    void statusLineAndTitle_data();
    void statusLineAndTitle();
    void errorShownThenReplacedByCaptureInfo();
    void audioErrorReachesStatusLine();
    void errorVanishesAfterEightSeconds();
    void statusLineStaysThroughMenus_data();
    void statusLineStaysThroughMenus();
    void keys_data();
    void keys();
    void otherKeysGoToBase();
    void keysThroughRouting_data();
    void keysThroughRouting();
    void framesReachTheWidget();
    void grabberAsUvcvideoDrivesIt_data();
    void grabberAsUvcvideoDrivesIt();
    void closeStopsThreadsBeforeHiding_data();
    void closeStopsThreadsBeforeHiding();
    void destroyWithoutCloseStopsThreads();

private:
    // The window comes back hidden while its capture thread is already at work; showing it is up
    // to the caller.
    std::unique_ptr<MainWindow> open(const QString& video = kDevice, const QString& audio = {}, int fps = 30);
    bool waitForCaptureInfo(MainWindow& w);
    // Checks with QVERIFY, which on failure leaves only this helper. Callers therefore ask
    // currentTestFailed() afterwards and return themselves.
    void settleAudio(MainWindow& w);

    // Must outlive the windows, whose capture threads call into it until they are joined.
    std::unique_ptr<FakeV4L2> fake;
};

// Each row starts with an empty call log. The shutdown test relies on that when it expects exactly
// one "close" and one "VIDIOC_STREAMOFF".
void MainWindowTest::init()
{
    fake = std::make_unique<FakeV4L2>();
    fake->addDevice(kDevice.toStdString(), yuyvDevice());
}

void MainWindowTest::cleanup()
{
    // Windows live inside the test functions, so every thread that could call
    // into the fake has been joined by now.
    fake.reset();
}

std::unique_ptr<MainWindow> MainWindowTest::open(const QString& video, const QString& audio, int fps)
{
    return std::make_unique<MainWindow>(video, audio, fps);
}

// The capture thread reports once per run; once that report has arrived the
// status line and title change only through what a test sends.
bool MainWindowTest::waitForCaptureInfo(MainWindow& w)
{
    // width is a data member of the window here, not QWidget::width(). qWaitFor() keeps the event
    // loop running, so a report queued by the capture thread can be delivered while waiting. After
    // ten seconds the result is false.
    return QTest::qWaitFor([&] { return w.width == 640; }, 10000);
}

// A failing audio thread reports its error once and ends; deliver that report
// now so it cannot land in the middle of a later check.
void MainWindowTest::settleAudio(MainWindow& w)
{
    // Without a sound device the window has no audio thread and there is nothing to wait for.
    if (!w.audioThread)
        return;
    // The order matters: once the run has ended it can post nothing more, so a single delivery
    // pass afterwards catches everything. wait() by itself delivers no events to this thread.
    QVERIFY(w.audioThread->wait(QDeadlineTimer(5000)));
    QCoreApplication::sendPostedEvents();
}

void MainWindowTest::construction()
{
    auto w = open();
    // Before the window is shown and before any report arrives: the device
    // is already being read, and the caller shows the window.
    QVERIFY(!w->isVisible());
    // No event loop has run since the constructor, so a report that is already queued cannot have
    // changed the title yet.
    QCOMPARE(w->windowTitle(), QStringLiteral("Korvane"));
    QCOMPARE(shownStatus(w->statusBar()), kDevicePart);
    QVERIFY(fake->waitFor([&] { return fake->streaming(); }, std::chrono::seconds(5)));
    QVERIFY(!w->audioThread); // no sound chosen, no sound pass-through

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->size(), QSize(1280, 720));
    // The menu bar reads "Hilfe" (Alt+H), with the one entry "Über Korvane".
    const QList<QAction*> menus = w->menuBar()->actions();
    QCOMPARE(menus.size(), 1);
    // The ampersand makes H the mnemonic, which the menu tests press as Alt+H.
    QCOMPARE(menus[0]->text(), QStringLiteral("&Hilfe"));
    QVERIFY(menus[0]->menu());
    QStringList entries;
    for (QAction* item : menus[0]->menu()->actions())
        entries << item->text();
    QCOMPARE(entries, QStringList {QStringLiteral("Über Korvane")});

    // The picture takes everything between the menu bar and the status line.
    const QRect video(w->videoWidget->mapTo(w.get(), QPoint(0, 0)), w->videoWidget->size());
    QCOMPARE(video.left(), 0);
    QCOMPARE(video.width(), w->rect().width());
    // QRect::bottom() is the last row inside the rectangle, so the next widget starts one further
    // down: a menu bar on rows 0 to 21 puts the picture at row 22. The same + 1 is needed at the
    // status line.
    QCOMPARE(video.top(), w->menuBar()->geometry().bottom() + 1);
    QCOMPARE(video.bottom() + 1, w->statusBar()->geometry().top());
    QCOMPARE(w->statusBar()->geometry().bottom(), w->rect().bottom());

    // The status line is readable: dark strokes, enough of them, in contrast.
    const QImage bar = w->statusBar()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const Legibility l = legibility(bar, bar.rect());
    // Both measures go into the message, so a failing run shows which limit was missed and by how
    // much.
    QVERIFY2(l.ratio >= 4.5 && l.readable >= 100,
        qPrintable(QStringLiteral("%1:1, %2 pixels").arg(l.ratio).arg(l.readable)));

    QVERIFY(!w->backToSettings);
}

void MainWindowTest::anySizeThePictureAllows()
{
    // A grabber as udev names it, and a long status line with it.
    const QString byId = QStringLiteral("/dev/v4l/by-id/usb-MACROSILICON_USB3.0_Video_20210623-video-index0");
    fake->addDevice(byId.toStdString(), yuyvDevice());
    auto w = open(byId);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(waitForCaptureInfo(*w));
    emit w->captureThread->captureInfo(3840, 2160, 60, QStringLiteral("MJPG"));
    QTRY_VERIFY(shownStatus(w->statusBar()).startsWith(QStringLiteral("3840×2160 @ 60fps  MJPG   ")));
    // Makes sure the text really is wider than the 640 pixels the window is about to get. With a
    // shorter text the resize would prove nothing about the minimum width.
    QVERIFY(w->statusBar()->fontMetrics().horizontalAdvance(shownStatus(w->statusBar())) > 700);
    // Down to the picture's own minimum of 640 x 360: the text sets no
    // minimum width, it is cut at the window's edge.
    w->resize(640, 480);
    QTRY_COMPARE(w->size(), QSize(640, 480));
    // Cut off does not mean dropped: at 640 pixels the bar must still be painted over most of its
    // width.
    QVERIFY(korvane::test::inkWidth(w->statusBar()->grab().toImage()) > 500);
    w->resize(1920, 1080);
    QTRY_COMPARE(w->size(), QSize(1920, 1080));
}

void MainWindowTest::captureThreadGetsDeviceAndRate()
{
    // 25 differs from the default of open(), so "25fps" in the title can only come from the rate
    // passed here.
    auto w = open(kDevice, {}, 25);
    QVERIFY(waitForCaptureInfo(*w));
    QCOMPARE(w->windowTitle(), QStringLiteral("Korvane  –  640×480 @ 25fps  YUYV"));
    QCOMPARE(shownStatus(w->statusBar()), QStringLiteral("640×480 @ 25fps  YUYV   ") + kDevicePart);
    QVERIFY(fake->callNames(kDevice.toStdString()).contains(QStringLiteral("open")));
}

// The columns width to format are the report that the test emits; status and title are the texts
// the window must make of it.
void MainWindowTest::statusLineAndTitle_data()
{
    QTest::addColumn<QString>("video");
    QTest::addColumn<QString>("audio");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("fps");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("title");

    QTest::newRow("capture part before the devices")
        << kDevice << QString() << 1920 << 1080 << 60 << "MJPG"
        << "1920×1080 @ 60fps  MJPG   Video: /dev/video-fake0   Audio: –   [F] Vollbild   [Esc] Einstellungen"
        << "Korvane  –  1920×1080 @ 60fps  MJPG";
    QTest::newRow("named audio device")
        << kDevice << kNoSuchPcm << 1280 << 720 << 29 << "NV12"
        << "1280×720 @ 29fps  NV12   Video: /dev/video-fake0   Audio: korvane-test-no-such-pcm   [F] Vollbild   "
           "[Esc] Einstellungen"
        << "Korvane  –  1280×720 @ 29fps  NV12";
    // A width of 0 or less leaves the capture part out of the status line, while the title still
    // takes the numbers as they are. The title ends in two blanks here because the empty format
    // follows them.
    QTest::newRow("width 0: title only") << kDevice << QString() << 0 << 0 << 0 << QString()
                                         << "Video: /dev/video-fake0   Audio: –   [F] Vollbild   [Esc] Einstellungen"
                                         << "Korvane  –  0×0 @ 0fps  ";
    QTest::newRow("negative width: title only")
        << kDevice << QString() << -1 << 480 << 30 << "YUYV"
        << "Video: /dev/video-fake0   Audio: –   [F] Vollbild   [Esc] Einstellungen"
        << "Korvane  –  -1×480 @ 30fps  YUYV";
    // Chained QString::arg() calls would look for place markers in text already inserted, so the
    // "%2" in the video path would be replaced by a later argument. The paths have to come out
    // unchanged.
    QTest::newRow("percent signs in the device identifiers")
        << "/dev/v%2id%1eo"
        << "hw:%1,%2" << 720 << 576 << 25 << "YUYV"
        << "720×576 @ 25fps  YUYV   Video: /dev/v%2id%1eo   Audio: hw:%1,%2   [F] Vollbild   [Esc] Einstellungen"
        << "Korvane  –  720×576 @ 25fps  YUYV";
    // A label that detects rich text by itself would swallow the tags and show "&amp;" as a single
    // "&". The line must show the raw characters.
    QTest::newRow("markup in the device identifiers")
        << "/dev/<b>v</b>&amp;"
        << "<i>mic</i>" << 640 << 480 << 30 << "YUYV"
        << "640×480 @ 30fps  YUYV   Video: /dev/<b>v</b>&amp;   Audio: <i>mic</i>   [F] Vollbild   [Esc] Einstellungen"
        << "Korvane  –  640×480 @ 30fps  YUYV";
    QTest::newRow("percent signs in the format")
        << kDevice << QString() << 800 << 600 << 15 << "%1%2"
        << "800×600 @ 15fps  %1%2   Video: /dev/video-fake0   Audio: –   [F] Vollbild   [Esc] Einstellungen"
        << "Korvane  –  800×600 @ 15fps  %1%2";
}

void MainWindowTest::statusLineAndTitle()
{
    QFETCH(QString, video);
    QFETCH(QString, audio);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, fps);
    QFETCH(QString, format);
    QFETCH(QString, status);
    QFETCH(QString, title);

    // Some rows name a path other than the one init() added, so the row's own path is registered
    // as well.
    fake->addDevice(video.toStdString(), yuyvDevice());
    auto w = open(video, audio);
    QVERIFY(waitForCaptureInfo(*w));
    settleAudio(*w);
    // A failed check in settleAudio() has returned only from the helper, so this function has to
    // stop by itself.
    if (QTest::currentTestFailed())
        return;

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Has to come after both waits: a late capture report would replace this text, and so would
    // the error of an audio thread that found no device.
    emit w->captureThread->captureInfo(width, height, fps, format);
    QTRY_COMPARE(w->windowTitle(), title);
    QTRY_COMPARE(shownStatus(w->statusBar()), status);
    // Painted as it reads, character for character: as wide as the font
    // draws exactly this text (markup taken for markup would be narrower).
    const int drawn = korvane::test::inkWidth(w->statusBar()->grab().toImage());
    // tightBoundingRect() gives the extent of the strokes themselves, without the side bearings
    // that horizontalAdvance() includes, and so can be held against painted pixels.
    const int wanted = w->statusBar()->fontMetrics().tightBoundingRect(status).width();
    QVERIFY2(std::abs(drawn - wanted) <= 4, qPrintable(QStringLiteral("%1 px drawn, %2 px wanted").arg(drawn).arg(wanted)));
}

void MainWindowTest::errorShownThenReplacedByCaptureInfo()
{
    auto w = open();
    w->show();
    QVERIFY(waitForCaptureInfo(*w));
    const QString title = w->windowTitle();

    const QString msg = QStringLiteral("Kann \"/dev/x\" nicht öffnen: Gerät\tweg");
    // Must be announced before the signal is emitted, and the test fails if the warning never
    // comes. The text is written as QDebug prints a QString: in quotes, with inner quotes and the
    // tab escaped.
    QTest::ignoreMessage(QtWarningMsg, "[Error] \"Kann \\\"/dev/x\\\" nicht öffnen: Gerät\\tweg\"");
    emit w->captureThread->errorOccurred(msg);
    QTRY_COMPARE(shownStatus(w->statusBar()), QStringLiteral("⚠  ") + msg);
    QCOMPARE(w->windowTitle(), title);

    // Nothing is stopped by an error: the thread still streams, the window stays.
    QVERIFY(w->captureThread);
    QVERIFY(w->captureThread->isRunning());
    QVERIFY(fake->streaming());
    QVERIFY(w->isVisible());

    // A new report takes the line back at once, without waiting for the error to time out.
    emit w->captureThread->captureInfo(800, 600, 25, QStringLiteral("NV12"));
    QTRY_COMPARE(w->windowTitle(), QStringLiteral("Korvane  –  800×600 @ 25fps  NV12"));
    QCOMPARE(shownStatus(w->statusBar()), QStringLiteral("800×600 @ 25fps  NV12   ") + kDevicePart);
}

void MainWindowTest::audioErrorReachesStatusLine()
{
    auto w = open(kDevice, kNoSuchPcm);
    QVERIFY(w->audioThread);
    // Without a QObject parent the window's smart pointer is the sole owner, so the window alone
    // decides when the thread object is destroyed.
    QVERIFY(!w->audioThread->parent());
    QVERIFY(waitForCaptureInfo(*w));
    settleAudio(*w);
    if (QTest::currentTestFailed())
        return;

    const QString msg = QStringLiteral("Audio-Playback konnte nicht geöffnet werden: Test");
    QTest::ignoreMessage(QtWarningMsg, "[Error] \"Audio-Playback konnte nicht geöffnet werden: Test\"");
    // The run has ended by now, but the thread object still exists and its connections still work,
    // so the signal can be emitted from here.
    emit w->audioThread->errorOccurred(msg);
    QTRY_COMPARE(shownStatus(w->statusBar()), QStringLiteral("⚠  ") + msg);
    QVERIFY(w->audioThread); // an audio failure stops nothing either
    QVERIFY(w->captureThread->isRunning());
}

void MainWindowTest::errorVanishesAfterEightSeconds()
{
    auto w = open();
    w->show();
    QVERIFY(waitForCaptureInfo(*w));
    QTest::ignoreMessage(QtWarningMsg, "[Error] \"weg\"");
    // Started before the error is sent, so the time measured is never shorter than the time the
    // error was on the line.
    QElapsedTimer clock;
    clock.start();
    emit w->captureThread->errorOccurred(QStringLiteral("weg"));
    QTRY_COMPARE(shownStatus(w->statusBar()), QStringLiteral("⚠  weg"));
    // Waits for the rest of six seconds from the start, not for six more: if 40 ms have passed, it
    // waits 5960 ms.
    QTest::qWait(6000 - int(clock.elapsed()));
    QCOMPARE(shownStatus(w->statusBar()), QStringLiteral("⚠  weg"));
    // Polls for up to three seconds from the six-second mark, so the text must go by about nine
    // seconds. Together with the lower limit of 7.5 seconds below, this encloses the expected
    // eight.
    QTRY_COMPARE_WITH_TIMEOUT(shownStatus(w->statusBar()), QString(), 3000);
    QVERIFY(clock.elapsed() >= 7500);
    // The device part does not come back by itself.
    QTest::qWait(300);
    QCOMPARE(shownStatus(w->statusBar()), QString());
}

void MainWindowTest::statusLineStaysThroughMenus_data()
{
    // What is done with the help menu, separated by blanks: "A-H" Alt+H,
    // "Click" a click on "Hilfe", "Down" moves to the entry, "Hover" puts
    // the mouse on the entry, "Esc". error: an error is on the line first.
    QTest::addColumn<QString>("presses");
    QTest::addColumn<bool>("error");

    QTest::newRow("Alt+H, Esc") << "A-H Esc" << false;
    QTest::newRow("Alt+H, Esc, Alt+H, Esc") << "A-H Esc A-H Esc" << false;
    QTest::newRow("click on Hilfe, Esc") << "Click Esc" << false;
    // The second click lands on the open menu's own title and must close it, without any Esc.
    QTest::newRow("click on Hilfe twice") << "Click Click" << false;
    QTest::newRow("Alt+H, entry highlighted, Esc") << "A-H Down Esc" << false;
    QTest::newRow("click on Hilfe, mouse on the entry, Esc") << "Click Hover Esc" << false;
    QTest::newRow("error on the line, Alt+H, Esc") << "A-H Esc" << true;
    QTest::newRow("error on the line, click on Hilfe twice") << "Click Click" << true;
}

// Highlighting a menu action makes Qt send a status tip event, which QMainWindow by default shows
// in its status bar. An action with no tip sends an empty text, and that would wipe the line. The
// test therefore compares the text after every step and the pixels at the end.
void MainWindowTest::statusLineStaysThroughMenus()
{
    QFETCH(QString, presses);
    QFETCH(bool, error);

    auto w = open();
    w->show();
    // Being exposed is not enough here: the keys are sent to the focus window, and Alt+H works as
    // a shortcut only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(waitForCaptureInfo(*w));
    QString expected = QStringLiteral("640×480 @ 30fps  YUYV   ") + kDevicePart;
    if (error) {
        expected = QStringLiteral("⚠  Gerät weg");
        QTest::ignoreMessage(QtWarningMsg, "[Error] \"Gerät weg\"");
        emit w->captureThread->errorOccurred(QStringLiteral("Gerät weg"));
    }
    QTRY_COMPARE(shownStatus(w->statusBar()), expected);
    QStatusBar* bar = w->statusBar();
    // The reference picture. Later grabs are converted to the same format, because images in
    // different formats do not compare as equal.
    const QImage before = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Readable: dark strokes on the bar, in contrast to it.
    const Legibility l = legibility(before, before.rect());
    QVERIFY2(l.ratio >= 4.5 && l.readable >= 100,
        qPrintable(QStringLiteral("%1:1, %2 pixels").arg(l.ratio).arg(l.readable)));

    QAction* help = w->menuBar()->actions().value(0);
    QVERIFY(help && help->menu());
    bool sawMenu = false;
    for (const QString& p : presses.split(u' ')) {
        // Looked up again for each step, since the focus can move when a menu opens or closes. If
        // no window has the focus, the main window gets the key.
        QWindow* target = QGuiApplication::focusWindow() ? QGuiApplication::focusWindow() : w->windowHandle();
        if (p == u"A-H") {
            QTest::keyClick(target, Qt::Key_H, Qt::AltModifier);
        } else if (p == u"Click") {
            // actionGeometry() is relative to the menu bar, while a click on a QWindow needs
            // window coordinates, hence the mapTo().
            const QPoint at = w->menuBar()->actionGeometry(help).center();
            QTest::mouseClick(w->windowHandle(), Qt::LeftButton, {}, w->menuBar()->mapTo(w.get(), at));
        } else if (p == u"Down") {
            QTest::keyClick(target, Qt::Key_Down);
        } else if (p == u"Hover") {
            // The menu has a window handle only once it has been shown, so "Hover" must come after
            // a step that opens it.
            QMenu* menu = help->menu();
            const QPoint at = menu->actionGeometry(menu->actions().value(0)).center();
            QTest::mouseMove(menu->windowHandle(), at);
        } else {
            // Any other word ends up here as Esc, so a new kind of step needs its own branch
            // above.
            QTest::keyClick(target, Qt::Key_Escape);
        }
        QCoreApplication::processEvents();
        const bool open = qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr;
        // Collected over all steps because the last one closes the menu again. Without the check
        // after the loop, a menu that never opened would pass unnoticed.
        sawMenu |= open;
        // While the menu is open, too, the line keeps its text.
        QVERIFY2(shownStatus(bar) == expected, qPrintable(p + QStringLiteral(": ") + shownStatus(bar)));
    }
    QVERIFY(sawMenu);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QCOMPARE(shownStatus(bar), expected);
    // On screen as before the menu, pixel for pixel, and still a moment later.
    QCOMPARE(bar->grab().toImage().convertToFormat(QImage::Format_RGB32), before);
    QTest::qWait(500);
    QCOMPARE(bar->grab().toImage().convertToFormat(QImage::Format_RGB32), before);
    // The Esc that closed the menu must not have reached the window too, where it would close it
    // and set backToSettings.
    QVERIFY(w->isVisible());
    QVERIFY(!w->backToSettings);
}

void MainWindowTest::keys_data()
{
    // Key presses separated by blanks: S- Shift, C- Ctrl, a trailing * marks
    // an auto-repeat.
    QTest::addColumn<QString>("presses");
    QTest::addColumn<bool>("fullscreen");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("backToSettings");

    QTest::newRow("F enters full screen") << "F" << true << false << false;
    QTest::newRow("F twice returns") << "F F" << false << false << false;
    QTest::newRow("Shift+F acts like F") << "S-F" << true << false << false;
    QTest::newRow("Ctrl+F acts like F") << "C-F" << true << false << false;
    QTest::newRow("auto-repeat toggles again") << "F F*" << false << false << false;
    // Each press toggles, repeated or not: on, off, on, which ends in full screen.
    QTest::newRow("held F toggles with every repeat") << "F F* F*" << true << false << false;
    QTest::newRow("Esc closes with backToSettings") << "Esc" << false << true << true;
    QTest::newRow("Shift+Esc acts like Esc") << "S-Esc" << false << true << true;
    QTest::newRow("Esc in full screen only leaves it") << "F Esc" << false << false << false;
    QTest::newRow("second Esc closes") << "F Esc Esc" << false << true << true;
    // The first Esc leaves full screen and the repeat of the same held key then closes the window.
    QTest::newRow("repeated Esc in full screen") << "F Esc Esc*" << false << true << true;
    QTest::newRow("other keys do nothing") << "G Space Return" << false << false << false;
}

// Hands the events straight to the window, past focus and shortcut handling, so only its own key
// handler is tested. keysThroughRouting() covers the way a key takes to get there.
void MainWindowTest::keys()
{
    QFETCH(QString, presses);
    QFETCH(bool, fullscreen);
    QFETCH(bool, closed);
    QFETCH(bool, backToSettings);

    auto w = open();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));

    for (QString p : presses.split(QLatin1Char(' '))) {
        Qt::KeyboardModifiers mods;
        if (p.startsWith(QLatin1String("S-")))
            mods |= Qt::ShiftModifier;
        if (p.startsWith(QLatin1String("C-")))
            mods |= Qt::ControlModifier;
        // Both prefixes are two characters long and only one is removed, so a press can carry at
        // most one modifier.
        if (mods)
            p = p.mid(2);
        const bool repeat = p.endsWith(QLatin1Char('*'));
        if (repeat)
            p.chop(1);
        // The star must be gone by now, or "Esc*" would not match "Esc". Letters rely on Qt's key
        // codes running in alphabetical order: 'F' - 'A' is 5, and Key_A + 5 is Key_F. Only
        // capital letters work.
        const int key = p == QLatin1String("Esc") ? Qt::Key_Escape
            : p == QLatin1String("Space")         ? Qt::Key_Space
            : p == QLatin1String("Return")        ? Qt::Key_Return
                                                  : Qt::Key_A + (p[0].unicode() - 'A');
        QKeyEvent press(QEvent::KeyPress, key, mods, p.toLower(), repeat);
        QApplication::sendEvent(w.get(), &press);
    }

    // The window keeps a flag of its own beside Qt's window state; the two must agree after any
    // sequence of keys.
    QCOMPARE(w->fullscreen, fullscreen);
    QCOMPARE(w->isFullScreen(), fullscreen);
    // isHidden() tells whether the widget itself was hidden, whatever its parent does, so the
    // check also holds in rows where the window has been closed.
    QCOMPARE(w->menuBar()->isHidden(), fullscreen);
    QCOMPARE(w->statusBar()->isHidden(), fullscreen);
    QCOMPARE(!w->isVisible(), closed);
    QCOMPARE(w->backToSettings, backToSettings);
    QCOMPARE(w->captureThread == nullptr, closed);
}

void MainWindowTest::otherKeysGoToBase()
{
    auto w = open();
    w->show();
    // The base handler leaves keys it does not know unaccepted, so they can
    // travel on; F and Esc are taken.
    QKeyEvent g(QEvent::KeyPress, Qt::Key_G, Qt::NoModifier, QStringLiteral("g"));
    QApplication::sendEvent(w.get(), &g);
    // A QKeyEvent starts out accepted, so this state can only come from a handler that ignored the
    // key.
    QVERIFY(!g.isAccepted());
    QKeyEvent f(QEvent::KeyPress, Qt::Key_F, Qt::NoModifier, QStringLiteral("f"));
    QApplication::sendEvent(w.get(), &f);
    QVERIFY(f.isAccepted());
    QVERIFY(w->fullscreen);
}

void MainWindowTest::keysThroughRouting_data()
{
    // Keys as a keyboard delivers them: to whichever window has the keyboard
    // focus, through the toolkit's shortcut and focus routing. "Alt" is a tap
    // of Alt alone, "A-H" is Alt+H (opens "Hilfe"). menuSeen: a menu was open
    // after some press; it must be closed at the end in every row.
    QTest::addColumn<QString>("presses");
    QTest::addColumn<bool>("menuSeen");
    QTest::addColumn<bool>("fullscreen");
    QTest::addColumn<bool>("closed");

    // In some styles a tap of Alt moves the keyboard focus to the menu bar, which would then take
    // the next key. These rows demand that the key after the tap still acts on the window.
    QTest::newRow("Alt tap, Esc goes back") << "Alt Esc" << false << false << true;
    QTest::newRow("Alt tap twice, Esc goes back") << "Alt Alt Esc" << false << false << true;
    QTest::newRow("Alt tap, F enters full screen") << "Alt F" << false << true << false;
    QTest::newRow("Alt+H, Esc closes only the menu") << "A-H Esc" << true << false << false;
    QTest::newRow("Alt+H, Esc, Esc goes back") << "A-H Esc Esc" << true << false << true;
    QTest::newRow("Alt+H, Esc, F enters full screen") << "A-H Esc F" << true << true << false;
    QTest::newRow("Alt+H, Esc, F, Esc leaves full screen") << "A-H Esc F Esc" << true << false << false;
    // Step by step: the menu opens, Esc closes only the menu, F enters full screen, Esc leaves it,
    // and the last Esc closes the window.
    QTest::newRow("Alt+H, Esc, F, Esc, Esc goes back") << "A-H Esc F Esc Esc" << true << false << true;
    QTest::newRow("full screen: Alt tap, Esc leaves it") << "F Alt Esc" << false << false << false;
    QTest::newRow("full screen: Alt tap, Esc, Esc goes back") << "F Alt Esc Esc" << false << false << true;
    // The menu bar is hidden in full screen and its Alt+H shortcut must not fire. The next row
    // checks that it works again once the bar is back.
    QTest::newRow("full screen: Alt+H opens nothing, Esc leaves it") << "F A-H Esc" << false << false << false;
    QTest::newRow("full screen left, Alt+H, Esc, Esc goes back") << "F F A-H Esc Esc" << true << false << true;
}

void MainWindowTest::keysThroughRouting()
{
    QFETCH(QString, presses);
    QFETCH(bool, menuSeen);
    QFETCH(bool, fullscreen);
    QFETCH(bool, closed);

    auto w = open();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    bool sawMenu = false;
    for (const QString& p : presses.split(QLatin1Char(' '))) {
        QWindow* target = QGuiApplication::focusWindow() ? QGuiApplication::focusWindow() : w->windowHandle();
        if (p == QLatin1String("Alt")) {
            // The press carries the Alt modifier and the release does not, with no other key
            // between them; that is what makes it a tap.
            QTest::keyPress(target, Qt::Key_Alt, Qt::AltModifier);
            QTest::keyRelease(target, Qt::Key_Alt, Qt::NoModifier);
        } else if (p == QLatin1String("A-H")) {
            QTest::keyClick(target, Qt::Key_H, Qt::AltModifier);
        } else if (p == QLatin1String("F")) {
            QTest::keyClick(target, Qt::Key_F);
        } else {
            QTest::keyClick(target, Qt::Key_Escape);
        }
        QCoreApplication::processEvents();
        sawMenu |= qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr;
    }

    QCOMPARE(sawMenu, menuSeen);
    QVERIFY(!QApplication::activePopupWidget());
    QCOMPARE(w->isFullScreen(), fullscreen);
    QCOMPARE(w->menuBar()->isHidden(), fullscreen);
    QCOMPARE(!w->isVisible(), closed);
    // Esc is the only way these rows close a window, so backToSettings must equal closed and needs
    // no column.
    QCOMPARE(w->backToSettings, closed);
    QCOMPARE(w->captureThread == nullptr, closed);
}

void MainWindowTest::framesReachTheWidget()
{
    auto w = open();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(waitForCaptureInfo(*w));
    QVERIFY(fake->waitFor([&] { return fake->streaming(); }, std::chrono::seconds(5)));

    // Y 81, U 90, V 240 converts to (238, 14, 13).
    fake->pushFrame(solidYuyv(640, 480, 81, 90, 240));
    // The full-range conversion gives red = 81 + 1.402 * (240 - 128) = 238. The limited-range
    // formula would give about 254, well outside the tolerance of near().
    const QColor expected(238, 14, 13);
    // The frame passes through the capture thread first, so each attempt grabs the widget anew
    // until the colour is there.
    QTRY_VERIFY(near(w->videoWidget->grab().toImage().pixelColor(w->videoWidget->rect().center()), expected));
    // 4:3 in the wider video area: black bands at the sides.
    const QImage shown = w->videoWidget->grab().toImage();
    // In a window of 1280 x 720 the video area is less than 720 high, so a 4:3 picture is less
    // than 960 wide and leaves over 160 pixels on each side.
    QCOMPARE(shown.pixelColor(0, shown.height() / 2), QColor(Qt::black));
    QCOMPARE(shown.pixelColor(shown.width() - 1, shown.height() / 2), QColor(Qt::black));
}

void MainWindowTest::grabberAsUvcvideoDrivesIt_data()
{
    QTest::addColumn<QList<uint>>("offered"); // in the device's order; the first is its default
    QTest::addColumn<bool>("busy"); // another program streams from the node
    QTest::addColumn<QString>("title"); // empty: stays "Korvane"
    QTest::addColumn<QString>("status"); // empty: no error

    const uint uyvy = V4L2_PIX_FMT_UYVY, nv12 = V4L2_PIX_FMT_NV12, yuyv = V4L2_PIX_FMT_YUYV;
    QTest::newRow("UYVY only: one clear error")
        << QList<uint> {uyvy} << false << QString()
        << QStringLiteral("⚠  Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12); das Gerät liefert UYVY");
    // NV12 is not the device's default, so the picture appears only if the format is picked from
    // the list.
    QTest::newRow("UYVY and NV12: NV12 painted")
        << QList<uint> {uyvy, nv12} << false << QStringLiteral("Korvane  –  640×480 @ 30fps  NV12") << QString();
    // The system's text for EBUSY depends on the locale, so the expected line is put together at
    // run time.
    QTest::newRow("busy: says so") << QList<uint> {yuyv} << true << QString()
                                   << QStringLiteral("⚠  VIDIOC_S_FMT: %1 – das Gerät wird schon von einem anderen "
                                                     "Programm benutzt")
                                          .arg(QString::fromLocal8Bit(std::strerror(EBUSY)));
}

// A grabber as uvcvideo presents it: formats it lacks are answered with its
// own, and the node belongs to the first program that sets a format. The
// window either paints the picture or says in its status line why not, never
// a black picture without a word.
void MainWindowTest::grabberAsUvcvideoDrivesIt()
{
    QFETCH(QList<uint>, offered);
    QFETCH(bool, busy);
    QFETCH(QString, title);
    QFETCH(QString, status);

    const QString grabber = QStringLiteral("/dev/video-uvc");
    FakeV4L2::Device d = FakeV4L2::uvc(std::vector<uint32_t>(offered.begin(), offered.end()));
    d.answerWidth = 640;
    d.answerHeight = 480;
    fake->addDevice(grabber.toStdString(), d);
    // Declared before the window under test so that it is destroyed after it and keeps the device
    // occupied throughout.
    std::unique_ptr<MainWindow> other;
    if (busy) {
        other = open(grabber);
        // The first window must hold the device before the second one opens, or either of them
        // could win it.
        QVERIFY(fake->waitFor([&] { return fake->streaming(); }, std::chrono::seconds(5)));
    }

    // mid(3) drops the warning sign and its two blanks, which are shown on the line but not
    // logged. The message is announced before the window opens because the thread may report at
    // any moment from then on.
    if (!status.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("[Error] \"%1\"").arg(status.mid(3))));
    auto w = open(grabber);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    if (!status.isEmpty()) {
        QTRY_COMPARE(shownStatus(w->statusBar()), status);
        // Unlike an error emitted by a test, this one ends the run. After the join, any remaining
        // reports are delivered, and neither title nor error may have changed.
        QVERIFY(w->captureThread->wait(QDeadlineTimer(5000)));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(w->windowTitle(), QStringLiteral("Korvane"));
        QCOMPARE(shownStatus(w->statusBar()), status);
        return;
    }
    QTRY_COMPARE(w->windowTitle(), title);
    // Y 81, U 90, V 240 converts to (238, 14, 13).
    fake->pushFrame(solidNv12(640, 480, 81, 90, 240));
    QTRY_VERIFY(
        near(w->videoWidget->grab().toImage().pixelColor(w->videoWidget->rect().center()), QColor(238, 14, 13)));
    QVERIFY(!shownStatus(w->statusBar()).startsWith(QStringLiteral("⚠")));
}

void MainWindowTest::closeStopsThreadsBeforeHiding_data()
{
    QTest::addColumn<QString>("audio");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("backToSettings");

    QTest::newRow("window manager, video only") << QString() << "window" << false;
    QTest::newRow("window manager, video and audio") << kNoSuchPcm << "window" << false;
    QTest::newRow("close(), video and audio") << kNoSuchPcm << "close" << false;
    QTest::newRow("Esc, video and audio") << kNoSuchPcm << "Esc" << true;
}

// Hooks into the destruction of both thread objects and notes the state of window and device at
// that very moment; afterwards the order of events could no longer be seen.
void MainWindowTest::closeStopsThreadsBeforeHiding()
{
    QFETCH(QString, audio);
    QFETCH(QString, how);
    QFETCH(bool, backToSettings);

    auto w = open(kDevice, audio);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(fake->waitFor([&] { return fake->streaming(); }, std::chrono::seconds(5)));
    QCOMPARE(w->audioThread != nullptr, !audio.isEmpty());

    // The defaults are values the checks below reject, so a handler that never ran cannot pass for
    // a good result.
    struct Seen {
        QStringList order;
        bool captureFinished = false;
        bool visibleAtCaptureStop = false;
        bool visibleAtAudioStop = false;
        int descriptorsAtCaptureStop = -1;
        int mappingsAtCaptureStop = -1;
        bool audioAliveAtCaptureStop = false;
    } seen;
    // Atomic because finished() is emitted in the capture thread. The direct connection sets the
    // flag there at once; a queued call would depend on the event loop and be lost with the thread
    // object.
    std::atomic<bool> captureRunEnded {false};
    connect(
        w->captureThread.get(), &QThread::finished, w->captureThread.get(), [&] { captureRunEnded = true; },
        Qt::DirectConnection);
    // Turns null when the audio thread is destroyed, which lets the capture handler ask whether it
    // is still alive. It is null from the start when there is no sound.
    QPointer<AudioThread> audioThread = w->audioThread.get();
    // destroyed() arrives synchronously from the destructor, so isVisible() here shows the window
    // in the middle of closing.
    connect(w->captureThread.get(), &QObject::destroyed, this, [&] {
        seen.order << QStringLiteral("capture");
        seen.captureFinished = captureRunEnded;
        seen.visibleAtCaptureStop = w->isVisible();
        seen.descriptorsAtCaptureStop = fake->openDescriptors();
        seen.mappingsAtCaptureStop = fake->liveMappings();
        seen.audioAliveAtCaptureStop = !audioThread.isNull();
    });
    if (w->audioThread)
        connect(w->audioThread.get(), &QObject::destroyed, this, [&] {
            seen.order << QStringLiteral("audio");
            seen.visibleAtAudioStop = w->isVisible();
        });

    if (how == QLatin1String("window"))
        w->windowHandle()->close(); // the path a window manager's close button takes
    else if (how == QLatin1String("close"))
        w->close();
    else
        QTest::keyClick(w.get(), Qt::Key_Escape);

    // Checked without waiting: closing must have joined the threads and hidden the window by the
    // time the call returns.
    QVERIFY(!w->isVisible());
    QCOMPARE(w->backToSettings, backToSettings);
    const QStringList expectedOrder = audio.isEmpty() ? QStringList {"capture"} : QStringList {"capture", "audio"};
    QCOMPARE(seen.order, expectedOrder);
    QVERIFY(seen.captureFinished);
    QVERIFY(seen.visibleAtCaptureStop);
    QCOMPARE(seen.descriptorsAtCaptureStop, 0);
    QCOMPARE(seen.mappingsAtCaptureStop, 0);
    if (!audio.isEmpty()) {
        QVERIFY(seen.audioAliveAtCaptureStop);
        QVERIFY(seen.visibleAtAudioStop);
    }
    QVERIFY(!w->captureThread);
    QVERIFY(!w->audioThread);
    QVERIFY(!fake->streaming());

    // Destroying the closed window stops nothing again and touches no device.
    const int callsBefore = int(fake->calls().size());
    // A second stop would show up as another entry in the order or as a further call to the fake.
    // The two counts after it cover the window's whole life.
    w.reset();
    QCOMPARE(seen.order.size(), audio.isEmpty() ? 1 : 2);
    QCOMPARE(int(fake->calls().size()), callsBefore);
    QCOMPARE(fake->count("close"), 1);
    QCOMPARE(fake->count("VIDIOC_STREAMOFF"), 1);
}

// The window is never shown or closed, so its destructor alone has to stop the threads, in the
// same order as closing does.
void MainWindowTest::destroyWithoutCloseStopsThreads()
{
    auto w = open(kDevice, kNoSuchPcm);
    QVERIFY(fake->waitFor([&] { return fake->streaming(); }, std::chrono::seconds(5)));
    QPointer<CaptureThread> capture = w->captureThread.get();
    QPointer<AudioThread> audio = w->audioThread.get();
    // The handlers only append to this list and do not touch the window, which is being torn down
    // while they run.
    QStringList order;
    connect(capture, &QObject::destroyed, this, [&] { order << QStringLiteral("capture"); });
    connect(audio, &QObject::destroyed, this, [&] { order << QStringLiteral("audio"); });
    w.reset();
    QCOMPARE(order, QStringList({"capture", "audio"}));
    QCOMPARE(fake->openDescriptors(), 0);
    QCOMPARE(fake->liveMappings(), 0);
    QVERIFY(!fake->streaming());
}

// Supplies main() with a QApplication, which widgets need. The include after it is required
// because a class with Q_OBJECT is defined in a source file rather than a header.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
