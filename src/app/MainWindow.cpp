#include "app/MainWindow.h"

#include "audio/AudioThread.h"
#include "capture/CaptureThread.h"
#include "display/VideoWidget.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtGlobal>

#include <algorithm>

namespace {

// Longest wait for the audio thread on close. It sees a stop within about
// 100 ms and plays out what is queued in a few more; a thread still busy
// after this is held by a plug-in call that may never return.
constexpr int kAudioStopWaitMs = 1000;
// How often a thread that was let go is looked at.
constexpr int kLetGoPollMs = 100;
// An audio thread silent for this long is held by a plug-in call that does
// not return (its own calls return within about 100 ms): it is let go and
// the pass-through starts afresh. Looked at this often.
constexpr qint64 kAudioStuckMs = 1500;
constexpr int kAudioWatchMs = 250;
// Threads let go and not yet ended; past this many, no further one is
// started in place of a stuck one (each may hold a device).
constexpr int kMaxLetGo = 2;
const QString kSoundLostText = QStringLiteral("⚠ Kein Ton – die Audio-Geräte werden wieder geöffnet …");
int letGoAlive = 0;

// A thread that did not end in time is not deleted under its feet: it goes
// once it has ended, if it ever does, and otherwise with the process. What it
// would still say goes nowhere: only its own signals to the window are cut,
// not QThread's own connections. Looked at from here, rather than told by
// its finished(), so that the end of run() is joined before the object goes.
void letGo(std::unique_ptr<AudioThread> thread)
{
    AudioThread* t = thread.release();
    QObject::disconnect(t, &AudioThread::errorOccurred, nullptr, nullptr);
    QObject::disconnect(t, &AudioThread::soundAvailable, nullptr, nullptr);
    ++letGoAlive;
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [t, poll] {
        if (!t->wait(QDeadlineTimer(0)))
            return;
        delete t;
        --letGoAlive;
        poll->deleteLater();
    });
    poll->start(kLetGoPollMs);
}

// The about dialog's texts are light colours made for its dark header. On
// the desktop's own window colour (light on most desktops) they could not be
// read, so the whole dialog takes the header's dark scheme, button included,
// whatever palette the desktop has.
QPalette aboutPalette()
{
    const QColor base(0x1e, 0x1e, 0x2e); // the header band's colour
    const QColor text(0xcd, 0xd6, 0xf4); // the title's and the values' colour
    const QColor muted(0x6c, 0x70, 0x86);
    const QColor surface(0x31, 0x32, 0x44); // the separators' colour
    const QColor accent(0x89, 0xb4, 0xfa);
    QPalette p;
    const struct {
        QPalette::ColorRole role;
        QColor colour;
    } roles[] = {
        {QPalette::Window, base},
        {QPalette::WindowText, text},
        {QPalette::Base, QColor(0x18, 0x18, 0x25)},
        {QPalette::AlternateBase, surface},
        {QPalette::Text, text},
        {QPalette::PlaceholderText, muted},
        {QPalette::Button, surface},
        {QPalette::ButtonText, text},
        {QPalette::BrightText, Qt::white},
        {QPalette::Light, QColor(0x58, 0x5b, 0x70)},
        {QPalette::Midlight, QColor(0x45, 0x47, 0x5a)},
        {QPalette::Mid, surface},
        {QPalette::Dark, QColor(0x11, 0x11, 0x1b)},
        {QPalette::Shadow, Qt::black},
        {QPalette::Highlight, accent},
        {QPalette::HighlightedText, base},
        {QPalette::Link, accent},
        {QPalette::LinkVisited, accent},
        {QPalette::ToolTipBase, surface},
        {QPalette::ToolTipText, text},
    };
    for (const auto& r : roles)
        p.setColor(r.role, r.colour);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, muted);
    return p;
}

} // namespace

MainWindow::MainWindow(const QString& video, const QString& audio, int targetFps, QWidget* parent)
    : QMainWindow(parent)
    , videoDevice(video)
    , audioDevice(audio)
{
    setWindowTitle(QStringLiteral("Korvane"));
    resize(1280, 720);

    videoWidget = new VideoWidget(this);
    setCentralWidget(videoWidget);

    setupMenuBar();
    setupStatusText();
    updateStatusBar();

    // F and Esc belong to the window whichever of its widgets has the
    // keyboard. Once the menu bar has taken the focus (an Alt tap, a menu
    // opened and closed again) nothing else here would take it back, and the
    // menu bar swallows every Esc. So the two keys are taken from the window's
    // own key events, before they are routed to the focus widget.
    winId();
    windowHandle()->installEventFilter(this);

    captureThread = std::make_unique<CaptureThread>(videoDevice, targetFps);
    connect(
        captureThread.get(), &CaptureThread::frameReady, videoWidget, &VideoWidget::setFrame, Qt::QueuedConnection);
    connect(captureThread.get(), &CaptureThread::errorOccurred, this, &MainWindow::onError, Qt::QueuedConnection);
    connect(captureThread.get(), &CaptureThread::captureInfo, this, &MainWindow::onCaptureInfo, Qt::QueuedConnection);
    captureThread->start(QThread::InheritPriority);

    if (!audioDevice.isEmpty()) {
        startAudio();
        audioWatch.setInterval(kAudioWatchMs);
        connect(&audioWatch, &QTimer::timeout, this, &MainWindow::watchAudio);
        audioWatch.start();
    }
}

void MainWindow::startAudio()
{
    audioThread = std::make_unique<AudioThread>(audioDevice);
    connect(audioThread.get(), &AudioThread::errorOccurred, this, &MainWindow::onError, Qt::QueuedConnection);
    connect(audioThread.get(), &AudioThread::soundAvailable, this, &MainWindow::onSoundAvailable,
        Qt::QueuedConnection);
    audioThread->start(QThread::InheritPriority);
}

// A plug-in call that never returns (a sound server's client library waiting
// on a lock that its own thread will never give back) would keep the sound
// away for good: the thread is let go, as on close, and the same
// pass-through starts afresh beside it.
void MainWindow::watchAudio()
{
    if (!audioThread || audioThread->silentForMs() < kAudioStuckMs)
        return;
    if (letGoAlive >= kMaxLetGo) {
        onSoundAvailable(false);
        return;
    }
    qWarning() << "Audio-Thread hängt in einem Aufruf des Audio-Geräts und wird neu gestartet";
    audioThread->stop();
    letGo(std::move(audioThread));
    onSoundAvailable(false);
    startAudio();
}

void MainWindow::onSoundAvailable(bool available)
{
    if (soundLost == !available)
        return;
    soundLost = !available;
    // An error on show keeps its time; the note follows it.
    if (!errorTimeout.isActive())
        updateStatusBar();
}

MainWindow::~MainWindow()
{
    stopAll();
}

void MainWindow::onError(const QString& msg)
{
    statusText->setText(QStringLiteral("⚠  ") + msg);
    errorTimeout.start(8000); // then empty until the next status update
    qWarning() << "[Error]" << msg;
}

void MainWindow::onCaptureInfo(int w, int h, int rate, const QString& fourcc)
{
    fps = rate;
    height = h;
    width = w;
    format = fourcc;
    updateStatusBar();
    setWindowTitle(QStringLiteral("Korvane  –  %1×%2 @ %3fps  %4")
                       .arg(QString::number(w), QString::number(h), QString::number(rate), fourcc));
}

void MainWindow::showAbout()
{
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("Über Korvane"));
    dialog->setFixedSize(420, 340);
    dialog->setModal(true);
    dialog->setPalette(aboutPalette());

    auto* outer = new QVBoxLayout(dialog);
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* header = new QWidget(dialog);
    header->setFixedHeight(90);
    header->setStyleSheet(QStringLiteral("background-color: #1e1e2e;"));
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(24, 16, 24, 16);
    auto* title = new QLabel(QStringLiteral("Korvane"), header);
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: bold; color: #cdd6f4;"));
    auto* subtitle = new QLabel(QStringLiteral("Live-Vorschau für HDMI-Grabber"), header);
    subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: #6c7086;"));
    headerLayout->addWidget(title);
    headerLayout->addWidget(subtitle);

    const QString separatorStyle = QStringLiteral("color: #313244;");
    auto* upperSeparator = new QFrame(dialog);
    upperSeparator->setFrameShape(QFrame::HLine);
    upperSeparator->setStyleSheet(separatorStyle);

    auto* content = new QWidget(dialog);
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(24, 20, 24, 8);
    grid->setVerticalSpacing(10);
    grid->setHorizontalSpacing(16);
    grid->setColumnMinimumWidth(0, 100);

    const struct {
        QString key;
        QString value;
    } rows[] = {
        {QStringLiteral("Version"), QStringLiteral("1.3.0")},
        {QStringLiteral("Entwickler"), QStringLiteral("Brelund")},
        {QStringLiteral("Projekt"), QStringLiteral("Projekt Wolmar")},
        // The toolkit this build was compiled against, not the one loaded at run time.
        {QStringLiteral("Framework"), QStringLiteral("Qt %1").arg(QLatin1String(QT_VERSION_STR))},
        {QStringLiteral("Sprache"), QStringLiteral(KORVANE_CXX_STANDARD_TEXT)},
        {QStringLiteral("Video-API"), QStringLiteral("V4L2  ·  MJPEG / YUYV / NV12")},
        {QStringLiteral("Audio-API"), QStringLiteral("ALSA")},
    };
    int row = 0;
    for (const auto& r : rows) {
        auto* key = new QLabel(r.key, content);
        key->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        key->setStyleSheet(QStringLiteral("font-weight: bold; color: #a6adc8;"));
        auto* value = new QLabel(r.value, content);
        value->setStyleSheet(QStringLiteral("color: #cdd6f4;"));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(key, row, 0);
        grid->addWidget(value, row, 1);
        ++row;
    }

    auto* lowerSeparator = new QFrame(content);
    lowerSeparator->setFrameShape(QFrame::HLine);
    lowerSeparator->setStyleSheet(separatorStyle);
    grid->addWidget(lowerSeparator, 7, 0, 1, 2);

    auto* hint = new QLabel(QStringLiteral("<small><b>F</b> &nbsp;Vollbild ein/aus &nbsp;&nbsp; <b>Esc</b> "
                                           "&nbsp;Zurück zu Einstellungen</small>"),
        content);
    hint->setStyleSheet(QStringLiteral("color: #6c7086;"));
    hint->setAlignment(Qt::AlignCenter);
    grid->addWidget(hint, 8, 0, 1, 2);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(24, 8, 24, 20);
    auto* closeButton = new QPushButton(QStringLiteral("Schließen"), dialog);
    closeButton->setDefault(true);
    closeButton->setFixedWidth(100);
    buttonRow->addStretch(0);
    buttonRow->addWidget(closeButton);
    connect(closeButton, &QPushButton::clicked, dialog, &QDialog::accept);

    outer->addWidget(header, 0);
    outer->addWidget(upperSeparator, 0);
    outer->addWidget(content, 1);
    outer->addLayout(buttonRow);

    // 420 x 340 holds the rows only with a very small font, and 100 pixels the
    // button's text only up to a medium one; with larger fonts the layout would
    // squeeze the labels and cut their text. Grow the fixed sizes to what the
    // content needs, so the dialog stays unresizable and every text whole.
    dialog->ensurePolished();
    closeButton->setFixedWidth(std::max(100, closeButton->sizeHint().width()));
    dialog->setFixedSize(dialog->size().expandedTo(outer->totalMinimumSize()));

    dialog->exec();
    dialog->deleteLater();
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Key code alone: Shift+F, Ctrl+F and auto-repeat all count as F.
    switch (event->key()) {
    case Qt::Key_F:
        toggleFullscreen();
        break;
    case Qt::Key_Escape:
        if (fullscreen) {
            toggleFullscreen();
        } else {
            backToSettings = true;
            close();
        }
        break;
    default:
        QMainWindow::keyPressEvent(event);
        break;
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // An open menu is a popup that gets the keys, even those routed through
    // this window: Esc there closes only the menu.
    if (event->type() == QEvent::KeyPress && watched == windowHandle() && !QApplication::activePopupWidget()
        && !QWidget::keyboardGrabber()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_F || key->key() == Qt::Key_Escape) {
            keyPressEvent(key);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The threads end while the window is still on screen; never refused.
    stopAll();
    event->accept();
}

void MainWindow::stopAll()
{
    if (captureThread) {
        captureThread->stopAndWait();
        captureThread.reset();
    }
    audioWatch.stop();
    if (audioThread) {
        audioThread->stop();
        if (audioThread->wait(QDeadlineTimer(kAudioStopWaitMs))) {
            audioThread.reset();
        } else {
            qWarning() << "Audio-Thread reagiert nicht und wird zurückgelassen";
            letGo(std::move(audioThread));
        }
    }
}

void MainWindow::toggleFullscreen()
{
    if (fullscreen) {
        showNormal();
        menuBar()->show();
        statusBar()->show();
    } else {
        showFullScreen();
        menuBar()->hide();
        statusBar()->hide();
    }
    fullscreen = !fullscreen;
}

void MainWindow::updateStatusBar()
{
    QString text;
    if (width > 0)
        text = QStringLiteral("%1×%2 @ %3fps  %4   ")
                   .arg(QString::number(width), QString::number(height), QString::number(fps), format);
    // Both identifiers in one pass: a '%' inside a device path is never taken for a placeholder.
    text += QStringLiteral("Video: %1   Audio: %2   [F] Vollbild   [Esc] Einstellungen")
                .arg(videoDevice, audioDevice.isEmpty() ? QStringLiteral("–") : audioDevice);
    if (soundLost)
        text += QStringLiteral("   ") + kSoundLostText;
    errorTimeout.stop();
    statusText->setText(text);
}

void MainWindow::setupStatusText()
{
    statusText = new QLabel(statusBar());
    // Device names are shown as they are, never read as markup.
    statusText->setTextFormat(Qt::PlainText);
    // A status tip covers the text only while it is shown.
    statusBar()->addWidget(statusText, 1);
    errorTimeout.setSingleShot(true);
    errorTimeout.setTimerType(Qt::PreciseTimer);
    // Then empty, unless the sound is still away: that stays said.
    connect(&errorTimeout, &QTimer::timeout, statusText, [this] {
        if (soundLost)
            updateStatusBar();
        else
            statusText->clear();
    });
}

void MainWindow::setupMenuBar()
{
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Hilfe"));
    QAction* about = help->addAction(QStringLiteral("Über Korvane"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
}
