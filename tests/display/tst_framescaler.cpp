#include "display/BilinearFilter.h"
#include "display/FrameScaler.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A picture like a camera's: soft gradients, shapes with hard edges, text
// and a little noise, so that both smooth areas and detail are compared.
QImage natural(QSize size, QImage::Format format = QImage::Format_RGB888)
{
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient sky(0, 0, size.width(), size.height());
    sky.setColorAt(0, QColor(30, 90, 200));
    sky.setColorAt(0.5, QColor(240, 200, 120));
    sky.setColorAt(1, QColor(20, 120, 40));
    p.fillRect(img.rect(), sky);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(200, 40, 40));
    p.drawEllipse(QRectF(size.width() * 0.1, size.height() * 0.2, size.width() * 0.3, size.height() * 0.4));
    p.setBrush(QColor(250, 250, 250));
    p.drawRect(QRectF(size.width() * 0.55, size.height() * 0.55, size.width() * 0.3, size.height() * 0.2));
    QFont font;
    font.setPixelSize(std::max(8, size.height() / 12));
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(img.rect(), Qt::AlignCenter, QStringLiteral("Kein Signal 1234"));
    p.end();
    QRandomGenerator rng(7);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int n = int(rng.bounded(9)) - 4;
            auto c = [n](int v) { return std::clamp(v + n, 0, 255); };
            line[x] = qRgb(c(qRed(line[x])), c(qGreen(line[x])), c(qBlue(line[x])));
        }
    }
    return img.convertToFormat(format);
}

QImage noise(QSize size)
{
    QImage img(size, QImage::Format_RGB888);
    QRandomGenerator rng(11);
    for (int y = 0; y < img.height(); ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < 3 * img.width(); ++x)
            line[x] = uchar(rng.bounded(256));
    }
    return img;
}

// Black and white alternating in every pixel: the finest detail there is.
QImage checkerboard(QSize size)
{
    QImage img(size, QImage::Format_RGB888);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixelColor(x, y, (x + y) % 2 ? Qt::white : Qt::black);
    return img;
}

struct Difference {
    double mean = 0;
    int worst = 0;
};

Difference difference(const QImage& a, const QImage& b)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    Difference d;
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            for (int shift : {0, 8, 16}) {
                const int e = std::abs(int((p[col] >> shift) & 0xff) - int((q[col] >> shift) & 0xff));
                sum += e;
                d.worst = std::max(d.worst, e);
            }
        }
    }
    d.mean = sum / (3.0 * x.width() * x.height());
    return d;
}

// How far the grey levels stray from their mean: 0 for a flat grey.
double spread(const QImage& img)
{
    const QImage g = img.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0, squares = 0;
    const double n = double(g.width()) * g.height();
    for (int y = 0; y < g.height(); ++y)
        for (int x = 0; x < g.width(); ++x) {
            const double v = g.constScanLine(y)[x];
            sum += v;
            squares += v * v;
        }
    return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

// How the widget drew before: a smooth rectangle-to-rectangle drawPixmap.
QImage painterScaled(const QImage& source, QSize target)
{
    QImage out(target, QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(QRectF(QPointF(), QSizeF(target)), QPixmap::fromImage(source), QRectF(source.rect()));
    return out;
}

QImage scaled(const QImage& source, QSize target)
{
    FrameScaler scaler;
    QImage picture;
    scaler.scale(source, target, picture);
    return picture;
}

} // namespace

Q_DECLARE_METATYPE(BilinearFilter::Kernel)

class FrameScalerTest : public QObject
{
    Q_OBJECT

private slots:
    void exactAtOwnSize_data();
    void exactAtOwnSize();
    void closeToQtSmoothScaling_data();
    void closeToQtSmoothScaling();
    void everyRowAndColumnInPlace_data();
    void everyRowAndColumnInPlace();
    void flatColourStaysExact_data();
    void flatColourStaysExact();
    void fineDetailAveraged_data();
    void fineDetailAveraged();
    void enlargingBlends();
    void halvingIsTheBoxAverage();
    void alphaComposedOverBlack();
    void sharedPictureIsNeverOverwritten();
    void nullInputs();
    void filterKernels_data();
    void filterKernels();
};

void FrameScalerTest::exactAtOwnSize_data()
{
    QTest::addColumn<QImage>("frame");
    QTest::newRow("RGB888 1920x1080 noise") << noise({1920, 1080});
    QTest::newRow("RGB888 odd width, padded rows") << noise({37, 21});
    QTest::newRow("RGB32") << natural({640, 360}, QImage::Format_RGB32);
    QTest::newRow("Grayscale8") << natural({101, 57}, QImage::Format_Grayscale8);
}

void FrameScalerTest::exactAtOwnSize()
{
    QFETCH(QImage, frame);
    const QImage picture = scaled(frame, frame.size());
    QCOMPARE(picture.format(), QImage::Format_RGB32);
    QCOMPARE(picture, frame.convertToFormat(QImage::Format_RGB32));
}

void FrameScalerTest::closeToQtSmoothScaling_data()
{
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QSize>("to");
    QTest::newRow("window 1.6x smaller") << QSize(1920, 1080) << QSize(1200, 675);
    QTest::newRow("1.5x smaller") << QSize(1920, 1080) << QSize(1280, 720);
    QTest::newRow("exactly 2x smaller") << QSize(1920, 1080) << QSize(960, 540);
    QTest::newRow("3x smaller") << QSize(1920, 1080) << QSize(640, 360);
    QTest::newRow("odd 2.3x smaller") << QSize(1921, 1079) << QSize(835, 469);
    QTest::newRow("1.33x larger") << QSize(1920, 1080) << QSize(2560, 1440);
    QTest::newRow("2x larger") << QSize(1280, 720) << QSize(2560, 1440);
    QTest::newRow("4:3 1.56x larger") << QSize(640, 480) << QSize(1000, 750);
    QTest::newRow("one pixel wider") << QSize(640, 360) << QSize(641, 360);
}

// QImage::scaled with smooth filtering is the toolkit's own reference of a
// smooth picture; this scaler must stay close to it everywhere.
void FrameScalerTest::closeToQtSmoothScaling()
{
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    const QImage frame = natural(from);
    const QImage picture = scaled(frame, to);
    QCOMPARE(picture.size(), to);
    const QImage reference = frame.scaled(to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const Difference d = difference(picture, reference);
    QVERIFY2(d.mean <= 2.5, qPrintable(QStringLiteral("mean %1 worst %2").arg(d.mean).arg(d.worst)));
}

void FrameScalerTest::everyRowAndColumnInPlace_data()
{
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QSize>("to");
    QTest::newRow("2x larger, in bands") << QSize(1920, 1080) << QSize(3840, 2160);
    QTest::newRow("1.33x larger, in bands") << QSize(1920, 1080) << QSize(2560, 1440);
    QTest::newRow("1.5x smaller") << QSize(1920, 1080) << QSize(1280, 720);
    QTest::newRow("1.6x smaller, odd") << QSize(1920, 1080) << QSize(1207, 679);
    QTest::newRow("1.1x larger, odd") << QSize(1001, 563) << QSize(1103, 620);
}

// Red varies only from row to row, green only from column to column, both
// at random. Bilinear filtering then gives each target row (column) the
// blend of the two source rows (columns) around its sample point, centres
// aligned: computed here from that definition. A row or column taken from
// the wrong place, left out, or a band made twice shows at once.
void FrameScalerTest::everyRowAndColumnInPlace()
{
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    QRandomGenerator rng(5);
    std::vector<int> rowValue(size_t(from.height())), columnValue(size_t(from.width()));
    for (int& v : rowValue)
        v = int(rng.bounded(256));
    for (int& v : columnValue)
        v = int(rng.bounded(256));
    QImage frame(from, QImage::Format_RGB888);
    for (int y = 0; y < from.height(); ++y) {
        uchar* line = frame.scanLine(y);
        for (int x = 0; x < from.width(); ++x) {
            line[3 * x] = uchar(rowValue[size_t(y)]);
            line[3 * x + 1] = uchar(columnValue[size_t(x)]);
            line[3 * x + 2] = 0;
        }
    }
    auto expected = [](const std::vector<int>& values, int d, int toSize) {
        const int n = int(values.size());
        const double at = std::clamp((d + 0.5) * n / toSize - 0.5, 0.0, double(n - 1));
        const int i = std::min(int(at), n - 1);
        const int j = std::min(i + 1, n - 1);
        return values[size_t(i)] + (at - i) * (values[size_t(j)] - values[size_t(i)]);
    };
    const QImage picture = scaled(frame, to);
    QCOMPARE(picture.size(), to);
    for (int y = 0; y < to.height(); ++y) {
        const double want = expected(rowValue, y, to.height());
        for (int x : {0, to.width() / 3, to.width() - 1}) {
            const int got = qRed(picture.pixel(x, y));
            if (std::abs(got - want) > 1.5)
                QFAIL(qPrintable(QStringLiteral("row %1: red %2, expected %3").arg(y).arg(got).arg(want)));
        }
    }
    for (int x = 0; x < to.width(); ++x) {
        const double want = expected(columnValue, x, to.width());
        for (int y : {0, to.height() / 2, to.height() - 1}) {
            const int got = qGreen(picture.pixel(x, y));
            if (std::abs(got - want) > 1.5)
                QFAIL(qPrintable(QStringLiteral("column %1: green %2, expected %3").arg(x).arg(got).arg(want)));
        }
    }
}

void FrameScalerTest::flatColourStaysExact_data()
{
    closeToQtSmoothScaling_data();
}

// Filtering a flat area must not change its colour: white stays 255.
void FrameScalerTest::flatColourStaysExact()
{
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    for (QColor colour : {QColor(255, 255, 255), QColor(0, 0, 0), QColor(1, 128, 254)}) {
        QImage frame(from, QImage::Format_RGB888);
        frame.fill(colour);
        QImage expected(to, QImage::Format_RGB32);
        expected.fill(colour);
        QCOMPARE(scaled(frame, to), expected);
    }
}

void FrameScalerTest::fineDetailAveraged_data()
{
    QTest::addColumn<QSize>("from");
    QTest::addColumn<QSize>("to");
    QTest::newRow("exactly 2x") << QSize(1920, 1080) << QSize(960, 540);
    QTest::newRow("3x: window at its minimum") << QSize(1920, 1080) << QSize(640, 360);
    QTest::newRow("4.5x") << QSize(2880, 1620) << QSize(640, 360);
    QTest::newRow("1.5x") << QSize(1920, 1080) << QSize(1280, 720);
}

// Pixel-fine detail shrunk by 2x or more is flat grey once averaged; taking
// every n-th pixel, or blending only the two nearest, leaves stripes. Never
// coarser than the toolkit's smooth drawing that the widget used before.
void FrameScalerTest::fineDetailAveraged()
{
    QFETCH(QSize, from);
    QFETCH(QSize, to);
    const QImage frame = checkerboard(from);
    const double ours = spread(scaled(frame, to));
    const double before = spread(painterScaled(frame, to));
    QVERIFY2(ours <= before + 1.0, qPrintable(QStringLiteral("spread %1, before %2").arg(ours).arg(before)));
    if (from.width() >= 2 * to.width())
        QVERIFY2(ours <= 2.0, qPrintable(QStringLiteral("spread %1").arg(ours)));
}

void FrameScalerTest::enlargingBlends()
{
    // Red and blue side by side, and on top of each other: in between they
    // blend, at the ends each keeps its own colour.
    QImage across(2, 1, QImage::Format_RGB888);
    across.setPixelColor(0, 0, Qt::red);
    across.setPixelColor(1, 0, Qt::blue);
    const QImage wide = scaled(across, {640, 320});
    const QColor mid = wide.pixelColor(320, 160);
    QVERIFY2(std::abs(mid.red() - 128) <= 3 && std::abs(mid.blue() - 128) <= 3, qPrintable(mid.name()));
    QCOMPARE(wide.pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(wide.pixelColor(639, 319), QColor(Qt::blue));
    // Pixel centres line up: a quarter of the way in is still the first pixel.
    QCOMPARE(wide.pixelColor(159, 100), QColor(Qt::red));
    // The blend grows steadily from one end to the other.
    for (int x = 161; x < 480; ++x)
        QVERIFY(wide.pixelColor(x, 5).blue() >= wide.pixelColor(x - 1, 5).blue());

    const QImage tall = scaled(across.transformed(QTransform().rotate(90)), {320, 640});
    const QColor between = tall.pixelColor(160, 320);
    QVERIFY2(between.red() > 100 && between.blue() > 100, qPrintable(between.name()));
}

void FrameScalerTest::halvingIsTheBoxAverage()
{
    // Exactly half the size: each target pixel is the mean of its 2x2 source
    // block, within one level of rounding.
    const QImage frame = noise({64, 36});
    const QImage picture = scaled(frame, {32, 18});
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 32; ++x) {
            const QColor got = picture.pixelColor(x, y);
            int sums[3] = {};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const QColor c = frame.pixelColor(2 * x + dx, 2 * y + dy);
                    sums[0] += c.red();
                    sums[1] += c.green();
                    sums[2] += c.blue();
                }
            const int channel[3] = {got.red(), got.green(), got.blue()};
            for (int k = 0; k < 3; ++k)
                QVERIFY2(std::abs(channel[k] * 4 - sums[k]) <= 4, // one level of rounding
                    qPrintable(QStringLiteral("(%1,%2): %3 of %4").arg(x).arg(y).arg(channel[k]).arg(sums[k])));
        }
}

void FrameScalerTest::alphaComposedOverBlack()
{
    QImage frame(40, 20, QImage::Format_ARGB32);
    frame.fill(QColor(200, 100, 50, 128));
    for (QSize to : {QSize(40, 20), QSize(80, 40)}) {
        const QImage picture = scaled(frame, to);
        QCOMPARE(picture.format(), QImage::Format_RGB32);
        const QColor c = picture.pixelColor(to.width() / 2, to.height() / 2);
        QVERIFY2(std::abs(c.red() - 100) <= 2 && std::abs(c.green() - 50) <= 2 && std::abs(c.blue() - 25) <= 2,
            qPrintable(c.name()));
        QCOMPARE(c.alpha(), 255);
    }
}

void FrameScalerTest::sharedPictureIsNeverOverwritten()
{
    FrameScaler scaler;
    QImage picture;
    const QImage first = natural({320, 180});
    QImage second = first;
    second.fill(Qt::green);
    for (QSize to : {QSize(160, 90), QSize(480, 270), QSize(320, 180), QSize(100, 56)}) {
        scaler.scale(first, to, picture);
        const QImage kept = picture; // someone still shows the last picture
        const QImage expected = kept.copy();
        scaler.scale(second, to, picture);
        QCOMPARE(kept, expected);
        QCOMPARE(picture.pixelColor(to.width() / 2, to.height() / 2), QColor(Qt::green));
        // Unshared, the next frame of the same size reuses the buffer.
        const uchar* bits = picture.constBits();
        scaler.scale(first, to, picture);
        QCOMPARE(picture.constBits(), bits);
    }
}

void FrameScalerTest::nullInputs()
{
    FrameScaler scaler;
    QImage picture = natural({16, 9});
    scaler.scale(QImage(), {16, 9}, picture);
    QVERIFY(picture.isNull());
    picture = natural({16, 9});
    scaler.scale(natural({16, 9}), {0, 9}, picture);
    QVERIFY(picture.isNull());
}

void FrameScalerTest::filterKernels_data()
{
    QTest::addColumn<BilinearFilter::Kernel>("kernel");
    for (BilinearFilter::Kernel k : {BilinearFilter::Kernel::Scalar, BilinearFilter::Kernel::Ssse3,
             BilinearFilter::Kernel::Neon})
        QTest::newRow(BilinearFilter::kernelName(k)) << k;
}

// Each instruction set's horizontal step against the filter's definition,
// worked out here per channel, alpha included: (a · (128 − w) + b · w + 64)
// >> 7 of the two neighbours a, b and the weight w of each target pixel. Rows
// shrunk (less than 2×) and enlarged, target widths that leave tails of every
// length after the vector steps, random pixels at random weights; nothing
// beyond the row's width is written.
void FrameScalerTest::filterKernels()
{
    QFETCH(BilinearFilter::Kernel, kernel);
    if (!BilinearFilter::kernelSupported(kernel))
        QSKIP("this processor cannot run the kernel");
    QCOMPARE(BilinearFilter::kernelSupported(BilinearFilter::bestKernel()), true);
    QRandomGenerator rng(17);
    const std::pair<int, int> sizes[] = {{2, 1}, {2, 9}, {3, 5}, {17, 30}, {64, 33}, {100, 101}, {1920, 1200},
        {1920, 1207}, {1280, 2560}, {641, 640}, {37, 43}, {1000, 999}};
    for (auto [from, to] : sizes) {
        std::vector<BilinearFilter::Tap> taps;
        std::vector<uint64_t> weights;
        BilinearFilter::makeColumnTaps(from, to, taps, weights);
        std::vector<uint32_t> src(static_cast<size_t>(from));
        for (uint32_t& p : src)
            p = rng.generate();
        const uint32_t guard = 0xdeadbeef;
        std::vector<uint32_t> dst(size_t(to) + 4, guard);
        BilinearFilter::scaleRow(kernel, src.data(), dst.data(), taps.data(), weights.data(), to);
        for (int i = 0; i < to; ++i) {
            const BilinearFilter::Tap& t = taps[size_t(i)];
            uint32_t want = 0;
            for (int shift : {0, 8, 16, 24}) {
                const uint32_t a = (src[size_t(t.first)] >> shift) & 0xff;
                const uint32_t b = (src[size_t(t.second)] >> shift) & 0xff;
                want |= ((a * (128 - t.weight) + b * t.weight + 64) >> 7) << shift;
            }
            if (dst[size_t(i)] != want)
                QFAIL(qPrintable(QStringLiteral("%1 to %2, pixel %3 (taps %4, %5, weight %6): %7, want %8")
                                     .arg(from)
                                     .arg(to)
                                     .arg(i)
                                     .arg(t.first)
                                     .arg(t.second)
                                     .arg(t.weight)
                                     .arg(dst[size_t(i)], 8, 16, QLatin1Char('0'))
                                     .arg(want, 8, 16, QLatin1Char('0'))));
        }
        for (size_t i = size_t(to); i < dst.size(); ++i)
            QVERIFY2(dst[i] == guard, qPrintable(QStringLiteral("%1 to %2: pixel %3 written").arg(from).arg(to).arg(i)));
    }
}

QTEST_MAIN(FrameScalerTest)
#include "tst_framescaler.moc"
