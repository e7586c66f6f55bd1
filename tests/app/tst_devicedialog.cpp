// The start dialog: layout, frame-rate list, buttons and keys, the matching
// rule of the preselection, the read-back, and the audio list as ALSA's real
// name-hint machinery fills it from a private configuration.

#include "Contrast.h"
#include "FakeSysfs.h"
#include "app/DeviceDialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>

using Entries = QList<QVariant>; // data values of a list, one per entry
Q_DECLARE_METATYPE(Entries)

class DeviceDialogTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots in the order they stand here, with initTestCase once before
    // the rest. A slot whose name ends in _data is not a test: it fills the table whose rows its
    // namesake then runs through one by one.
    void initTestCase();
    void whatItShows();
    void fitsAndReads();
    void frameRateList();
    void buttons();
    void endsExec_data();
    void endsExec();
    void keysThroughRouting_data();
    void keysThroughRouting();
    void selectByData_data();
    void selectByData();
    void preselectFps_data();
    void preselectFps();
    void preselectVideoAndAudio();
    void readBack();
    void audioList_data();
    void audioList();
    void audioPreselectionOfDuplicates();
    void pairedAudio_data();
    void pairedAudio();
    void pairedAudioFollowsTheVideoChoice();

private:
    // Each configuration gets a file of its own: ALSA reloads when the path
    // named by ALSA_CONFIG_PATH changes.
    void useAlsaConfig(const QByteArray& text);
    static QStringList entries(const QComboBox* combo);
    static void fill(QComboBox* combo, const Entries& data);

    // The grabber's card as ALSA's hints name it, among the machine's others.
    static QByteArray grabberHints(bool withPlughw);
    // A dialog whose video list is the fake machine's: the laptop's camera,
    // the grabber and vivid.
    static void listMachineNodes(DeviceDialog& dialog);
    // The root of the fake sysfs tree, built inside the temporary directory on first use.
    QString sysfs();

    // Holds the ALSA configurations and the fake sysfs tree, and is deleted with the test object.
    QTemporaryDir dir;
    // How many configurations have been written so far. It is never reset, so two rows of one
    // table cannot end up with the same file name.
    int configs = 0;
};

// Besides the plughw: name that withPlughw adds, the card MS2109 is listed as hw: and sysdefault:,
// and another card has a plughw: name. Without the fifth hint the pairing therefore has near
// misses to refuse, not an empty list.
QByteArray DeviceDialogTest::grabberHints(bool withPlughw)
{
    // A hint is its name, its description and optionally IOID with the direction, separated by
    // bars. The order counts: pairedAudioFollowsTheVideoChoice reaches the PCH entry as the first
    // one below "default".
    QByteArray hints = "namehint.pcm {\n"
                       " a \"hw:CARD=PCH,DEV=0|HDA Intel PCH, ALC257 Analog|IOIDInput\"\n"
                       " b \"hw:CARD=MS2109,DEV=0|USB Video, USB Audio\"\n"
                       " c \"sysdefault:CARD=MS2109|USB Video, USB Audio\"\n"
                       " d \"plughw:CARD=Headset,DEV=0|Headset|IOIDInput\"\n";
    if (withPlughw)
        hints += " e \"plughw:CARD=MS2109,DEV=0|USB Video, USB Audio|IOIDInput\"\n";
    return hints + "}\n";
}

// Call it before preselecting a video device or pairing the sound, since it throws away the
// current choice.
void DeviceDialogTest::listMachineNodes(DeviceDialog& dialog)
{
    // The constructor has already filled the list from the machine the test runs on; those entries
    // have to go. The first entry added to the empty list then becomes the current one, here
    // /dev/video0.
    dialog.videoCombo->clear();
    for (const char* node : {"/dev/video0", "/dev/video2", "/dev/video5"})
        dialog.videoCombo->addItem(QString::fromLatin1(node), QString::fromLatin1(node));
}

// The tree is shared by all rows and tests that ask for it: once the directory exists, its path is
// returned without building again. Callers check that the path is not empty before using it.
QString DeviceDialogTest::sysfs()
{
    const QString root = dir.filePath(QStringLiteral("sys"));
    if (!QFileInfo::exists(root)) {
        QDir().mkpath(root);
        if (!korvane::test::FakeSysfs::build(root))
            return {};
    }
    return root;
}

// Call it before constructing a DeviceDialog, because the dialog reads ALSA's hints while it is
// constructed. The setting lasts for the whole process: a test that does not call this gets
// whatever configuration was set last, which up to audioList is the empty one from initTestCase.
void DeviceDialogTest::useAlsaConfig(const QByteArray& text)
{
    // The counter is raised before it is used, so the first file is alsa-1.conf and the next
    // alsa-2.conf.
    const QString path = dir.filePath(QStringLiteral("alsa-%1.conf").arg(++configs));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    // Closing flushes QFile's buffer; until then ALSA could find the file empty or cut short.
    file.close();
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(path));
}

// One string per entry, the shown text and the data joined by a bar, so that a single comparison
// covers texts, data, order and number. An entry with empty data ends in the bar, as in "Kein
// Ton|".
QStringList DeviceDialogTest::entries(const QComboBox* combo)
{
    QStringList list;
    for (int i = 0; i < combo->count(); ++i)
        list << combo->itemText(i) + u'|' + combo->itemData(i, Qt::UserRole).toString();
    return list;
}

// Text and data differ on purpose: the value 30 is shown as "Eintrag 30", so a search that
// compared texts would find nothing. The value goes in as the variant it is, and an int stays an
// int.
void DeviceDialogTest::fill(QComboBox* combo, const Entries& data)
{
    combo->clear();
    for (const QVariant& value : data)
        combo->addItem(QStringLiteral("Eintrag ") + value.toString(), value);
}

void DeviceDialogTest::initTestCase()
{
    // When initTestCase fails, Qt Test runs none of the other tests, so they can rely on the
    // directory being there.
    QVERIFY(dir.isValid());
    useAlsaConfig({}); // no hints at all, whatever the machine has
}

// What a person reads, top to bottom: the title, the three lists each with
// its label to the left, the hint, the two buttons.
void DeviceDialogTest::whatItShows()
{
    DeviceDialog dialog;
    dialog.show();
    // Positions are settled only once the window has been shown and laid out; the comparisons of
    // rectangles below need that.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Korvane \u2013 Ger\u00e4t ausw\u00e4hlen"));

    // Finds a visible label by its exact text, and gives null when there is none; the rows below
    // check for that before using it.
    auto label = [&](const QString& text) -> QLabel* {
        for (QLabel* l : dialog.findChildren<QLabel*>())
            if (l->text() == text && l->isVisible())
                return l;
        return nullptr;
    };
    const QString hintText = QStringLiteral(
        "<small><b>Hinweis:</b> Der Grabber liefert die gew\u00fcnschte FPS-Zahl nur wenn genug "
        "USB-Bandbreite vorhanden ist. Die tats\u00e4chliche Rate wird in der Titelleiste angezeigt."
        "<br><b>F</b> = Vollbild &nbsp;\u00b7&nbsp; <b>Esc</b> = zur\u00fcck hierher</small>");
    const QStringList texts = {QStringLiteral("Video-Ger\u00e4t (V4L2):"), QStringLiteral("Audio-Ger\u00e4t (ALSA):"),
        QStringLiteral("Ziel-Framerate:")};
    QStringList shown;
    for (QLabel* l : dialog.findChildren<QLabel*>())
        if (l->isVisible())
            shown << l->text();
    // The three row labels and the hint, and no other visible label. The number catches an extra
    // text that the searches by content would miss.
    QCOMPARE(shown.size(), 4);
    QVERIFY2(shown.contains(hintText), qPrintable(shown.join(u'|')));
    QLabel* hint = label(hintText);
    QVERIFY(hint->textFormat() != Qt::PlainText); // markup rendered, not shown

    // In the same order as the label texts, as both are indexed by the row number.
    const QList<QComboBox*> lists = {dialog.videoCombo, dialog.audioCombo, dialog.fpsCombo};
    // The bottom edge of the row before. It starts at -1 so that a first row at y = 0 would still
    // count as below it.
    int above = -1;
    for (int row = 0; row < 3; ++row) {
        QLabel* l = label(texts[row]);
        QVERIFY2(l, qPrintable(texts[row]));
        // Both rectangles are put into the dialog's coordinates, since positions relative to
        // different parents could not be compared.
        const QRect lr(l->mapTo(&dialog, QPoint(0, 0)), l->size());
        const QRect cr(lists[row]->mapTo(&dialog, QPoint(0, 0)), lists[row]->size());
        QVERIFY2(lr.right() < cr.left(), qPrintable(texts[row]));
        // Label and list may differ in height, so their centres are compared, with 3 pixels of
        // play for rounding and style.
        QVERIFY2(std::abs(lr.center().y() - cr.center().y()) <= 3, qPrintable(texts[row]));
        QVERIFY2(cr.top() > above, qPrintable(texts[row]));
        above = cr.bottom();
    }
    const QRect hr(hint->mapTo(&dialog, QPoint(0, 0)), hint->size());
    QVERIFY(hr.top() > above);
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        QVERIFY(b->mapTo(&dialog, QPoint(0, 0)).y() > hr.bottom());
}

// At its narrowest (520 pixels) the dialog still holds every text whole: the
// hint wraps rather than widening it, each list shows its longest entry, and
// everything reads against its ground. Wider is allowed.
void DeviceDialogTest::fitsAndReads()
{
    DeviceDialog dialog;
    // A grabber's name as long as the kernel allows, in the video list.
    dialog.videoCombo->addItem(QStringLiteral("/dev/video0  [USB3.0 HD Video Capture: USB3.0 HD Video Capture]"),
        QStringLiteral("/dev/video0"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.width() >= 520);
    // Asks for less than the minimum: the dialog has to stay at 520 or more. The check is repeated
    // for a while because the window system may apply a resize later.
    dialog.resize(400, dialog.height());
    QTRY_VERIFY(dialog.width() >= 520);
    // expandedTo takes the larger value in each direction: a minimum of 480 x 300 becomes 520 x
    // 300, while 610 x 300 stays as it is. The width reached is what the rest of the test calls
    // narrowest.
    dialog.resize(dialog.minimumSizeHint().expandedTo(QSize(520, 0)));
    QCoreApplication::processEvents();
    const int narrowest = dialog.width();
    // An upper bound on the minimum: a hint that did not wrap, or a list that grew without limit,
    // would push the width past 700.
    QVERIFY2(narrowest <= 700, qPrintable(QString::number(narrowest)));
    // Going 300 pixels wider first shows that the dialog can grow, and makes the way back a real
    // change of size, so what is measured below is a layout that has shrunk.
    dialog.resize(narrowest + 300, dialog.height() + 100);
    QTRY_COMPARE(dialog.width(), narrowest + 300);
    dialog.resize(narrowest, dialog.sizeHint().height());
    QTRY_COMPARE(dialog.width(), narrowest);

    // One picture of the whole dialog, in a fixed pixel format, serves all the widgets; each is
    // looked up in it by its rectangle.
    const QImage shot = dialog.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The search goes through all levels and also finds the inner parts of the lists. Anything
    // that is not a label, list or button, or is not visible, is passed over.
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        auto* l = qobject_cast<QLabel*>(w);
        auto* combo = qobject_cast<QComboBox*>(w);
        auto* button = qobject_cast<QPushButton*>(w);
        if ((!l && !combo && !button) || !w->isVisible())
            continue;
        const QRect r(w->mapTo(&dialog, QPoint(0, 0)), w->size());
        const QString what = l ? l->text() : combo ? combo->currentText() : button->text();
        QVERIFY2(dialog.rect().contains(r), qPrintable(what));
        QVERIFY2(w->height() >= w->minimumSizeHint().height(), qPrintable(what));
        // For a label that wraps, the minimum width does not tell whether text is lost. What
        // counts is the height its text needs at the width it was given.
        if (l && l->wordWrap())
            QVERIFY2(l->height() >= l->heightForWidth(l->width()), qPrintable(what)); // no line cut off
        else
            QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(what));
        // All entries are measured, not just the current one. The 10 pixels are room beyond the
        // bare text: an entry 400 pixels wide needs a list of at least 411.
        if (combo)
            for (int i = 0; i < combo->count(); ++i)
                QVERIFY2(combo->width() > combo->fontMetrics().horizontalAdvance(combo->itemText(i)) + 10,
                    qPrintable(combo->itemText(i)));
        const korvane::test::Legibility legible = korvane::test::legibility(shot, r);
        // Both have to hold, a contrast of at least 4.5:1 and at least 15 readable pixels. The
        // message gives the two values measured, so a failure can be judged without the picture.
        QVERIFY2(legible.ratio >= 4.5 && legible.readable >= 15,
            qPrintable(what + QStringLiteral(": %1:1, %2 pixels").arg(legible.ratio).arg(legible.readable)));
    }
}

void DeviceDialogTest::frameRateList()
{
    DeviceDialog dialog;
    const QList<int> rates = {10, 15, 20, 24, 25, 30, 50, 60};
    QCOMPARE(dialog.fpsCombo->count(), rates.size());
    for (int i = 0; i < rates.size(); ++i) {
        QCOMPARE(dialog.fpsCombo->itemText(i), QString::number(rates[i]) + QStringLiteral(" fps"));
        const QVariant data = dialog.fpsCombo->itemData(i, Qt::UserRole);
        // The type is checked apart from the value, because toInt() would also accept the text
        // "30".
        QCOMPARE(data.typeId(), QMetaType::Int);
        QCOMPARE(data.toInt(), rates[i]);
    }
    // 30 fps is the sixth entry, so the dialog has to choose it itself: a list left alone would
    // stand at the first, 10 fps.
    QCOMPARE(dialog.fpsCombo->currentText(), QStringLiteral("30 fps"));
    QCOMPARE(dialog.selectedFps(), 30);
}

void DeviceDialogTest::buttons()
{
    DeviceDialog dialog;
    // Direct children come in the order in which the dialog received them: Starten first, Beenden
    // second. endsExec picks the buttons by these positions, so a change of order has to be
    // followed there.
    const QList<QPushButton*> buttons = dialog.findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(buttons.size(), 2);
    QCOMPARE(buttons[0]->text(), QStringLiteral("Starten"));
    QCOMPARE(buttons[1]->text(), QStringLiteral("Beenden"));
    QVERIFY(buttons[0]->isDefault());
    QVERIFY(!buttons[1]->isDefault());

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // On screen the order is the reverse of the children's: Beenden stands to the left of Starten.
    QVERIFY(buttons[1]->geometry().right() < buttons[0]->geometry().left());
    // Starten sits at the right edge: in a dialog 520 pixels wide its right side has to lie beyond
    // 480.
    QVERIFY(buttons[0]->geometry().right() > dialog.width() - 40);
}

void DeviceDialogTest::endsExec_data()
{
    // An action is a verb, for keys followed by a colon and the number of the list that receives
    // it: 0 video, 1 audio, 2 frame rate.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("result");
    QTest::newRow("click Starten") << "start" << int(QDialog::Accepted);
    QTest::newRow("click Beenden") << "quit" << int(QDialog::Rejected);
    QTest::newRow("Return in video list") << "return:0" << int(QDialog::Accepted);
    QTest::newRow("Return in audio list") << "return:1" << int(QDialog::Accepted);
    QTest::newRow("keypad Enter in frame-rate list") << "enter:2" << int(QDialog::Accepted);
    QTest::newRow("Esc in video list") << "escape:0" << int(QDialog::Rejected);
    QTest::newRow("window closed") << "close" << int(QDialog::Rejected);
}

void DeviceDialogTest::endsExec()
{
    QFETCH(QString, action);
    QFETCH(int, result);

    DeviceDialog dialog;
    const QList<QPushButton*> buttons = dialog.findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    const QList<QComboBox*> combos = {dialog.videoCombo, dialog.audioCombo, dialog.fpsCombo};
    // "enter:2" splits into "enter" and 2. A verb without a colon, such as "start", gives an empty
    // second part, which reads as 0 and is not used.
    const QString what = action.section(u':', 0, 0);
    const int target = action.section(u':', 1, 1).toInt();
    bool acted = false;
    // exec() does not return until the dialog ends, so the action is queued beforehand and runs
    // from the event loop that exec() starts.
    QTimer::singleShot(0, &dialog, [&] {
        acted = true;
        if (what == u"start")
            buttons[0]->click();
        else if (what == u"quit")
            buttons[1]->click();
        else if (what == u"close")
            dialog.close();
        else if (what == u"return")
            QTest::keyClick(combos[target], Qt::Key_Return);
        else if (what == u"enter")
            QTest::keyClick(combos[target], Qt::Key_Enter, Qt::KeypadModifier);
        else if (what == u"escape")
            QTest::keyClick(combos[target], Qt::Key_Escape);
    });
    // A key that the dialog ignores would leave exec() running for ever.
    QTimer::singleShot(5000, &dialog, [&] { dialog.done(-1); });
    // The -1 from the timer is neither Accepted nor Rejected, so an action without effect fails
    // here after five seconds.
    QCOMPARE(dialog.exec(), result);
    // Shows that the action really ran and that exec() did not end for some other reason.
    QVERIFY(acted);
}

// A shown window gets the keyboard, also where no window manager hands it out.
static bool activate(QWidget& window)
{
    if (!QTest::qWaitForWindowExposed(&window))
        return false;
    // This is only a request to the window system, so the next step waits until it has been
    // granted. Keys sent earlier could go to no window or to another one.
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

void DeviceDialogTest::keysThroughRouting_data()
{
    // Keys as a keyboard delivers them, to the window with the keyboard focus,
    // starting with the focus where the dialog puts it (the video list).
    // "Tab" moves on, "Open" is Alt+Down (opens the focused list), "Down"
    // moves within an open list. picked: the frame-rate text at the end.
    QTest::addColumn<QString>("presses");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("picked");

    QTest::newRow("Return in the video list") << "Return" << int(QDialog::Accepted) << "30 fps";
    QTest::newRow("Return in the audio list") << "Tab Return" << int(QDialog::Accepted) << "30 fps";
    QTest::newRow("Return in the frame-rate list") << "Tab Tab Return" << int(QDialog::Accepted) << "30 fps";
    QTest::newRow("keypad Enter in the frame-rate list") << "Tab Tab Enter" << int(QDialog::Accepted) << "30 fps";
    QTest::newRow("Return on Starten") << "Tab Tab Tab Return" << int(QDialog::Accepted) << "30 fps";
    QTest::newRow("Return on Beenden quits") << "Tab Tab Tab Tab Return" << int(QDialog::Rejected) << "30 fps";
    // With 30 fps current, Down marks 50 fps in the open list. The first Return takes it and
    // closes the list, the second accepts the dialog.
    QTest::newRow("an open list takes Return, the next one starts")
        << "Tab Tab Open Down Return Return" << int(QDialog::Accepted) << "50 fps";
    // The list keeps 50 fps although the dialog is then rejected: Escape ends the dialog but does
    // not undo the pick.
    QTest::newRow("an open list takes Return, Esc then quits")
        << "Tab Tab Open Down Return Escape" << int(QDialog::Rejected) << "50 fps";
}

void DeviceDialogTest::keysThroughRouting()
{
    QFETCH(QString, presses);
    QFETCH(int, result);
    QFETCH(QString, picked);

    // Whether this platform theme opens a focused list on Return, as GTK's
    // does. The run under such a theme says so, so that it cannot pass
    // without it.
    bool returnOpensList = false;
    {
        QComboBox probe;
        probe.addItems({QStringLiteral("a"), QStringLiteral("b")});
        probe.show();
        QVERIFY(activate(probe));
        // Sent to the window, not to the widget, so that it takes the same route as the presses
        // further down.
        QTest::keyClick(probe.windowHandle(), Qt::Key_Return);
        returnOpensList = probe.view()->isVisible();
        // Closes the list again if Return opened it, so that no popup is left to catch the keys
        // meant for the dialog.
        probe.hidePopup();
    }
    if (qEnvironmentVariableIsSet("KORVANE_TEST_RETURN_OPENS_LIST"))
        QVERIFY2(returnOpensList, "the platform theme was meant to open a list on Return");

    DeviceDialog dialog;
    QStringList seen; // what each press left open: "list", "dialog" or "closed"
    QTimer::singleShot(0, &dialog, [&] {
        // Without the keyboard focus no key is pressed. The dialog then stays open until the timer
        // below ends it with -1, and the comparison after exec() fails.
        if (!activate(dialog))
            return;
        for (const QString& p : presses.split(u' ')) {
            // Looked up anew for each press, because an open list can be a window of its own that
            // takes the focus. The dialog's window stands in when none has it.
            QWindow* target = QGuiApplication::focusWindow() ? QGuiApplication::focusWindow() : dialog.windowHandle();
            if (p == u"Tab")
                QTest::keyClick(target, Qt::Key_Tab);
            else if (p == u"Open")
                QTest::keyClick(target, Qt::Key_Down, Qt::AltModifier);
            else if (p == u"Down")
                QTest::keyClick(target, Qt::Key_Down);
            else if (p == u"Return")
                QTest::keyClick(target, Qt::Key_Return);
            else if (p == u"Enter")
                QTest::keyClick(target, Qt::Key_Enter, Qt::KeypadModifier);
            else
                QTest::keyClick(target, Qt::Key_Escape);
            QTest::qWait(50); // a list opens and closes with an animation on some styles
            // The popup is asked for first, since the dialog stays visible behind an open list.
            seen << (QApplication::activePopupWidget() ? "list" : dialog.isVisible() ? "dialog" : "closed");
            if (!dialog.isVisible())
                break;
        }
    });
    // A key that the dialog ignores would leave exec() running for ever.
    QTimer::singleShot(10000, &dialog, [&] {
        // An open list is closed before the dialog is ended, so that no popup outlives it.
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
        dialog.done(-1);
    });
    // This has to come before seen is read: if the dialog never got the focus, seen is empty and
    // last() must not be called on it. The result is -1 then, and the test leaves here.
    QCOMPARE(dialog.exec(), result);
    QCOMPARE(seen.last(), QStringLiteral("closed"));
    // No press before the last one closed the dialog, and an open list
    // closed only itself.
    QVERIFY2(!seen.mid(0, seen.size() - 1).contains(QStringLiteral("closed")), qPrintable(seen.join(u' ')));
    // The dialog has only been closed, not destroyed, so its lists can still be read.
    QCOMPARE(dialog.fpsCombo->currentText(), picked);
}

void DeviceDialogTest::selectByData_data()
{
    QTest::addColumn<Entries>("data");
    // The entry that is current before the call. Where nothing matches, the selected column
    // repeats this number, as the choice has to stay as it was.
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<int>("selected");

    // Each name begins with "/dev/video", and "/dev/video1" is also the start of "/dev/video10". A
    // search by prefix or by part would find something where only the whole text may match.
    const Entries paths
        = {QStringLiteral("/dev/video0"), QStringLiteral("/dev/video1"), QStringLiteral("/dev/video10")};
    QTest::newRow("exact match") << paths << 0 << "/dev/video1" << 1;
    QTest::newRow("match at the end") << paths << 0 << "/dev/video10" << 2;
    QTest::newRow("no partial match") << paths << 2 << "/dev/video" << 2;
    QTest::newRow("no prefix match") << paths << 2 << "/dev/video1 " << 2;
    QTest::newRow("case differs") << paths << 0 << "/dev/Video1" << 0;
    QTest::newRow("unknown keeps a later entry") << paths << 2 << "/dev/video7" << 2;
    QTest::newRow("empty text with devices listed") << paths << 1 << "" << 1;
    QTest::newRow("empty text with the placeholder") << Entries {QString()} << 0 << "" << 0;
    QTest::newRow("empty text finds the empty entry")
        << Entries {QStringLiteral("/dev/video0"), QString()} << 0 << "" << 1;

    // The first and last names differ only in case, so a search that ignored case would stop at 0
    // for "Default" instead of going on to 2.
    const Entries alsa = {QStringLiteral("default"), QStringLiteral("hw:1,0"), QStringLiteral("Default")};
    QTest::newRow("ALSA name") << alsa << 0 << "hw:1,0" << 1;
    QTest::newRow("ALSA name with trailing blank") << alsa << 0 << "hw:1,0 " << 0;
    QTest::newRow("ALSA name case-sensitive") << alsa << 0 << "Default" << 2;
    QTest::newRow("ALSA name not folded") << alsa << 1 << "DEFAULT" << 1;

    const Entries dups = {QStringLiteral("a"), QStringLiteral("dup"), QStringLiteral("b"), QStringLiteral("dup")};
    // The list already stands on an equal entry, number 3, and still moves to number 1: the search
    // starts from the top and does not favour the current entry.
    QTest::newRow("first of two equal entries") << dups << 3 << "dup" << 1;

    // Numbers are matched through their decimal text, so "30" finds 30, but "030", "+30" and " 30"
    // do not, although each would convert to the same number. "3" does not match 30 or 300 either.
    const Entries ints = {10, 15, 30, 300};
    QTest::newRow("int as decimal text") << ints << 0 << "30" << 2;
    QTest::newRow("int with leading zero") << ints << 0 << "030" << 0;
    QTest::newRow("int with sign") << ints << 0 << "+30" << 0;
    QTest::newRow("int with blank") << ints << 0 << " 30" << 0;
    QTest::newRow("int prefix") << ints << 3 << "3" << 3;

    // An empty list has no current entry, which Qt reports as -1, and the search leaves it so.
    QTest::newRow("empty list") << Entries {} << -1 << "x" << -1;
}

void DeviceDialogTest::selectByData()
{
    QFETCH(Entries, data);
    QFETCH(int, current);
    QFETCH(QString, wanted);
    QFETCH(int, selected);

    DeviceDialog dialog;
    // The video list merely serves as a list here; fill() replaces its entries, so what the
    // machine has does not matter.
    QComboBox* combo = dialog.videoCombo;
    fill(combo, data);
    combo->setCurrentIndex(current);
    dialog.selectByData(combo, wanted);
    QCOMPARE(combo->currentIndex(), selected);
}

void DeviceDialogTest::preselectFps_data()
{
    // The values are passed one after the other to the same dialog, so a row can show what an
    // earlier call leaves behind.
    QTest::addColumn<QList<int>>("calls");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("fps");
    QTest::newRow("25") << QList<int> {25} << "25 fps" << 25;
    QTest::newRow("60") << QList<int> {60} << "60 fps" << 60;
    QTest::newRow("10") << QList<int> {10} << "10 fps" << 10;
    // 30 is shown because it was already current, not because it is the rate nearest to 29. The
    // last row tells the two apart: after 50, the same 29 leaves 50.
    QTest::newRow("29 not offered") << QList<int> {29} << "30 fps" << 30;
    QTest::newRow("0 from a non-numeric setting") << QList<int> {0} << "30 fps" << 30;
    QTest::newRow("120 not offered") << QList<int> {120} << "30 fps" << 30;
    QTest::newRow("negative") << QList<int> {-25} << "30 fps" << 30;
    QTest::newRow("unknown keeps the previous choice") << QList<int> {50, 29} << "50 fps" << 50;
}

void DeviceDialogTest::preselectFps()
{
    QFETCH(QList<int>, calls);
    QFETCH(QString, shown);
    QFETCH(int, fps);

    DeviceDialog dialog;
    for (int value : calls)
        dialog.setPreselectedFps(value);
    QCOMPARE(dialog.fpsCombo->currentText(), shown);
    QCOMPARE(dialog.selectedFps(), fps);
}

void DeviceDialogTest::preselectVideoAndAudio()
{
    DeviceDialog dialog;
    dialog.videoCombo->clear();
    dialog.videoCombo->addItem(QStringLiteral("/dev/video0  [Cam]"), QStringLiteral("/dev/video0"));
    dialog.videoCombo->addItem(QStringLiteral("/dev/video2"), QStringLiteral("/dev/video2"));
    // Added at the end, after "Kein Ton"; the preselection has to find entries wherever they
    // stand.
    dialog.audioCombo->addItem(QStringLiteral("hw:1  [USB]"), QStringLiteral("hw:1"));

    // The label is not what is matched.
    dialog.setPreselectedVideo(QStringLiteral("/dev/video0  [Cam]"));
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video0"));
    dialog.setPreselectedVideo(QStringLiteral("/dev/video2"));
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video2"));
    // A device that is gone leaves the choice made just before, and does not fall back to the
    // first entry.
    dialog.setPreselectedVideo(QStringLiteral("/dev/video-missing"));
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video2"));

    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("default"));
    // As with the video list, the shown text does not match; "default" stays.
    dialog.setPreselectedAudio(QStringLiteral("hw:1  [USB]"));
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("default"));
    dialog.setPreselectedAudio(QStringLiteral("hw:1"));
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("hw:1"));
    // An empty stored name is the choice of no sound.
    dialog.setPreselectedAudio(QString());
    QCOMPARE(dialog.audioCombo->currentText(), QStringLiteral("Kein Ton"));
    QCOMPARE(dialog.selectedAudioDevice(), QString());
    dialog.setPreselectedAudio(QStringLiteral("default"));
    QCOMPARE(dialog.audioCombo->currentIndex(), 0);
}

void DeviceDialogTest::readBack()
{
    DeviceDialog dialog;
    dialog.videoCombo->clear();
    // A cleared list has no current entry and reads as an empty name. The placeholder entry below
    // carries empty data and reads the same, so the empty name stands for "no device" in both
    // cases.
    QCOMPARE(dialog.selectedVideoDevice(), QString()); // no entry current
    dialog.videoCombo->addItem(QStringLiteral("Kein V4L2-Ger\u00e4t gefunden"), QString());
    QCOMPARE(dialog.selectedVideoDevice(), QString());
    dialog.videoCombo->clear();
    dialog.videoCombo->addItem(QStringLiteral("/dev/video3  [Grabber]"), QStringLiteral("/dev/video3"));
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video3"));

    // The data is reported, not the text, and user changes are seen.
    dialog.audioCombo->addItem(QStringLiteral("hw:2  [Karte]"), QStringLiteral("hw:2"));
    dialog.audioCombo->setCurrentIndex(dialog.audioCombo->count() - 1);
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("hw:2"));
    dialog.fpsCombo->setCurrentIndex(0);
    QCOMPARE(dialog.selectedFps(), 10);
    // With no entry current the rate reads as 0, which is not among the rates offered.
    dialog.fpsCombo->setCurrentIndex(-1);
    QCOMPARE(dialog.selectedFps(), 0);
}

void DeviceDialogTest::audioList_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("expected");

    const QString head = QStringLiteral("default  [System-Standard]|default");
    QTest::newRow("no hints") << QByteArray() << QStringList {head};
    // The brace is never closed, so ALSA cannot parse the configuration. The list still has its
    // fixed entries.
    QTest::newRow("hint query fails") << QByteArray("pcm.broken { type null\n") << QStringList {head};

    // An entry is listed when its direction is exactly "Input" or when it names none, which means
    // both directions. Output, other spellings, a trailing blank and an empty direction all drop
    // it.
    QTest::newRow("directions") << QByteArray(R"(
pcm.outonly { type null hint { show on description "Nur Ausgabe|IOIDOutput" } }
pcm.mic { type null hint { show on description "Mikrofon|IOIDInput" } }
pcm.both { type null hint.description "Beides" }
pcm.lowercase { type null hint.description "klein|IOIDinput" }
pcm.uppercase { type null hint.description "gross|IOIDINPUT" }
pcm.blank { type null hint.description "Blank|IOIDInput " }
pcm.emptyioid { type null hint.description "leer|IOID" }
pcm.last { type null hint.description "Letzter|IOIDInput" }
)") << QStringList {head, "mic  [Mikrofon]|mic", "both  [Beides]|both", "last  [Letzter]|last"};

    // The dialog supplies "default" itself, so ALSA's own hints of exactly that name are left out,
    // both the defined one and the repeated one. A capital letter or a trailing blank makes it
    // another name, which stays.
    QTest::newRow("default hints") << QByteArray(R"(
pcm.default { type null hint.description "Standard" }
pcm.Default { type null hint.description "Gross geschrieben" }
pcm."default " { type null hint.description "mit Blank" }
namehint.pcm { again "default|nochmal" }
)") << QStringList {head, "Default  [Gross geschrieben]|Default", "default   [mit Blank]|default "};

    // A line feed becomes a blank, a missing description is replaced by the name, and the
    // description is cut to 60 characters. In cutafterlf, 55 letters, the blank and "bcde" make up
    // the 60. In lfat60, 59 letters and the blank do, and the blank at the end is kept.
    QTest::newRow("descriptions") << QByteArray(
        "pcm.twoline { type null hint.description \"Zeile eins\nZeile zwei\" }\n"
        "pcm.nodesc { type null hint.show on }\n"
        "pcm.exact60 { type null hint.description \""
        + QByteArray(60, 'x')
        + "\" }\n"
          "pcm.long61 { type null hint.description \""
        + QByteArray(60, 'y')
        + "Z\" }\n"
          "pcm.cutafterlf { type null hint.description \""
        + QByteArray(55, 'a')
        + "\nbcdefghij\" }\n"
          "pcm.lfat60 { type null hint.description \""
        + QByteArray(59, 'c') + "\nd\" }\n")
                                  << QStringList {head, "twoline  [Zeile eins Zeile zwei]|twoline",
                                         "nodesc  [nodesc]|nodesc", "exact60  [" + QString(60, u'x') + "]|exact60",
                                         "long61  [" + QString(60, u'y') + "]|long61",
                                         "cutafterlf  [" + QString(55, u'a') + " bcde]|cutafterlf",
                                         "lfat60  [" + QString(59, u'c') + " ]|lfat60"};

    // Name and description contain what QString::arg() takes for placeholders. Were the label
    // filled by one arg() call after another, the second would replace the "%2" that came in with
    // the name.
    QTest::newRow("placeholders filled in one pass") << QByteArray(R"(
pcm."p%2" { type null hint.description "%1 Prozent" }
pcm."q%1" { type null hint.show on }
)") << QStringList {head, "p%2  [%1 Prozent]|p%2", "q%1  [q%1]|q%1"};

    // Equal names are neither merged nor sorted. The third hint from namehint.pcm is missing
    // because it is for output, and the last has no description and shows its name.
    QTest::newRow("duplicate names in ALSA's order") << QByteArray(R"(
pcm.dup { type null hint.description "erster" }
namehint.pcm { a "dup|zweiter" b "dup|dritter|IOIDInput" c "dup|vierter|IOIDOutput" d "dup" }
)") << QStringList {head, "dup  [erster]|dup", "dup  [zweiter]|dup", "dup  [dritter]|dup", "dup  [dup]|dup"};

    // The description of latin is not valid UTF-8 and has to come out as Latin-1 letters instead
    // of replacement characters. When editing these strings, mind that a hex escape swallows all
    // hex digits after it: "\xbc" may be followed by h or r, but not directly by a letter from a
    // to f.
    QTest::newRow("bytes beyond ASCII") << QByteArray(
        "pcm.umlaut { type null hint.description \"Mikrofon f\xc3\xbcr B\xc3\xbchne\" }\n"
        "pcm.latin { type null hint.description \"\xe9t\xe9\" }\n"
        "pcm.\"b\xc3\xbchne\" { type null hint.description \"x\" }\n")
                                        << QStringList {head,
                                               QStringLiteral("umlaut  [Mikrofon f\u00fcr B\u00fchne]|umlaut"),
                                               QStringLiteral("latin  [\u00e9t\u00e9]|latin"),
                                               QStringLiteral("b\u00fchne  [x]|b\u00fchne")};
}

void DeviceDialogTest::audioList()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, expected);

    useAlsaConfig(config);
    DeviceDialog dialog;
    // Whatever ALSA lists, the choice of no sound comes last.
    QCOMPARE(entries(dialog.audioCombo), expected + QStringList {QStringLiteral("Kein Ton|")});
    // "default" stays current however many entries ALSA adds below it.
    QCOMPARE(dialog.audioCombo->currentIndex(), 0);
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("default"));
    // "Kein Ton" is included: its data has to be an empty string and not an unset variant.
    // entries() cannot tell these apart, as both read as empty text.
    for (int i = 0; i < dialog.audioCombo->count(); ++i)
        QCOMPARE(dialog.audioCombo->itemData(i, Qt::UserRole).typeId(), QMetaType::QString);
}

void DeviceDialogTest::audioPreselectionOfDuplicates()
{
    useAlsaConfig(R"(
pcm.other { type null hint.description "anderer" }
pcm.dup { type null hint.description "erster" }
namehint.pcm { a "dup|zweiter" }
)");
    DeviceDialog dialog;
    dialog.setPreselectedAudio(QStringLiteral("dup"));
    // The entries are 0 default, 1 other, 2 and 3 the two named dup, 4 Kein Ton. The stored name
    // fits both 2 and 3, and the first is taken.
    QCOMPARE(dialog.audioCombo->currentIndex(), 2);
    QCOMPARE(dialog.audioCombo->currentText(), QStringLiteral("dup  [erster]"));
    // The name goes back to ALSA exactly as it came.
    useAlsaConfig("pcm.\"b\xc3\xbchne\" { type null hint.show on }\n");
    // A second dialog is needed because the first keeps the list it read when it was constructed.
    DeviceDialog umlaut;
    // Entry 1 is the first below "default". Its name is turned back into bytes in the local
    // encoding and compared with those in the configuration.
    QCOMPARE(umlaut.audioCombo->itemData(1).toString().toLocal8Bit(), QByteArray("b\xc3\xbchne"));
}

void DeviceDialogTest::pairedAudio_data()
{
    QTest::addColumn<QString>("video"); // preselected
    QTest::addColumn<bool>("listed"); // ALSA lists the grabber's plughw: name
    QTest::addColumn<QString>("audio");

    QTest::newRow("grabber: its own card") << "/dev/video2" << true << "plughw:CARD=MS2109,DEV=0";
    // The card is still listed under its hw: and sysdefault: names, but the pairing does not
    // settle for those.
    QTest::newRow("grabber whose card ALSA does not list: default") << "/dev/video2" << false << "default";
    // The grabber's card is listed here too, so the row also shows that a camera without a sound
    // card of its own does not get another device's.
    QTest::newRow("laptop camera: default, not the laptop's microphone") << "/dev/video0" << true << "default";
    QTest::newRow("no USB device: default") << "/dev/video5" << true << "default";
}

// A first start: nothing is stored for the sound, and the dialog comes up
// with the chosen video device's own card, where it has one.
void DeviceDialogTest::pairedAudio()
{
    QFETCH(QString, video);
    QFETCH(bool, listed);
    QFETCH(QString, audio);

    const QString root = sysfs();
    QVERIFY(!root.isEmpty());
    useAlsaConfig(grabberHints(listed));
    DeviceDialog dialog;
    // The order matters: first the nodes, then the choice among them, then the pairing, which goes
    // by the video device chosen at that moment.
    listMachineNodes(dialog);
    dialog.setPreselectedVideo(video);
    // The pairing is given the root of the fake tree, so the result does not depend on the USB
    // devices of the machine running the test.
    dialog.preselectPairedAudio(UsbSoundPairing(root));
    QCOMPARE(dialog.selectedAudioDevice(), audio);
    // Read again once the window is up: showing the dialog must not change the sound chosen
    // before.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.audioCombo->currentData().toString(), audio);
}

// Until the user picks a sound source, the sound follows the video device
// chosen in the list; what the user picks then stays.
void DeviceDialogTest::pairedAudioFollowsTheVideoChoice()
{
    const QString root = sysfs();
    QVERIFY(!root.isEmpty());
    useAlsaConfig(grabberHints(true));
    DeviceDialog dialog;
    listMachineNodes(dialog);
    dialog.setPreselectedVideo(QStringLiteral("/dev/video0"));
    dialog.preselectPairedAudio(UsbSoundPairing(root));
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("default"));
    dialog.show();
    QVERIFY(activate(dialog));
    // The keys below go to whatever has the focus, so the steps hold only if it starts in the
    // video list.
    QCOMPARE(QApplication::focusWidget(), dialog.videoCombo);
    // As a keyboard delivers them: to the window, which routes them to the focus.
    auto press = [&](Qt::Key key) { QTest::keyClick(dialog.windowHandle(), key); };

    // In a closed list, Down moves straight to the next entry, and the dialog sees it as a choice
    // by the user.
    press(Qt::Key_Down); // the grabber
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video2"));
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("plughw:CARD=MS2109,DEV=0"));
    press(Qt::Key_Down); // vivid
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("default"));
    // Back from vivid to the grabber: the sound is paired anew on each change, not just on the
    // first.
    press(Qt::Key_Up);
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("plughw:CARD=MS2109,DEV=0"));

    // The user picks the laptop's card: it stays, whatever video follows.
    press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), dialog.audioCombo);
    // Home goes to "default" at the top, so that one Down reaches the first hint, the PCH card,
    // wherever the list stood before.
    press(Qt::Key_Home);
    press(Qt::Key_Down);
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("hw:CARD=PCH,DEV=0"));
    press(Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), dialog.videoCombo);
    // Away from the grabber and back to it. If the sound still followed, the way back would bring
    // up the grabber's plughw: name again.
    press(Qt::Key_Up);
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video0"));
    press(Qt::Key_Down);
    QCOMPARE(dialog.selectedVideoDevice(), QStringLiteral("/dev/video2"));
    QCOMPARE(dialog.selectedAudioDevice(), QStringLiteral("hw:CARD=PCH,DEV=0"));
}

// The class with Q_OBJECT is defined in a .cpp file, so moc's output for it has to be included
// here, below the definition.
QTEST_MAIN(DeviceDialogTest)
#include "tst_devicedialog.moc"
