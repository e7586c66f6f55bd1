#include "Contrast.h"
#include "FakeV4L2.h"
#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

using korvane::test::FakeV4L2;
using korvane::test::Legibility;
using korvane::test::legibility;

namespace {

const QString kDevice = QStringLiteral("/dev/video-fake0");

QAction* aboutAction(MainWindow& w)
{
    for (QAction* top : w.menuBar()->actions())
        if (top->menu())
            for (QAction* item : top->menu()->actions())
                if (item->text() == QStringLiteral("Über Korvane"))
                    return item;
    return nullptr;
}

// Opens the about dialog through the help menu and hands the dialog, once it
// is shown, to `inspect`, which must close it. Returns only after exec() has
// returned, as a user's click would. A dialog still open after 10 s is closed
// and reported.
bool runAbout(MainWindow& w, const std::function<void(QDialog*)>& inspect)
{
    QAction* action = aboutAction(w);
    if (!action)
        return false;
    bool inspected = false;
    QTimer poll;
    poll.setInterval(10);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        if (!inspected) {
            inspected = true;
            inspect(dialog);
        } else if (clock.elapsed() > 10000) {
            dialog->reject(); // the inspection forgot to close it
        }
    });
    poll.start();
    action->trigger(); // runs exec()
    poll.stop();
    return inspected;
}

QLabel* labelAt(QGridLayout* grid, int row, int column)
{
    QLayoutItem* item = grid->itemAtPosition(row, column);
    return item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
}

QRect inDialog(QWidget* widget, QDialog* dialog)
{
    return QRect(widget->mapTo(dialog, QPoint(0, 0)), widget->size());
}

} // namespace

class AboutDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void whatItShows();
    void layoutFits_data();
    void layoutFits();
    void readableOnEveryPalette_data();
    void readableOnEveryPalette();
    void closes_data();
    void closes();
    void builtAnewEachTime();

private:
    std::unique_ptr<FakeV4L2> fake;
    std::unique_ptr<MainWindow> window;
};

void AboutDialogTest::init()
{
    fake = std::make_unique<FakeV4L2>();
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}};
    d.answerWidth = 640;
    d.answerHeight = 480;
    fake->addDevice(kDevice.toStdString(), d);
    window = std::make_unique<MainWindow>(kDevice, QString(), 30);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void AboutDialogTest::cleanup()
{
    window.reset();
    fake.reset();
}

// What a person reads, where they read it: the title and subtitle on top,
// the seven facts as rows of key and value in this order, the key hint, and
// the close button at the bottom right. Values can be selected to copy them.
void AboutDialogTest::whatItShows()
{
    const QList<QPair<QString, QString>> rows = {
        {"Version", "1.3.0"},
        {"Entwickler", "Brelund"},
        {"Projekt", "Projekt Wolmar"},
        {"Framework", QStringLiteral("Qt ") + QLatin1String(QT_VERSION_STR)},
        {"Sprache", "C++20"},
        {"Video-API", "V4L2  ·  MJPEG / YUYV / NV12"},
        {"Audio-API", "ALSA"},
    };
    const QString hintText = QStringLiteral(
        "<small><b>F</b> &nbsp;Vollbild ein/aus &nbsp;&nbsp; <b>Esc</b> &nbsp;Zurück zu Einstellungen</small>");

    const bool ran = runAbout(*window, [&](QDialog* d) {
        auto finish = qScopeGuard([d] { d->reject(); });
        QCOMPARE(d->windowTitle(), QStringLiteral("Über Korvane"));
        QVERIFY(d->isModal());
        QCOMPARE(d->parentWidget(), window.get()); // belongs to the video window

        // Every text on the dialog, exactly, and nothing else.
        auto find = [d](const QString& text) -> QLabel* {
            for (QLabel* l : d->findChildren<QLabel*>())
                if (l->text() == text && l->isVisible())
                    return l;
            return nullptr;
        };
        QStringList expected {"Korvane", "Live-Vorschau für HDMI-Grabber", hintText};
        for (const auto& r : rows)
            expected << r.first << r.second;
        QStringList shown;
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->isVisible())
                shown << l->text();
        expected.sort();
        shown.sort();
        QCOMPARE(shown, expected);
        const QList<QPushButton*> buttons = d->findChildren<QPushButton*>();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons[0]->text(), QStringLiteral("Schließen"));
        // The markup of the hint is rendered, not shown.
        QVERIFY(find(hintText)->textFormat() != Qt::PlainText);

        // Top to bottom: title, subtitle, the rows in order, the hint, the button.
        auto at = [d](QWidget* w) { return inDialog(w, d); };
        QLabel* title = find("Korvane");
        QLabel* subtitle = find("Live-Vorschau für HDMI-Grabber");
        QVERIFY(at(title).bottom() < at(subtitle).top());
        int above = at(subtitle).bottom();
        QLabel* firstKey = find(rows[0].first);
        QLabel* firstValue = find(rows[0].second);
        for (const auto& r : rows) {
            QLabel* key = find(r.first);
            QLabel* value = find(r.second);
            QVERIFY2(key && value, qPrintable(r.first));
            // One row: the key left of its value, at the same height.
            QVERIFY2(at(key).right() < at(value).left(), qPrintable(r.first));
            QVERIFY2(std::abs(at(key).center().y() - at(value).center().y()) <= 2, qPrintable(r.first));
            QVERIFY2(at(key).top() > above, qPrintable(r.first));
            above = at(key).bottom();
            // Keys in one column set flush right, values in one flush left.
            QCOMPARE(at(key).right(), at(firstKey).right());
            QCOMPARE(key->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
            QCOMPARE(at(value).left(), at(firstValue).left());
        }
        QVERIFY(at(find(hintText)).top() > above);
        QVERIFY(at(buttons[0]).top() > at(find(hintText)).bottom());
        QVERIFY(at(buttons[0]).right() > d->width() - 40);
        QVERIFY(at(buttons[0]).bottom() > d->height() - 40);

        // A value can be selected with the mouse to copy it; a key cannot.
        QLabel* version = find("1.3.0");
        QTest::mouseDClick(version, Qt::LeftButton, {}, QPoint(3, version->height() / 2));
        QVERIFY(version->hasSelectedText());
        QLabel* key = find("Version");
        QTest::mouseDClick(key, Qt::LeftButton, {}, QPoint(key->width() - 3, key->height() / 2));
        QVERIFY(!key->hasSelectedText());
    });
    QVERIFY(ran);
}

void AboutDialogTest::layoutFits_data()
{
    // Point size of the application font; 0 keeps the desktop's.
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("exactly420x340");
    QTest::newRow("tiny font: the nominal size holds everything") << 5 << true;
    QTest::newRow("desktop font") << 0 << false;
    QTest::newRow("large font") << 14 << false;
}

void AboutDialogTest::layoutFits()
{
    QFETCH(int, pointSize);
    QFETCH(bool, exactly420x340);
    const QFont appFont = QApplication::font();
    auto restore = qScopeGuard([&] { QApplication::setFont(appFont); });
    if (pointSize) {
        QFont f = appFont;
        f.setPointSize(pointSize);
        QApplication::setFont(f);
    }

    const bool ran = runAbout(*window, [&](QDialog* d) {
        auto finish = qScopeGuard([d] { d->reject(); });
        // Never resizable, never below 420 x 340, exactly that when it suffices.
        QCOMPARE(d->minimumSize(), d->size());
        QCOMPARE(d->maximumSize(), d->size());
        QVERIFY(d->width() >= 420 && d->height() >= 340);
        auto* close = d->findChild<QPushButton*>();
        QCOMPARE(close->minimumWidth(), close->maximumWidth());
        QVERIFY(close->width() >= 100);
        if (exactly420x340) {
            QCOMPARE(d->size(), QSize(420, 340));
            QCOMPARE(close->width(), 100);
        }
        const QSize before = d->size();
        d->resize(before + QSize(200, 200));
        QCOMPARE(d->size(), before);

        const QRect area = d->rect();
        QList<QWidget*> parts;
        for (QWidget* child : d->findChildren<QWidget*>())
            if (qobject_cast<QLabel*>(child) || qobject_cast<QFrame*>(child) || qobject_cast<QPushButton*>(child))
                parts << child;
        QCOMPARE(parts.size(), 2 + 14 + 2 + 1 + 1);
        for (QWidget* w : parts) {
            const QRect r = inDialog(w, d);
            auto* label = qobject_cast<QLabel*>(w);
            const QString what = QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ')
                + (label ? label->text() : QString());
            QVERIFY2(area.contains(r), qPrintable(what));
            // Nothing squeezed below what it needs to show its text in full.
            if (label || qobject_cast<QPushButton*>(w)) {
                QVERIFY2(w->height() >= w->minimumSizeHint().height(),
                    qPrintable(what + QStringLiteral(": %1 < %2").arg(w->height()).arg(w->minimumSizeHint().height())));
                QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(what));
            }
        }
        // Siblings in the content area do not overlap.
        QWidget* content = d->layout()->itemAt(2)->widget();
        const QList<QWidget*> cells = content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (int i = 0; i < cells.size(); ++i)
            for (int j = i + 1; j < cells.size(); ++j)
                QVERIFY2(!cells[i]->geometry().intersects(cells[j]->geometry()),
                    qPrintable(QStringLiteral("%1 / %2").arg(i).arg(j)));
        // The button keeps its margins to the right and bottom edges.
        QCOMPARE(inDialog(close, d).right(), d->width() - 24 - 1);
        QVERIFY(inDialog(close, d).bottom() <= d->height() - 20 - 1);
    });
    QVERIFY(ran);
}

void AboutDialogTest::readableOnEveryPalette_data()
{
    // Desktop palettes the dialog may meet. Empty: the toolkit's default.
    QTest::addColumn<QPalette>("desktop");
    QTest::newRow("default palette") << QPalette();
    QPalette light; // a light GTK-like desktop
    light.setColor(QPalette::Window, QColor(0xf6, 0xf5, 0xf4));
    light.setColor(QPalette::WindowText, QColor(0x2e, 0x34, 0x36));
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::Text, QColor(0x2e, 0x34, 0x36));
    light.setColor(QPalette::Button, QColor(0xf6, 0xf5, 0xf4));
    light.setColor(QPalette::ButtonText, QColor(0x2e, 0x34, 0x36));
    QTest::newRow("light GTK-like palette") << light;
    QPalette dark; // a dark desktop
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xec));
    dark.setColor(QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xec));
    dark.setColor(QPalette::Button, QColor(0x44, 0x44, 0x44));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xec));
    QTest::newRow("dark palette") << dark;
}

void AboutDialogTest::readableOnEveryPalette()
{
    QFETCH(QPalette, desktop);
    const QPalette before = QApplication::palette();
    auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    QApplication::setPalette(desktop);

    const bool ran = runAbout(*window, [&](QDialog* d) {
        auto finish = qScopeGuard([d] { d->reject(); });
        const QImage shot = d->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The look: a dark band behind a light title, on every desktop.
        QCOMPARE(shot.pixelColor(3, 3), QColor(0x1e, 0x1e, 0x2e));
        QCOMPARE(shot.pixelColor(shot.width() - 4, 86), QColor(0x1e, 0x1e, 0x2e));
        QLabel* title = d->findChildren<QLabel*>().value(0);
        QVERIFY(title && title->text() == QStringLiteral("Korvane"));
        const Legibility t = legibility(shot, QRect(title->mapTo(d, QPoint(0, 0)), title->size()));
        QVERIFY2(t.ratio >= 4.5, qPrintable(QStringLiteral("title %1:1").arg(t.ratio)));

        // Every key and value, and the button's text, at least 4.5:1 against
        // what lies behind it, in strokes of more than a few pixels.
        auto* grid = qobject_cast<QGridLayout*>(d->layout()->itemAt(2)->widget()->layout());
        QVERIFY(grid);
        QList<QWidget*> texts;
        for (int r = 0; r < 7; ++r)
            texts << labelAt(grid, r, 0) << labelAt(grid, r, 1);
        texts << d->findChild<QPushButton*>();
        for (QWidget* w : texts) {
            QVERIFY(w);
            QRect area(w->mapTo(d, QPoint(0, 0)), w->size());
            if (qobject_cast<QPushButton*>(w))
                area = area.adjusted(4, 4, -4, -4); // the face, without the frame
            const Legibility l = legibility(shot, area);
            auto* label = qobject_cast<QLabel*>(w);
            const QString what
                = QStringLiteral("%1: %2 on %3, %4:1")
                      .arg(label ? label->text() : QStringLiteral("button"), l.ink.name(), l.ground.name())
                      .arg(l.ratio, 0, 'f', 2);
            QVERIFY2(l.ratio >= 4.5, qPrintable(what));
            QVERIFY2(l.readable >= 15, qPrintable(what + QStringLiteral(", %1 pixels").arg(l.readable)));
        }
    });
    QVERIFY(ran);
}

void AboutDialogTest::closes_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("close button") << "button";
    QTest::newRow("Return: default button") << "Return";
    QTest::newRow("Enter: default button") << "Enter";
    QTest::newRow("Esc") << "Esc";
    // As a keyboard delivers them: to the window with the keyboard focus,
    // through the toolkit's routing (the main window takes F and Esc from its
    // own key events, which must leave the dialog's alone).
    QTest::newRow("Esc through the focus window") << "routed Esc";
    QTest::newRow("Return through the focus window") << "routed Return";
    QTest::newRow("title bar close") << "close";
}

void AboutDialogTest::closes()
{
    QFETCH(QString, how);
    QPointer<QDialog> dialog;
    QDialog::DialogCode result = QDialog::Rejected;
    const bool ran = runAbout(*window, [&](QDialog* d) {
        dialog = d;
        connect(d, &QDialog::finished, this, [&](int r) { result = QDialog::DialogCode(r); });
        if (how == QLatin1String("button"))
            QTest::mouseClick(d->findChild<QPushButton*>(), Qt::LeftButton);
        else if (how == QLatin1String("Return"))
            QTest::keyClick(d, Qt::Key_Return);
        else if (how == QLatin1String("Enter"))
            QTest::keyClick(d, Qt::Key_Enter);
        else if (how == QLatin1String("Esc"))
            QTest::keyClick(d, Qt::Key_Escape);
        else if (how.startsWith(QLatin1String("routed"))) {
            // The key goes where the keyboard is, once the dialog has it.
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), d->windowHandle(), 5000);
            QTest::keyClick(
                QGuiApplication::focusWindow(), how.endsWith(QLatin1String("Esc")) ? Qt::Key_Escape : Qt::Key_Return);
        } else
            d->close();
    });
    QVERIFY(ran);
    QCOMPARE(result,
        how.endsWith(QLatin1String("Esc")) || how == QLatin1String("close") ? QDialog::Rejected : QDialog::Accepted);
    // exec() has returned; the key never reached the main window.
    QVERIFY(!window->backToSettings);
    QVERIFY(window->isVisible());
    QVERIFY(!window->isFullScreen());
    // Deleted once the event loop gets to it.
    QVERIFY(dialog);
    QVERIFY(!dialog->isVisible());
    QTRY_VERIFY(dialog.isNull());
}

void AboutDialogTest::builtAnewEachTime()
{
    QPointer<QDialog> first;
    QVERIFY(runAbout(*window, [&](QDialog* d) {
        first = d;
        QLabel* value = d->findChildren<QLabel*>().value(3);
        QVERIFY(value);
        value->setText(QStringLiteral("changed")); // a reused dialog would keep this
        d->reject();
    }));
    QTRY_VERIFY(first.isNull());
    bool fresh = false;
    QVERIFY(runAbout(*window, [&](QDialog* d) {
        fresh = first.isNull() && d->findChildren<QLabel*>().size() == 17;
        for (QLabel* l : d->findChildren<QLabel*>())
            fresh &= l->text() != QStringLiteral("changed");
        d->accept();
    }));
    QVERIFY(fresh);
    QCOMPARE(window->findChildren<QDialog*>().size(), 1); // the second one, until deferred deletion
    QTRY_COMPARE(window->findChildren<QDialog*>().size(), 0);
}

QTEST_MAIN(AboutDialogTest)
#include "tst_aboutdialog.moc"
