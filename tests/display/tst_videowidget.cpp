#include "display/VideoWidget.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QtTest>

namespace {

const QColor kTopLeft(220, 40, 40);
const QColor kTopRight(40, 200, 60);
const QColor kBottomLeft(50, 70, 230);
const QColor kBottomRight(240, 240, 240);

// A frame whose four quadrants have distinct colours, so that a crop, flip
// or shift of the drawn picture shows up at the quadrant centres.
QImage quadrants(QSize size, QImage::Format format = QImage::Format_RGB888)
{
    QImage img(size, format);
    QPainter p(&img);
    const int hw = size.width() / 2, hh = size.height() / 2;
    p.fillRect(0, 0, hw, hh, kTopLeft);
    p.fillRect(hw, 0, size.width() - hw, hh, kTopRight);
    p.fillRect(0, hh, hw, size.height() - hh, kBottomLeft);
    p.fillRect(hw, hh, size.width() - hw, size.height() - hh, kBottomRight);
    return img;
}

QImage render(VideoWidget& w)
{
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool isBlack(QRgb c)
{
    return (c & 0xffffff) == 0;
}

// Smallest rectangle holding every pixel that is not pure black.
QRect litArea(const QImage& img)
{
    int left = img.width(), top = img.height(), right = -1, bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (!isBlack(line[x])) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

bool near(QColor a, QColor b, int tolerance = 6)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// The pixels outside `picture` must be pure black.
int nonBlackOutside(const QImage& img, const QRect& picture)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (!picture.contains(x, y) && !isBlack(img.pixel(x, y)))
                ++n;
    return n;
}

void verifyNoSignal(const QImage& img, const QFont& font)
{
    const QRect lit = litArea(img);
    QVERIFY2(lit.isValid(), "no text drawn");
    // Dark grey text on black: every lit pixel is a grey no brighter than Qt::darkGray.
    int brightest = 0;
    for (int y = lit.top(); y <= lit.bottom(); ++y)
        for (int x = lit.left(); x <= lit.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            QVERIFY2(c.red() == c.green() && c.green() == c.blue(), "text is not grey");
            brightest = std::max(brightest, c.red());
        }
    QCOMPARE(QColor(brightest, brightest, brightest), QColor(Qt::darkGray));
    // Centred, and as wide as "Kein Signal" in the widget's font.
    const QPointF centre = QRectF(img.rect()).center();
    QVERIFY2(std::abs(QRectF(lit).center().x() - centre.x()) <= 3, qPrintable(QString::number(lit.center().x())));
    QVERIFY2(std::abs(QRectF(lit).center().y() - centre.y()) <= 4, qPrintable(QString::number(lit.center().y())));
    const QRect text = QFontMetrics(font).boundingRect(QStringLiteral("Kein Signal"));
    QVERIFY2(std::abs(lit.width() - text.width()) <= 3,
        qPrintable(QStringLiteral("lit %1 text %2").arg(lit.width()).arg(text.width())));
    QVERIFY(lit.height() <= text.height() + 2);
}

} // namespace

class VideoWidgetTest : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    void noSignalBeforeFirstFrame_data();
    void noSignalBeforeFirstFrame();
    void nullFrameBeforeFirstFrameKeepsNoSignal();
    void letterbox_data();
    void letterbox();
    void everyPixelPaintedWithoutBackground_data();
    void everyPixelPaintedWithoutBackground();
    void nullFrameKeepsLastPicture();
    void anyImageFormatIsPainted_data();
    void anyImageFormatIsPainted();
    void scalingIsSmooth();
    void pictureAtScreenSizeIsExact();
    void fineDetailIsAveragedWhenShrunk();
    void setFrameOnlySchedulesOnePaint();
};

void VideoWidgetTest::construction()
{
    VideoWidget w;
    QCOMPARE(w.minimumSize(), QSize(640, 360));
    w.resize(100, 100);
    QCOMPARE(w.size(), QSize(640, 360));
    // The widget paints every pixel itself; nothing fills the background first.
    QVERIFY(!w.autoFillBackground());
    QVERIFY(w.testAttribute(Qt::WA_OpaquePaintEvent));
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        QCOMPARE(w.palette().brush(group, QPalette::Window), QBrush(Qt::black, Qt::SolidPattern));
    QWidget parent;
    VideoWidget child(&parent);
    QCOMPARE(child.parentWidget(), &parent);
    QCOMPARE(child.windowType(), Qt::Widget);
}

void VideoWidgetTest::noSignalBeforeFirstFrame_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("minimum") << QSize(640, 360);
    QTest::newRow("window") << QSize(1280, 670);
    QTest::newRow("odd") << QSize(1001, 777);
}

void VideoWidgetTest::noSignalBeforeFirstFrame()
{
    QFETCH(QSize, size);
    VideoWidget w;
    w.resize(640, 360);
    render(w); // a first paint at another size must leave nothing behind
    w.resize(size);
    const QImage img = render(w);
    QCOMPARE(img.size(), size);
    verifyNoSignal(img, w.font());
}

void VideoWidgetTest::nullFrameBeforeFirstFrameKeepsNoSignal()
{
    VideoWidget w;
    w.resize(800, 450);
    const QImage before = render(w);
    w.setFrame(QImage());
    w.setFrame(QImage(0, 0, QImage::Format_RGB888));
    const QImage after = render(w);
    QCOMPARE(after, before);
    verifyNoSignal(after, w.font());
}

void VideoWidgetTest::letterbox_data()
{
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QRect>("picture");
    QTest::newRow("16:9 in 1000x600, bands above and below")
        << QSize(1280, 720) << QSize(1000, 600) << QRect(0, 19, 1000, 562);
    QTest::newRow("4:3 in 1280x720, bands left and right")
        << QSize(640, 480) << QSize(1280, 720) << QRect(160, 0, 960, 720);
    QTest::newRow("odd free width: extra pixel on the right")
        << QSize(640, 480) << QSize(1281, 720) << QRect(160, 0, 960, 720);
    QTest::newRow("odd free height: extra pixel at the bottom")
        << QSize(1280, 720) << QSize(1000, 601) << QRect(0, 19, 1000, 562);
    QTest::newRow("smaller frame enlarged to fill") << QSize(320, 180) << QSize(1280, 720) << QRect(0, 0, 1280, 720);
    QTest::newRow("larger frame of the same shape") << QSize(1920, 1080) << QSize(640, 360) << QRect(0, 0, 640, 360);
    QTest::newRow("portrait frame") << QSize(360, 640) << QSize(640, 360) << QRect(219, 0, 202, 360);
    QTest::newRow("tiny frame") << QSize(2, 2) << QSize(700, 400) << QRect(150, 0, 400, 400);
}

void VideoWidgetTest::letterbox()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, widget);
    QFETCH(QRect, picture);

    VideoWidget w;
    w.resize(widget);
    w.setFrame(quadrants(frame));
    const QImage img = render(w);
    QCOMPARE(img.size(), widget);

    QCOMPARE(litArea(img), picture);
    QCOMPARE(nonBlackOutside(img, picture), 0);
    // The whole picture, upright: each quadrant centre shows its colour.
    const QPoint q(picture.width() / 4, picture.height() / 4);
    const QPoint tl = picture.topLeft();
    QVERIFY(near(img.pixelColor(tl + q), kTopLeft));
    QVERIFY(near(img.pixelColor(tl + QPoint(3 * q.x(), q.y())), kTopRight));
    QVERIFY(near(img.pixelColor(tl + QPoint(q.x(), 3 * q.y())), kBottomLeft));
    QVERIFY(near(img.pixelColor(tl + 3 * q), kBottomRight));
    // The picture reaches its edges: no dark seam inside the target rectangle.
    QVERIFY(near(img.pixelColor(picture.topLeft()), kTopLeft, 30));
    QVERIFY(near(img.pixelColor(picture.bottomRight()), kBottomRight, 30));
}

void VideoWidgetTest::everyPixelPaintedWithoutBackground_data()
{
    letterbox_data();
}

// Rendered without any background fill onto a device full of another colour:
// whatever paintEvent leaves out shows in that colour. Bands must be black
// and the picture must reach its edges.
void VideoWidgetTest::everyPixelPaintedWithoutBackground()
{
    QFETCH(QSize, frame);
    QFETCH(QSize, widget);
    QFETCH(QRect, picture);

    const QColor stale(255, 0, 255);
    for (bool withFrame : {false, true}) {
        VideoWidget w;
        w.resize(widget);
        if (withFrame)
            w.setFrame(quadrants(frame));
        QImage target(widget, QImage::Format_RGB32);
        target.fill(stale);
        w.render(&target, QPoint(), QRegion(), QWidget::RenderFlags());
        int left = 0;
        for (int y = 0; y < target.height(); ++y)
            for (int x = 0; x < target.width(); ++x)
                left += target.pixelColor(x, y) == stale;
        QCOMPARE(left, 0);
        if (withFrame)
            QCOMPARE(nonBlackOutside(target, picture), 0);
    }
}

void VideoWidgetTest::nullFrameKeepsLastPicture()
{
    VideoWidget w;
    w.resize(1000, 600);
    w.setFrame(quadrants({1280, 720}));
    const QImage shown = render(w);
    w.setFrame(QImage());
    QCOMPARE(render(w), shown);
    // and a resize afterwards still paints that picture, not "Kein Signal"
    w.resize(1280, 720);
    QCOMPARE(litArea(render(w)), QRect(0, 0, 1280, 720));
}

void VideoWidgetTest::anyImageFormatIsPainted_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("RGB888") << int(QImage::Format_RGB888);
    QTest::newRow("RGB32") << int(QImage::Format_RGB32);
    QTest::newRow("ARGB32") << int(QImage::Format_ARGB32);
    QTest::newRow("Grayscale8") << int(QImage::Format_Grayscale8);
}

void VideoWidgetTest::anyImageFormatIsPainted()
{
    QFETCH(int, format);
    VideoWidget w;
    w.resize(640, 360);
    QImage img = quadrants({64, 36}).convertToFormat(QImage::Format(format));
    w.setFrame(img);
    const QImage out = render(w);
    QCOMPARE(litArea(out), QRect(0, 0, 640, 360));
    const QColor expected = img.pixelColor(16, 9);
    QVERIFY(near(out.pixelColor(160, 90), expected));
}

void VideoWidgetTest::scalingIsSmooth()
{
    // Two pixels, red and blue, enlarged: filtering blends them in between,
    // nearest-neighbour scaling would leave a hard edge.
    QImage two(2, 1, QImage::Format_RGB888);
    two.setPixelColor(0, 0, Qt::red);
    two.setPixelColor(1, 0, Qt::blue);
    VideoWidget w;
    w.resize(640, 360);
    w.setFrame(two);
    const QImage out = render(w);
    QCOMPARE(litArea(out), QRect(0, 20, 640, 320));
    const QColor mid = out.pixelColor(320, 180);
    QVERIFY2(mid.red() > 60 && mid.blue() > 60, qPrintable(mid.name()));
    QVERIFY(near(out.pixelColor(5, 180), Qt::red, 30));
    QVERIFY(near(out.pixelColor(634, 180), Qt::blue, 30));
}

void VideoWidgetTest::pictureAtScreenSizeIsExact()
{
    // A 1920x1080 frame on a 1920x1080 full screen: every pixel as it came.
    QImage frame(1920, 1080, QImage::Format_RGB888);
    for (int y = 0; y < frame.height(); ++y) {
        uchar* line = frame.scanLine(y);
        for (int x = 0; x < 3 * frame.width(); ++x)
            line[x] = uchar((x * 37 + y * 101 + (x * y) % 7) & 0xff);
    }
    VideoWidget w;
    w.resize(frame.size());
    w.setFrame(frame);
    QCOMPARE(render(w), frame.convertToFormat(QImage::Format_RGB32));
}

void VideoWidgetTest::fineDetailIsAveragedWhenShrunk()
{
    // Pixel-fine black and white detail in a 1920x1080 frame shown in the
    // smallest window (3x smaller) must come out an even grey, not stripes
    // of every third pixel.
    QImage frame(1920, 1080, QImage::Format_RGB888);
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            frame.setPixelColor(x, y, (x + y) % 2 ? Qt::white : Qt::black);
    VideoWidget w;
    w.resize(640, 360);
    w.setFrame(frame);
    const QImage img = render(w);
    int darkest = 255, brightest = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            darkest = std::min(darkest, qGray(img.pixel(x, y)));
            brightest = std::max(brightest, qGray(img.pixel(x, y)));
        }
    QVERIFY2(brightest - darkest <= 8, qPrintable(QStringLiteral("grey %1..%2").arg(darkest).arg(brightest)));
}

void VideoWidgetTest::setFrameOnlySchedulesOnePaint()
{
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;

    VideoWidget w;
    w.resize(640, 360);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTest::qWait(20); // let the first paint pass before counting
    w.installEventFilter(&counter);

    // Several frames before the next paint: no paint inside setFrame, then
    // one paint showing the latest frame.
    w.setFrame(quadrants({640, 360}));
    w.setFrame(quadrants({64, 36}));
    QImage last(640, 360, QImage::Format_RGB888);
    last.fill(QColor(10, 120, 200));
    w.setFrame(last);
    QCOMPARE(counter.paints, 0);
    QTRY_COMPARE(counter.paints, 1);
    QTest::qWait(50);
    QCOMPARE(counter.paints, 1);
    QVERIFY(near(render(w).pixelColor(5, 5), QColor(10, 120, 200)));
}

QTEST_MAIN(VideoWidgetTest)
#include "tst_videowidget.moc"
