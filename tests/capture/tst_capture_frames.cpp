// Frame conversion of the capture thread: golden values of the fixed-point
// YUYV and NV12 conversion through a whole run on the fake driver, Motion-
// JPEG fixtures made here with the toolkit's JPEG writer, frames that cannot
// be converted, and reads that must stay inside the frame.

#include "CaptureHarness.h"
#include "GuardedBuffer.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QtTest>

using namespace capture_test;

namespace {

using Rows = QList<QStringList>;

QString px(int r, int g, int b)
{
    return QStringLiteral("(%1, %2, %3)").arg(r).arg(g).arg(b);
}

Rows rowsOf(const QImage& img)
{
    Rows rows;
    for (int y = 0; y < img.height(); ++y) {
        QStringList row;
        for (int x = 0; x < img.width(); ++x)
            row << rgbText(img, x, y);
        rows << row;
    }
    return rows;
}

// 6 x 2 YUYV: each group Y0 U Y1 V gives two pixels that share U and V.
const QByteArray kYuyv = bytes({
    255, 128, 0, 128, 128, 128, 16, 128, 255, 255, 255, 255, //
    100, 128, 100, 127, 81, 90, 81, 240, 0, 0, 0, 0, //
});
const Rows kYuyvRgb = {
    {px(255, 255, 255), px(0, 0, 0), px(128, 128, 128), px(16, 16, 16), px(255, 120, 255), px(255, 120, 255)},
    {px(98, 100, 100), px(98, 100, 100), px(238, 14, 13), px(238, 14, 13), px(0, 135, 0), px(0, 135, 0)},
};

// 4 x 4 NV12: luma rows, then one chroma row (U, V pairs) per two rows.
const QByteArray kNv12 = bytes({
    255, 0, 81, 81, //
    128, 16, 81, 81, //
    255, 255, 0, 0, //
    255, 255, 0, 0, //
    128, 128, 90, 240, //
    255, 255, 0, 0, //
});
const Rows kNv12Rgb = {
    {px(255, 255, 255), px(0, 0, 0), px(238, 14, 13), px(238, 14, 13)},
    {px(128, 128, 128), px(16, 16, 16), px(238, 14, 13), px(238, 14, 13)},
    {px(255, 120, 255), px(255, 120, 255), px(0, 135, 0), px(0, 135, 0)},
    {px(255, 120, 255), px(255, 120, 255), px(0, 135, 0), px(0, 135, 0)},
};

// 5 x 2 YUYV, every Y, U and V distinct: the last pixel of a row has a Y
// and a U of its own and takes the V of the group before it. Values worked
// out by hand from the formula.
const QByteArray kYuyvOdd = bytes({
    50, 100, 60, 200, 70, 110, 80, 210, 90, 120, //
    20, 140, 30, 60, 40, 150, 45, 70, 160, 90, //
});
const Rows kYuyvOddRgb = {
    {px(150, 8, 0), px(160, 18, 10), px(184, 17, 38), px(194, 27, 48), px(204, 34, 75)},
    {px(0, 64, 41), px(0, 74, 51), px(0, 73, 78), px(0, 78, 83), px(78, 214, 92)},
};

// Rows spread bytesPerLine apart, the gap filled with bytes that would show
// (NV12: the chroma plane at bytesPerLine * height, as V4L2 has it).
QByteArray padRows(const QByteArray& tight, int rowBytes, int bytesPerLine)
{
    QByteArray out;
    for (int at = 0; at < tight.size(); at += rowBytes) {
        out += tight.mid(at, rowBytes);
        for (int i = rowBytes; i < bytesPerLine; ++i)
            out += char(i % 2 ? 0 : 255);
    }
    return out;
}

// 4 x 3 NV12: the last, odd row has a chroma row of its own.
const QByteArray kNv12OddRows = bytes({
    255, 0, 81, 81, //
    128, 16, 81, 81, //
    255, 255, 0, 0, //
    128, 128, 90, 240, //
    255, 255, 0, 0, //
});

QByteArray jpeg(const QImage& img)
{
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    QImageWriter writer(&buf, "JPEG");
    writer.setQuality(95);
    if (!writer.write(img))
        qFatal("JPEG writer: %s", qPrintable(writer.errorString()));
    return out;
}

const QColor kQuadrant[4] = {QColor(230, 30, 30), QColor(30, 200, 40), QColor(40, 50, 220), QColor(245, 245, 245)};

QImage quadrants(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.fillRect(0, 0, w / 2, h / 2, kQuadrant[0]);
    p.fillRect(w / 2, 0, w - w / 2, h / 2, kQuadrant[1]);
    p.fillRect(0, h / 2, w / 2, h - h / 2, kQuadrant[2]);
    p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, kQuadrant[3]);
    return img;
}

QImage greyHalves(int w, int h, int left, int right)
{
    QImage img(w, h, QImage::Format_Grayscale8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.scanLine(y)[x] = uchar(x < w / 2 ? left : right);
    return img;
}

bool near(const QImage& img, int x, int y, QColor want, int tolerance)
{
    const uchar* p = img.constScanLine(y) + 3 * x;
    return std::abs(p[0] - want.red()) <= tolerance && std::abs(p[1] - want.green()) <= tolerance
        && std::abs(p[2] - want.blue()) <= tolerance;
}

} // namespace

class CaptureThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void goldenConversion_data();
    void goldenConversion();
    void mjpegColour();
    void mjpegGrey();
    void jpegCodeIsMotionJpeg();
    void undecodableFramesAreDropped_data();
    void undecodableFramesAreDropped();
    void unknownFormatEmitsNothing();
    void readsStayInsideTheFrame_data();
    void readsStayInsideTheFrame();

private:
    static void setFormat(CaptureThread& t, uint32_t code, int w, int h, uint32_t bytesPerLine = 0)
    {
        t.pixelFormat = code;
        t.width = w;
        t.height = h;
        t.bytesPerLine = bytesPerLine;
    }
    static void process(CaptureThread& t, const void* data, unsigned long size) { t.processFrame(data, size); }
};

void CaptureThreadTest::initTestCase()
{
    LogCapture::instance().install();
    QVERIFY2(QImageReader::supportedImageFormats().contains("jpeg"), "the JPEG image-format plug-in is missing");
    QVERIFY(QImageWriter::supportedImageFormats().contains("jpeg"));
}

void CaptureThreadTest::goldenConversion_data()
{
    QTest::addColumn<uint>("requested"); // the one format the driver accepts
    QTest::addColumn<uint>("answered");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<Rows>("expected");
    QTest::addColumn<uint>("bytesPerLine"); // as the driver answers; 0: tight
    QTest::addColumn<uint>("sizeImage"); // as the driver answers; 0: what the rows make

    const uint yuyv = V4L2_PIX_FMT_YUYV, nv12 = V4L2_PIX_FMT_NV12;
    QTest::newRow("YUYV") << yuyv << yuyv << 6 << 2 << kYuyv << kYuyvRgb << 0u << 0u;
    QTest::newRow("MJPEG answered with YUYV: converted as YUYV")
        << uint(V4L2_PIX_FMT_MJPEG) << yuyv << 6 << 2 << kYuyv << kYuyvRgb << 0u << 0u;
    QTest::newRow("NV12") << nv12 << nv12 << 4 << 4 << kNv12 << kNv12Rgb << 0u << 0u;
    QTest::newRow("NV12, odd height") << nv12 << nv12 << 4 << 3 << kNv12OddRows << kNv12Rgb.mid(0, 3) << 0u << 0u;
    QTest::newRow("YUYV, odd width: the V of the group before")
        << yuyv << yuyv << 5 << 2 << kYuyvOdd << kYuyvOddRgb << 0u << 0u;
    QTest::newRow("YUYV, padded rows") << yuyv << yuyv << 6 << 2 << padRows(kYuyv, 12, 16) << kYuyvRgb << 16u << 0u;
    QTest::newRow("YUYV, odd width, padded rows")
        << yuyv << yuyv << 5 << 2 << padRows(kYuyvOdd, 10, 64) << kYuyvOddRgb << 64u << 0u;
    QTest::newRow("YUYV, padded rows, last row without its padding")
        << yuyv << yuyv << 6 << 2 << padRows(kYuyv, 12, 16).chopped(4) << kYuyvRgb << 16u << 0u;
    QTest::newRow("NV12, padded rows: chroma at bytesperline * height")
        << nv12 << nv12 << 4 << 4 << padRows(kNv12, 4, 8) << kNv12Rgb << 8u << 0u;
    QTest::newRow("NV12, odd height, padded rows")
        << nv12 << nv12 << 4 << 3 << padRows(kNv12OddRows, 4, 32) << kNv12Rgb.mid(0, 3) << 32u << 0u;
    // A row distance whose frame would not fit the image size stated with
    // it is not believed: the rows are tight.
    QTest::newRow("YUYV, bytesperline beyond sizeimage: tight rows")
        << yuyv << yuyv << 6 << 2 << kYuyv << kYuyvRgb << 16u << 24u;
    QTest::newRow("NV12, bytesperline below the row: tight rows")
        << nv12 << nv12 << 4 << 4 << kNv12 << kNv12Rgb << 2u << 24u;
}

// The exact BT.601 fixed-point values, edge cases included (rounding down,
// no range expansion, clamping, shared chroma), in an RGB888 image of the
// negotiated size.
void CaptureThreadTest::goldenConversion()
{
    QFETCH(uint, requested);
    QFETCH(uint, answered);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QByteArray, frame);
    QFETCH(Rows, expected);
    QFETCH(uint, bytesPerLine);
    QFETCH(uint, sizeImage);

    FakeV4L2::Device d;
    d.formats = {{requested, answered}};
    d.answerWidth = width;
    d.answerHeight = height;
    d.bytesPerLine = bytesPerLine;
    d.sizeImage = sizeImage;
    CaptureRun r(d);
    QVERIFY(r.start());
    QVERIFY(r.frame(frame));
    r.stop();

    const Event e = r.rec.of(Event::Frame)[0];
    QCOMPARE(e.emittedFormat, QImage::Format_RGB888);
    QCOMPARE(e.image.size(), QSize(width, height));
    QCOMPARE(rowsOf(e.image), expected);
}

// A colour JPEG, which the toolkit's reader gives as 32-bit RGB, leaves as
// RGB888 with its colours and the size the JPEG states, not the negotiated
// one.
void CaptureThreadTest::mjpegColour()
{
    CaptureRun r(FakeV4L2::Device {});
    QVERIFY(r.start());
    const QByteArray data = jpeg(quadrants(64, 48));
    QCOMPARE(QImage::fromData(data, "JPEG").format(), QImage::Format_RGB32); // the reference needs converting
    QVERIFY(r.frame(data));
    r.stop();

    const Event e = r.rec.of(Event::Frame)[0];
    QCOMPARE(e.emittedFormat, QImage::Format_RGB888);
    QCOMPARE(e.image.size(), QSize(64, 48));
    // Exactly the toolkit's own conversion of the decoded picture.
    QCOMPARE(e.image, QImage::fromData(data, "JPEG").convertToFormat(QImage::Format_RGB888));
    const QPoint centres[4] = {{16, 12}, {48, 12}, {16, 36}, {48, 36}};
    for (int i = 0; i < 4; ++i)
        QVERIFY2(near(e.image, centres[i].x(), centres[i].y(), kQuadrant[i], 12),
            qPrintable(rgbText(e.image, centres[i].x(), centres[i].y())));
}

// A grey JPEG decodes to 8-bit grey and leaves as RGB888 with R = G = B.
void CaptureThreadTest::mjpegGrey()
{
    CaptureRun r(FakeV4L2::Device {});
    QVERIFY(r.start());
    const QByteArray data = jpeg(greyHalves(32, 16, 60, 190));
    QCOMPARE(QImage::fromData(data, "JPEG").format(), QImage::Format_Grayscale8);
    QVERIFY(r.frame(data));
    r.stop();

    const Event e = r.rec.of(Event::Frame)[0];
    QCOMPARE(e.emittedFormat, QImage::Format_RGB888);
    QCOMPARE(e.image.size(), QSize(32, 16));
    QCOMPARE(e.image, QImage::fromData(data, "JPEG").convertToFormat(QImage::Format_RGB888));
    QVERIFY2(near(e.image, 6, 8, QColor(60, 60, 60), 4), qPrintable(rgbText(e.image, 6, 8)));
    QVERIFY2(near(e.image, 26, 8, QColor(190, 190, 190), 4), qPrintable(rgbText(e.image, 26, 8)));
}

// A driver that answers the Motion-JPEG request with the code JPEG sends the
// same frames: they are decoded, and the format reported is the driver's.
void CaptureThreadTest::jpegCodeIsMotionJpeg()
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG}};
    CaptureRun r(d);
    QVERIFY(r.start());
    const QByteArray data = jpeg(quadrants(64, 48));
    QVERIFY(r.frame(data, 1, 2s));
    r.stop();

    QCOMPARE(r.rec.of(Event::Info)[0].text, QStringLiteral("JPEG"));
    QCOMPARE(LogCapture::instance().starting("Format:"), QStringList {"Format: 1920 x 1080 JPEG"});
    const Event e = r.rec.of(Event::Frame)[0];
    QCOMPARE(e.emittedFormat, QImage::Format_RGB888);
    QCOMPARE(e.image, QImage::fromData(data, "JPEG").convertToFormat(QImage::Format_RGB888));
    QVERIFY(r.rec.errors().isEmpty());
}

void CaptureThreadTest::undecodableFramesAreDropped_data()
{
    QTest::addColumn<uint>("format");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QList<QByteArray>>("bad");
    QTest::addColumn<QByteArray>("good");

    const QByteArray good = jpeg(quadrants(32, 16));
    QByteArray garbage(300, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char(i * 37 + 11);
    // Negotiated at the good frame's size, which it then needs no report of.
    QTest::newRow("MJPEG: garbage, header only, empty")
        << uint(V4L2_PIX_FMT_MJPEG) << 32 << 16 << QList<QByteArray> {garbage, good.left(20), QByteArray()} << good;
    QTest::newRow("YUYV: one byte short, empty")
        << uint(V4L2_PIX_FMT_YUYV) << 6 << 2 << QList<QByteArray> {kYuyv.chopped(1), QByteArray()} << kYuyv;
    QTest::newRow("NV12: chroma short, luma only")
        << uint(V4L2_PIX_FMT_NV12) << 4 << 4 << QList<QByteArray> {kNv12.chopped(1), kNv12.left(16)} << kNv12;
    QTest::newRow("NV12, odd height: last chroma row missing")
        << uint(V4L2_PIX_FMT_NV12) << 4 << 3 << QList<QByteArray> {kNv12OddRows.left(16)} << kNv12OddRows;
}

// Frames that cannot be converted give no frame and no message, and the
// next good frame is handled as usual.
void CaptureThreadTest::undecodableFramesAreDropped()
{
    QFETCH(uint, format);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QList<QByteArray>, bad);
    QFETCH(QByteArray, good);

    FakeV4L2::Device d;
    d.formats = {{format, format}};
    d.answerWidth = width;
    d.answerHeight = height;
    CaptureRun r(d);
    QVERIFY(r.start());
    // One at a time, so that each reaches the conversion rather than being
    // passed over for a newer one.
    int taken = 0;
    for (const QByteArray& b : bad) {
        r.fake.pushFrame(b);
        ++taken;
        QVERIFY(r.fake.waitFor([&] { return countOk(r.fake, "VIDIOC_DQBUF") == taken; }, 5s));
    }
    QVERIFY(r.frame(good));
    QVERIFY(r.fake.waitFor([&] { return countOk(r.fake, "VIDIOC_DQBUF") == bad.size() + 1; }, 5s));
    r.stop();

    QCOMPARE(r.rec.count(Event::Frame), 1);
    QVERIFY(r.rec.errors().isEmpty());
    // The one frame is the good one: the bad ones were neither converted nor
    // left a mark on it.
    const QStringList names = r.fake.callNames();
    QCOMPARE(names.count("signal:frameReady"), 1);
    const int last = names.lastIndexOf("VIDIOC_QBUF");
    QCOMPARE(names.mid(last, 3), (QStringList {"VIDIOC_QBUF", "VIDIOC_DQBUF", "signal:frameReady"}));
}

// A code the driver put in place of the requested one, which cannot be
// converted: nothing is streamed that could only give a black window, and the
// one message says what the driver has.
void CaptureThreadTest::unknownFormatEmitsNothing()
{
    CaptureRun r(yuyvDevice(4, 2, v4l2_fourcc('Y', '1', '6', ' ')));
    for (int i = 0; i < 3; ++i)
        r.fake.pushFrame(greyYuyv(4, 2, 40));
    r.thread.start();
    QVERIFY(r.thread.wait(5000));
    QCOMPARE(r.rec.errors(),
        QStringList {QStringLiteral("Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12); das Gerät liefert Y16")});
    QCOMPARE(r.rec.count(Event::Info), 0);
    QCOMPARE(r.rec.count(Event::Frame), 0);
    QCOMPARE(r.fake.count("VIDIOC_STREAMON"), 0);
    QCOMPARE(r.fake.count("VIDIOC_DQBUF"), 0);
    checkReleased(r.fake, true);
}

void CaptureThreadTest::readsStayInsideTheFrame_data()
{
    QTest::addColumn<uint>("format");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("converted");
    QTest::addColumn<uint>("bytesPerLine");

    const uint yuyv = V4L2_PIX_FMT_YUYV, nv12 = V4L2_PIX_FMT_NV12;
    QTest::newRow("YUYV odd width, exact size") << yuyv << 5 << 3 << 2 * 5 * 3 << true << 0u;
    QTest::newRow("YUYV width 1") << yuyv << 1 << 4 << 2 * 1 * 4 << true << 0u;
    QTest::newRow("YUYV one byte short") << yuyv << 6 << 2 << 23 << false << 0u;
    QTest::newRow("YUYV half a frame") << yuyv << 640 << 480 << 640 * 480 << false << 0u;
    QTest::newRow("NV12 odd width, exact size") << nv12 << 5 << 3 << 5 * 3 + 5 * 2 << true << 0u;
    QTest::newRow("NV12 odd width and height 1") << nv12 << 3 << 1 << 3 + 3 << true << 0u;
    QTest::newRow("NV12 width 1") << nv12 << 1 << 2 << 2 + 1 << true << 0u;
    QTest::newRow("NV12 one byte short") << nv12 << 4 << 4 << 23 << false << 0u;
    QTest::newRow("NV12 luma only") << nv12 << 640 << 480 << 640 * 480 << false << 0u;
    QTest::newRow("YUYV zero width") << yuyv << 0 << 480 << 64 << false << 0u;
    QTest::newRow("NV12 negative height") << nv12 << 640 << -2 << 64 << false << 0u;
    // Padded rows: the frame must reach the end of the last row's own bytes,
    // measured with the driver's row distance.
    QTest::newRow("YUYV padded, up to the last row's bytes") << yuyv << 6 << 2 << 16 + 12 << true << 16u;
    QTest::newRow("YUYV padded, one byte short") << yuyv << 6 << 2 << 16 + 11 << false << 16u;
    QTest::newRow("YUYV padded, tight size") << yuyv << 6 << 3 << 2 * 6 * 3 << false << 16u;
    QTest::newRow("NV12 padded, up to the last chroma row's bytes") << nv12 << 4 << 4 << 8 * 5 + 4 << true << 8u;
    QTest::newRow("NV12 padded, one byte short") << nv12 << 4 << 4 << 8 * 5 + 3 << false << 8u;
    QTest::newRow("NV12 padded, odd width and height") << nv12 << 5 << 3 << 64 * 4 + 5 << true << 64u;
    QTest::newRow("NV12 padded, tight size") << nv12 << 4 << 4 << 24 << false << 8u;
}

// Frames ending right before an inaccessible page: an odd width converts
// without reading beyond the frame; a frame shorter than its layout is
// dropped. What is emitted has the negotiated size.
void CaptureThreadTest::readsStayInsideTheFrame()
{
    QFETCH(uint, format);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, size);
    QFETCH(bool, converted);
    QFETCH(uint, bytesPerLine);

    QByteArray content(size, '\0');
    for (int i = 0; i < size; ++i)
        content[i] = char(128);
    const korvane::test::GuardedBuffer frame(content);

    CaptureRun r(std::nullopt);
    setFormat(r.thread, format, width, height, bytesPerLine);
    process(r.thread, frame.data(), static_cast<unsigned long>(size));

    QCOMPARE(r.rec.count(Event::Frame), converted ? 1 : 0);
    if (converted) {
        const Event e = r.rec.of(Event::Frame)[0];
        QCOMPARE(e.image.size(), QSize(width, height));
        QCOMPARE(e.emittedFormat, QImage::Format_RGB888);
        // All bytes 128: every pixel, the last of each row included, is grey.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                QCOMPARE(rgbText(e.image, x, y), px(128, 128, 128));
    }
}

QTEST_GUILESS_MAIN(CaptureThreadTest)
#include "tst_capture_frames.moc"
