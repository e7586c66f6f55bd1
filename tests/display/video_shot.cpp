// The video widget in a real X server, checked by screenshot: what is on
// the screen is the frame pixel for pixel at its own size, and the scaled
// picture with every row and column where the scaling formula puts it and
// black bands around it, also after partial repaints and repaints without
// a new frame. At the device pixel ratio that the environment sets (an
// integer), in device pixels. Run through xvfb-run.sh; the screenshots stay
// in the directory given as the only argument.
#include "Checks.h"
#include "SeparableFrame.h"
#include "display/VideoWidget.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <cstdio>

using korvane::test::check;
using korvane::test::checksResult;
using korvane::test::failedChecks;
using korvane::test::SeparableFrame;

namespace {

QImage screenshot(const QString& path)
{
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    if (!import.waitForFinished(30000) || import.exitCode() != 0) {
        check(false, QStringLiteral("import -window root %1").arg(path));
        return {};
    }
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

QImage noise(QSize size)
{
    QImage img(size, QImage::Format_RGB888);
    QRandomGenerator rng(3);
    for (int y = 0; y < img.height(); ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < 3 * img.width(); ++x)
            line[x] = uchar(rng.bounded(256));
    }
    return img;
}

class Shots
{
public:
    explicit Shots(const QString& dir)
        : dir(dir)
    {
        widget.move(0, 0);
        widget.resize(800, 450);
        widget.show();
        check(QTest::qWaitForWindowExposed(&widget, 10000), QStringLiteral("window exposed"));
        ratio = int(widget.devicePixelRatio());
        check(ratio == widget.devicePixelRatio(), QStringLiteral("integer device pixel ratio %1").arg(ratio));
    }

    // Device pixels of a rectangle in the widget.
    QRect onScreen(QRect r) const { return QRect((widget.mapToGlobal(r.topLeft())) * ratio, r.size() * ratio); }

    QRect pictureOf(QSize frame) const
    {
        const QSize s = frame.scaled(widget.size(), Qt::KeepAspectRatio);
        return onScreen(QRect(QPoint((widget.width() - s.width()) / 2, (widget.height() - s.height()) / 2), s));
    }

    void show(const QImage& frame, QSize size)
    {
        widget.resize(size);
        widget.setFrame(frame);
        settle();
    }

    // Lets the paint reach the X server.
    void settle()
    {
        QTest::qWait(50);
        QApplication::processEvents();
        QTest::qWait(300);
    }

    QImage shot(const QString& name) { return screenshot(dir + QLatin1Char('/') + name + QStringLiteral(".png")); }

    // The frame at its own size in device pixels: on screen exactly as it came.
    void exact()
    {
        const QImage frame = noise(QSize(800, 450) * ratio);
        show(frame, {800, 450});
        const QImage screen = shot(QStringLiteral("exact"));
        const QRect area = onScreen(widget.rect());
        const QImage expected = frame.convertToFormat(QImage::Format_RGB32);
        int differ = 0;
        QPoint first(-1, -1);
        for (int y = 0; y < expected.height(); ++y)
            for (int x = 0; x < expected.width(); ++x)
                if (screen.isNull() || screen.pixel(area.topLeft() + QPoint(x, y)) != expected.pixel(x, y)) {
                    if (!differ++)
                        first = QPoint(x, y);
                }
        check(differ == 0,
            QStringLiteral("frame of %1x%2 at (%3,%4) on screen pixel for pixel (%5 differ, first at %6,%7)")
                .arg(frame.width())
                .arg(frame.height())
                .arg(area.x())
                .arg(area.y())
                .arg(differ)
                .arg(first.x())
                .arg(first.y()));
    }

    void formula(const QString& name, const SeparableFrame& frame, const QRegion& widgetRegion = QRegion())
    {
        const QImage screen = shot(name);
        if (screen.isNull())
            return;
        QRegion region;
        for (const QRect& r : widgetRegion.isEmpty() ? QRegion(widget.rect()) : widgetRegion)
            region += onScreen(r);
        const QString fault = frame.check(screen, region, pictureOf(frame.image().size()));
        check(fault.isEmpty(), name + QStringLiteral(": ") + (fault.isEmpty() ? QStringLiteral("as scaled") : fault));
    }

    void scaled()
    {
        const SeparableFrame shrunk({1280, 720}, 1);
        show(shrunk.image(), {800, 500});
        formula(QStringLiteral("scaled-1280x720-in-800x500"), shrunk);
        // Repaints without a new frame: the whole widget, then a part that
        // crosses the picture's edge and a band.
        widget.repaint();
        settle();
        formula(QStringLiteral("repainted"), shrunk);
        const QRect part(600, 0, 200, 120);
        widget.repaint(part);
        settle();
        formula(QStringLiteral("repainted-in-part"), shrunk);

        const SeparableFrame next({1280, 720}, 2);
        widget.setFrame(next.image());
        settle();
        formula(QStringLiteral("next-frame"), next);

        const SeparableFrame large({2560, 1440}, 3);
        show(large.image(), {640, 400});
        formula(QStringLiteral("halved-2560x1440-in-640x400"), large);

        const SeparableFrame small({640, 480}, 4);
        show(small.image(), {760, 500});
        formula(QStringLiteral("enlarged-640x480-in-760x500"), small);

        const SeparableFrame big({1920, 1080}, 5);
        show(big.image(), {760, 480});
        formula(QStringLiteral("halved-then-scaled-1920x1080-in-760x480"), big);
    }

private:
    QString dir;
    VideoWidget widget;
    int ratio = 1;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: video_shot ARTIFACT-DIR\n");
        return 2;
    }
    QDir().mkpath(args[1]);
    {
        Shots shots(args[1]);
        shots.exact();
        shots.scaled();
    }
    return checksResult();
}
