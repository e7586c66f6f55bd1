// Where the widget's pixels go: straight into a 32-bit raster image as into
// the window's backing store, at an offset, at a device pixel ratio of 2 or
// a fractional one, in part, and through the painter where the device is
// anything else. Everywhere the picture is what the scaling formula gives,
// the letterbox bands are black, and nothing outside the painted region
// changes. Beneath it, FrameScaler writing parts of a picture into someone
// else's pixels.
#include "SeparableFrame.h"
#include "display/FrameScaler.h"
#include "display/VideoWidget.h"

#include <QPainter>
#include <QPicture>
#include <QtTest>

#include <cmath>

using korvane::test::SeparableFrame;

namespace {

const QRgb kUntouched = qRgb(255, 0, 255);

enum class Kind { Rgb32, Premultiplied, Ratio2, Rgb888, Picture };

struct Layout {
    QPoint offset; // of the widget on the device, in device pixels
    qreal ratio;
    QSize margin; // device pixels beyond the widget on the right and below
};

Layout layoutOf(Kind kind)
{
    switch (kind) {
    case Kind::Premultiplied:
        return {{13, 7}, 1, {17, 13}};
    case Kind::Ratio2:
        return {{10, 6}, 2, {8, 4}};
    case Kind::Rgb888:
        return {{3, 4}, 1, {5, 2}};
    default:
        return {{0, 0}, 1, {0, 0}};
    }
}

QImage::Format formatOf(Kind kind)
{
    return kind == Kind::Premultiplied ? QImage::Format_ARGB32_Premultiplied
        : kind == Kind::Rgb888         ? QImage::Format_RGB888
                                       : QImage::Format_RGB32;
}

// Device pixels of widget pixels, at an integer ratio.
QRect toDevice(QRect r, const Layout& l)
{
    const int s = int(l.ratio);
    return QRect(r.topLeft() * s + l.offset, r.size() * s);
}

// The widget's `region` (all of it when empty) painted onto a fresh device
// full of kUntouched, without a background fill, returned as RGB32.
QImage paintOn(VideoWidget& w, Kind kind, const QRegion& region = QRegion())
{
    const Layout l = layoutOf(kind);
    const QSize size = w.size() * int(l.ratio) + QSize(l.offset.x(), l.offset.y()) + l.margin;
    QImage device(size, formatOf(kind));
    device.fill(kUntouched);
    device.setDevicePixelRatio(l.ratio);
    // Rendering places the top left of the region at the offset given.
    const QPoint at = l.offset / int(l.ratio) + region.boundingRect().topLeft();
    if (kind == Kind::Picture) {
        QPicture recorded;
        QPainter recorder(&recorded);
        w.render(&recorder, QPoint(), region, QWidget::RenderFlags());
        recorder.end();
        QPainter p(&device);
        p.drawPicture(at, recorded);
    } else {
        w.render(&device, at, region, QWidget::RenderFlags());
    }
    device.setDevicePixelRatio(1);
    return device.convertToFormat(QImage::Format_RGB32);
}

QRect frameRect(QSize frame, QSize widget)
{
    const QSize s = frame.scaled(widget, Qt::KeepAspectRatio);
    return QRect(QPoint((widget.width() - s.width()) / 2, (widget.height() - s.height()) / 2), s);
}

// Empty when every pixel is as it must be: outside `painted` untouched, in
// `painted` black outside `picture`, and the formula's picture inside.
QString verify(const QImage& img, const QRegion& painted, QRect picture, const SeparableFrame& frame)
{
    const QRegion outside = QRegion(img.rect()) - painted;
    for (const QRect& r : outside)
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (img.pixel(x, y) != kUntouched)
                    return QStringLiteral("(%1,%2): written outside the painted region").arg(x).arg(y);
    return frame.check(img, painted, picture);
}

QImage noise(QSize size, QImage::Format format = QImage::Format_RGB888)
{
    QImage img(size, QImage::Format_RGB888);
    QRandomGenerator rng(11);
    for (int y = 0; y < img.height(); ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < 3 * img.width(); ++x)
            line[x] = uchar(rng.bounded(256));
    }
    return img.convertToFormat(format);
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class VideoWidgetDevicesTest : public QObject
{
    Q_OBJECT

private slots:
    void pictureAsTheFormulaSays_data();
    void pictureAsTheFormulaSays();
    void partialPaintsWriteOnlyTheirRegion_data();
    void partialPaintsWriteOnlyTheirRegion();
    void fractionalRatioLeavesNothingUnpainted_data();
    void fractionalRatioLeavesNothingUnpainted();
    void scaledPartsAreCropsOfTheWhole_data();
    void scaledPartsAreCropsOfTheWhole();
};

void VideoWidgetDevicesTest::pictureAsTheFormulaSays_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("widget");
    const std::pair<const char*, Kind> kinds[]
        = {{"RGB32", Kind::Rgb32}, {"premultiplied at an offset", Kind::Premultiplied}, {"ratio 2", Kind::Ratio2},
            {"RGB888 through the painter", Kind::Rgb888}, {"recorded picture through the painter", Kind::Picture}};
    const std::tuple<const char*, QSize, QSize> cases[] = {
        {"1:1", {1280, 720}, {1280, 720}},
        {"1.5x smaller", {1920, 1080}, {1280, 720}},
        {"exactly 2x smaller", {1280, 720}, {640, 360}},
        {"3x smaller", {1920, 1080}, {640, 360}},
        {"4:3 enlarged, bands left and right", {640, 480}, {1000, 600}},
        {"bands above and below, odd height", {1280, 720}, {1000, 601}},
        {"odd sizes", {1001, 563}, {1103, 620}},
    };
    for (const auto& [kindName, kind] : kinds)
        for (const auto& [caseName, frame, widget] : cases)
            QTest::addRow("%s, %s", caseName, kindName) << kind << frame << widget;
}

void VideoWidgetDevicesTest::pictureAsTheFormulaSays()
{
    QFETCH(Kind, kind);
    QFETCH(QSize, frame);
    QFETCH(QSize, widget);
    const SeparableFrame source(frame, 5);
    VideoWidget w;
    w.resize(widget);
    w.setFrame(source.image());
    const Layout l = layoutOf(kind);
    const QImage shown = paintOn(w, kind);
    const QString fault = verify(shown, toDevice(w.rect(), l), toDevice(frameRect(frame, widget), l), source);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void VideoWidgetDevicesTest::partialPaintsWriteOnlyTheirRegion_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("widget");
    QTest::newRow("bilinear, RGB32") << Kind::Rgb32 << QSize(1920, 1080) << QSize(1000, 600);
    QTest::newRow("bilinear, ratio 2") << Kind::Ratio2 << QSize(1920, 1080) << QSize(1000, 600);
    QTest::newRow("bilinear, through the painter") << Kind::Rgb888 << QSize(1920, 1080) << QSize(1000, 600);
    QTest::newRow("halved onto the size, premultiplied") << Kind::Premultiplied << QSize(2560, 1440) << QSize(640, 400);
    QTest::newRow("1:1, at an offset") << Kind::Premultiplied << QSize(800, 450) << QSize(800, 460);
}

// The first paint of a frame, repaints of the same frame (which draw from a
// kept copy) and the first paint of the next frame, each of a whole widget
// or of a region that crosses the picture's edges.
void VideoWidgetDevicesTest::partialPaintsWriteOnlyTheirRegion()
{
    QFETCH(Kind, kind);
    QFETCH(QSize, frame);
    QFETCH(QSize, widget);
    const SeparableFrame first(frame, 21), second(frame, 22);
    VideoWidget w;
    w.resize(widget);
    const Layout l = layoutOf(kind);
    const QRect picture = toDevice(frameRect(frame, widget), l);
    const QRegion corner = QRegion(0, 0, 300, 100) + QRegion(500, 300, 200, 200);
    const QRegion edge(widget.width() - 10, widget.height() - 70, 10, 70);
    auto device = [&](const QRegion& r) {
        QRegion out;
        for (const QRect& rect : r)
            out += toDevice(rect, l);
        return out;
    };
    const struct {
        const SeparableFrame* frame;
        bool newFrame;
        QRegion region;
    } steps[] = {
        {&first, true, corner},
        {&first, false, w.rect()},
        {&first, false, edge},
        {&first, false, corner},
        {&second, true, w.rect()},
        {&second, false, edge},
        {&first, true, edge},
        {&first, false, w.rect()},
    };
    int step = 0;
    for (const auto& s : steps) {
        if (s.newFrame)
            w.setFrame(s.frame->image());
        const QString fault = verify(paintOn(w, kind, s.region), device(s.region), picture, *s.frame);
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("step %1: ").arg(step) + fault));
        ++step;
    }
}

void VideoWidgetDevicesTest::fractionalRatioLeavesNothingUnpainted_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QSize>("frame");
    QTest::newRow("1.25, bands above and below") << 1.25 << QSize(1280, 720);
    QTest::newRow("1.5, 1:1 in widget pixels") << 1.5 << QSize(1000, 601);
    QTest::newRow("1.75, bands left and right") << 1.75 << QSize(640, 480);
}

// The device's pixels do not fall on widget pixels: the picture must still
// cover its place and the bands the rest, with no pixel left unpainted.
void VideoWidgetDevicesTest::fractionalRatioLeavesNothingUnpainted()
{
    QFETCH(qreal, ratio);
    QFETCH(QSize, frame);
    const QSize widget(1000, 601);
    QImage flat(frame, QImage::Format_RGB888);
    flat.fill(QColor(40, 180, 90));
    VideoWidget w;
    w.resize(widget);
    w.setFrame(flat);
    const QSize inside(int(std::floor(widget.width() * ratio)), int(std::floor(widget.height() * ratio)));
    QImage device(inside + QSize(8, 8), QImage::Format_RGB32);
    device.fill(kUntouched);
    device.setDevicePixelRatio(ratio);
    w.render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    device.setDevicePixelRatio(1);

    const QRectF picture = QRectF(frameRect(frame, widget)).adjusted(0.5, 0.5, -0.5, -0.5);
    const QRectF pictureOnDevice(picture.topLeft() * ratio, picture.size() * ratio);
    for (int y = 0; y < device.height(); ++y)
        for (int x = 0; x < device.width(); ++x) {
            const QRgb c = device.pixel(x, y);
            const QRectF pixel(x, y, 1, 1);
            const char* fault = nullptr;
            if (x >= inside.width() + 1 || y >= inside.height() + 1) {
                if (c != kUntouched)
                    fault = "outside the widget written";
            } else if (x < inside.width() && y < inside.height() && c == kUntouched) {
                fault = "left unpainted";
            } else if (pictureOnDevice.adjusted(1, 1, -1, -1).contains(pixel)) {
                // clearly inside the picture
                if (c != qRgb(40, 180, 90))
                    fault = "not the picture";
            } else if (!pictureOnDevice.adjusted(-1, -1, 1, 1).intersects(pixel)) {
                // clearly in a band
                if (c != kUntouched && (c & 0xffffff) != 0)
                    fault = "band not black";
            }
            if (fault)
                QFAIL(qPrintable(QStringLiteral("(%1,%2): %3").arg(x).arg(y).arg(QLatin1String(fault))));
        }
}

void VideoWidgetDevicesTest::scaledPartsAreCropsOfTheWhole_data()
{
    QTest::addColumn<QImage>("frame");
    QTest::addColumn<QSize>("to");
    QTest::newRow("1:1 RGB888, in bands") << noise({3840, 2160}) << QSize(3840, 2160);
    QTest::newRow("1:1 RGB32") << noise({640, 360}, QImage::Format_RGB32) << QSize(640, 360);
    QTest::newRow("halved onto the size, in bands") << noise({3840, 2160}) << QSize(1920, 1080);
    QTest::newRow("RGB32 halved onto the size") << noise({1280, 720}, QImage::Format_RGB32) << QSize(640, 360);
    QTest::newRow("halved twice, then bilinear") << SeparableFrame({3840, 2160}, 1).image() << QSize(800, 450);
    QTest::newRow("enlarged, in bands") << SeparableFrame({1920, 1080}, 2).image() << QSize(3840, 2160);
    QTest::newRow("1.5x smaller") << noise({1920, 1080}) << QSize(1280, 720);
}

// Scaled into someone else's pixels, with rows padded, the picture partly
// beyond their edge and only a region asked for: the region shows exactly
// that part of the whole picture, every other pixel keeps its colour.
void VideoWidgetDevicesTest::scaledPartsAreCropsOfTheWhole()
{
    QFETCH(QImage, frame);
    QFETCH(QSize, to);
    FrameScaler scaler;
    QImage whole;
    scaler.scale(frame, to, whole);
    QCOMPARE(whole.size(), to);
    const QSize size(to.width() - 20, to.height() + 9);
    const qsizetype padded = 4 * qsizetype(size.width()) + 64;
    std::vector<uchar> pixels(size_t(padded) * size_t(size.height()));
    QImage view(pixels.data(), size.width(), size.height(), padded, QImage::Format_ARGB32_Premultiplied);
    view.fill(kUntouched);
    const QRect area(QPoint(-37, 11), to);
    const QRegion only = QRegion(0, 0, size.width() / 2, size.height() * 2 / 3) + QRegion(size.width() - 50, 0, 60, 30);
    QVERIFY(FrameScaler().scaleInto(frame, {pixels.data(), padded, size}, area, only));
    const QRegion written = only & area & view.rect();
    for (int y = 0; y < view.height(); ++y)
        for (int x = 0; x < view.width(); ++x) {
            const QRgb expected
                = written.contains(QPoint(x, y)) ? whole.pixel(QPoint(x, y) - area.topLeft()) : kUntouched;
            if (view.pixel(x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("(%1,%2): %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(view.pixel(x, y), 8, 16)
                                     .arg(expected, 8, 16)));
        }
}

QTEST_MAIN(VideoWidgetDevicesTest)
#include "tst_videowidget_devices.moc"
