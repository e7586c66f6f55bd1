// Uncompressed frames into pictures: the pool's buffers come back only once
// every copy of a picture is gone, on whatever thread, and outlive the
// pool; large frames converted in bands on several threads give exactly what
// the scalar reference formulas give for the whole frame, padded rows, odd
// sizes and every thread count included.

#include "capture/FrameBudget.h"
#include "pixels/FramePool.h"
#include "pixels/PixelConversion.h"
#include "pixels/RawFrameConverter.h"

#include <QRandomGenerator>
#include <QtTest>

#include <thread>
#include <vector>

namespace {

// Takes a picture from the pool and overwrites it with one grey value, so later checks can tell
// whose pixels they see whatever the memory held before. A null picture is returned unfilled for
// the caller to check.
QImage filled(FramePool& pool, QSize size, uchar value)
{
    QImage image = pool.take(size);
    if (!image.isNull())
        image.fill(QColor(value, value, value));
    return image;
}

// The fixed seed makes the bytes the same on every run, so a failing row can be reproduced.
// bounded(256) yields 0 to 255, the full byte range.
std::vector<uint8_t> noise(size_t bytes, quint32 seed)
{
    std::vector<uint8_t> out(bytes);
    QRandomGenerator rng(seed);
    for (uint8_t& b : out)
        b = uint8_t(rng.bounded(256));
    return out;
}

} // namespace

// Qt Test runs the private slots as separate tests, with one exception: a slot ending in _data
// supplies the rows for the test it is named after.
class RawFramesTest : public QObject
{
    Q_OBJECT

private slots:
    void bufferComesBackWhenLastCopyGoes();
    void copyOnAnotherThreadHoldsTheBuffer();
    void trackedFrameHoldsTheBuffer();
    void beyondTheLimitImagesAreFresh();
    void newSizeLeavesOldPicturesIntact();
    void picturesOutliveThePool();
    void bandsAsTheReference_data();
    void bandsAsTheReference();
    void convertedFramesReuseTheirMemory();
    void nv12BandWritesOnlyItsRows();
};

void RawFramesTest::bufferComesBackWhenLastCopyGoes()
{
    FramePool pool(3);
    QImage first = filled(pool, {64, 32}, 10);
    QVERIFY(!first.isNull());
    QCOMPARE(first.size(), QSize(64, 32));
    QCOMPARE(first.format(), QImage::Format_RGB888);
    // The address serves as the buffer's identity. constBits() never detaches, whereas bits() on a
    // shared image would copy the pixels and change the address.
    const uchar* bits = first.constBits();
    QImage copy = first;
    first = QImage();
    // A copy is still out: the next picture gets other memory.
    QImage second = filled(pool, {64, 32}, 20);
    QVERIFY(second.constBits() != bits);
    QCOMPARE(copy.pixelColor(5, 5), QColor(10, 10, 10));
    copy = QImage();
    QImage third = filled(pool, {64, 32}, 30);
    // Only two of the three buffers have been used by now, so this also requires a returned buffer
    // to be preferred over a new one.
    QCOMPARE(third.constBits(), bits);
    QCOMPARE(second.pixelColor(5, 5), QColor(20, 20, 20));
}

// The receiver reads a picture on its own thread and drops it there; the
// writes of the picture that uses its memory next come after those reads
// (the thread sanitizer checks the ordering).
void RawFramesTest::copyOnAnotherThreadHoldsTheBuffer()
{
    FramePool pool(2);
    for (int round = 0; round < 50; ++round) {
        QImage picture = filled(pool, {32, 16}, uchar(round));
        // No round equals -1, so a receiver that stored nothing would fail the comparison.
        std::atomic<int> seen {-1};
        // The capture takes its reference before the thread starts, so the buffer is held even if
        // the main thread drops its picture first. The lambda is mutable so that it can release
        // the copy itself.
        std::thread receiver([copy = picture, &seen]() mutable {
            seen.store(copy.pixelColor(31, 15).red());
            copy = QImage();
        });
        picture = QImage();
        // May run before, during or after the receiver's read. Rounds only go up to 49, so if this
        // fill reached a buffer still being read, the receiver could see 255 instead.
        QImage other = filled(pool, {32, 16}, 255);
        // Must come before the checks: a failing QCOMPARE returns from the function, and
        // destroying a joinable std::thread terminates the program.
        receiver.join();
        QCOMPARE(seen.load(), round);
        QVERIFY(!other.isNull());
    }
}

void RawFramesTest::trackedFrameHoldsTheBuffer()
{
    FramePool pool(3);
    FrameBudget budget(2);
    QImage picture = filled(pool, {16, 8}, 50);
    const uchar* bits = picture.constBits();
    // The picture is moved in, leaving the tracked image as the sole holder of the buffer. The
    // unchanged address shows that tracking wraps the pixels without copying them.
    QImage tracked = budget.track(std::move(picture));
    QCOMPARE(tracked.constBits(), bits);
    QCOMPARE(budget.framesAlive(), 1);
    QImage next = filled(pool, {16, 8}, 60);
    QVERIFY(next.constBits() != bits);
    QCOMPARE(tracked.pixelColor(0, 0), QColor(50, 50, 50));
    tracked = QImage();
    QCOMPARE(budget.framesAlive(), 0);
    // The other buffer is still held by next, so getting the first address again proves that
    // dropping the tracked image released the pool's buffer as well as the budget's count.
    QCOMPARE(filled(pool, {16, 8}, 70).constBits(), bits);
}

void RawFramesTest::beyondTheLimitImagesAreFresh()
{
    FramePool pool(2);
    std::vector<QImage> out;
    for (int i = 0; i < 5; ++i) {
        out.push_back(filled(pool, {40, 20}, uchar(i)));
        QCOMPARE(out.back().size(), QSize(40, 20));
    }
    // Checked only after all five are filled: if two shared memory, the earlier one would now show
    // the later value. Pixel (39, 19) is the last of the 40x20 picture.
    for (size_t i = 0; i < out.size(); ++i) {
        QCOMPARE(out[i].pixelColor(39, 19), QColor(int(i), int(i), int(i)));
        for (size_t j = 0; j < i; ++j)
            QVERIFY(out[i].constBits() != out[j].constBits());
    }
    // Kept purely as addresses to compare, since the pictures are about to be destroyed. With a
    // limit of 2, the first two pictures taken are the pooled ones.
    const uchar* pooled[2] = {out[0].constBits(), out[1].constBits()};
    out.clear();
    // Only the pool's own buffers come back.
    const QImage again = filled(pool, {40, 20}, 1);
    QVERIFY(again.constBits() == pooled[0] || again.constBits() == pooled[1]);
}

void RawFramesTest::newSizeLeavesOldPicturesIntact()
{
    FramePool pool(3);
    const QImage small = filled(pool, {20, 10}, 80);
    const QImage large = filled(pool, {200, 100}, 90);
    QCOMPARE(large.size(), QSize(200, 100));
    QCOMPARE(small.pixelColor(19, 9), QColor(80, 80, 80));
    // Goes back to the first size while pictures of both sizes are still held, so neither change
    // of size may free or reuse their memory.
    const QImage smallAgain = filled(pool, {20, 10}, 100);
    QCOMPARE(small.pixelColor(19, 9), QColor(80, 80, 80));
    QCOMPARE(large.pixelColor(199, 99), QColor(90, 90, 90));
    QCOMPARE(smallAgain.pixelColor(19, 9), QColor(100, 100, 100));
}

void RawFramesTest::picturesOutliveThePool()
{
    QImage kept;
    {
        FramePool pool(3);
        kept = filled(pool, {30, 30}, 120);
        // The result is discarded at once, so the pool is destroyed with one buffer returned and
        // another still in use.
        filled(pool, {30, 30}, 130);
    }
    QCOMPARE(kept.pixelColor(29, 29), QColor(120, 120, 120));
}

void RawFramesTest::bandsAsTheReference_data()
{
    QTest::addColumn<bool>("nv12");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("padding");
    QTest::addColumn<int>("threads");
    // The smallest size meant for bands is 2560x1640, or 4198400 pixels; 2048x2047 has 4192256,
    // just 6144 fewer.
    for (bool nv12 : {false, true}) {
        const char* name = nv12 ? "NV12" : "YUYV";
        QTest::addRow("%s, one thread", name) << nv12 << QSize(2560, 1640) << 0 << 1;
        QTest::addRow("%s, two threads", name) << nv12 << QSize(2560, 1640) << 0 << 2;
        QTest::addRow("%s, three threads, odd height", name) << nv12 << QSize(2560, 1641) << 0 << 3;
        QTest::addRow("%s, four threads, odd width, padded", name) << nv12 << QSize(2559, 1645) << 36 << 4;
        QTest::addRow("%s, just too small for bands", name) << nv12 << QSize(2048, 2047) << 0 << 4;
        QTest::addRow("%s, 3840x2160", name) << nv12 << QSize(3840, 2160) << 0 << 4;
    }
}

void RawFramesTest::bandsAsTheReference()
{
    QFETCH(bool, nv12);
    QFETCH(QSize, size);
    // Fails if the threshold is ever raised above these sizes, rather than letting the band cases
    // quietly stop covering bands. The product is widened before multiplying to avoid int
    // overflow.
    QVERIFY(qsizetype(size.width()) * size.height() >= RawFrameConverter::kBandPixels
        || QByteArray(QTest::currentDataTag()).contains("too small"));
    QFETCH(int, padding);
    QFETCH(int, threads);
    const int w = size.width(), h = size.height();
    const size_t rowBytes = size_t(nv12 ? w : 2 * w);
    // For the padded case, width 2559 gives 2559 + 36 = 2595 bytes a row in NV12 and 5118 + 36 =
    // 5154 in YUYV.
    const auto stride = uint32_t(rowBytes + size_t(padding));
    // Without padding the layout gets stride 0 while the reference gets the real row length, so
    // the two agree only if 0 means tightly packed rows.
    RawFrameLayout layout {w, h, padding ? stride : 0, 0};
    const size_t bytes = nv12 ? layout.nv12Bytes() : layout.yuyvBytes();
    QVERIFY(bytes > 0);
    const std::vector<uint8_t> frame = noise(bytes, quint32(w * 31 + h));

    QImage expected(size, QImage::Format_RGB888);
    if (nv12)
        PixelConversion::nv12ToRgb888Reference(
            frame.data(), stride, w, h, expected.bits(), size_t(expected.bytesPerLine()));
    else
        PixelConversion::yuyvToRgb888Reference(
            frame.data(), stride, w, h, expected.bits(), size_t(expected.bytesPerLine()));

    RawFrameConverter converter(threads);
    for (int round = 0; round < 2; ++round) { // the second into reused memory
        // Declared inside the loop, so the first round's picture is gone before the second
        // conversion asks for memory.
        const QImage got = nv12 ? converter.nv12(layout, frame.data()) : converter.yuyv(layout, frame.data());
        QCOMPARE(got.size(), size);
        QCOMPARE(got.format(), QImage::Format_RGB888);
        // Compares only the 3 * w pixel bytes. QImage aligns rows to four bytes, so width 2559 has
        // 7677 pixel bytes in a 7680-byte row, and the last three are not part of the picture.
        for (int y = 0; y < h; ++y)
            if (std::memcmp(got.constScanLine(y), expected.constScanLine(y), 3 * size_t(w)) != 0)
                QFAIL(qPrintable(QStringLiteral("round %1: row %2 differs").arg(round).arg(y)));
    }
}

// A stream of frames, each dropped by its receiver before the next arrives,
// keeps converting into the same memory.
void RawFramesTest::convertedFramesReuseTheirMemory()
{
    const RawFrameLayout layout {3840, 2160, 0, 0};
    const std::vector<uint8_t> frame = noise(layout.nv12Bytes(), 9);
    RawFrameConverter converter;
    QImage shown = converter.nv12(layout, frame.data());
    QImage queued = converter.nv12(layout, frame.data());
    QSet<const uchar*> used;
    for (int i = 0; i < 20; ++i) {
        // Drops the older picture before the next conversion, leaving one buffer in use. If the
        // freed one is taken straight away, two addresses alternate; the check below allows three.
        shown = queued;
        queued = converter.nv12(layout, frame.data());
        used.insert(queued.constBits());
    }
    QVERIFY2(used.size() <= 3, qPrintable(QString::number(used.size())));
}

// A band that ends on an even row, inside a pair of rows sharing a chroma
// row, leaves the pair's second row to the next band.
void RawFramesTest::nv12BandWritesOnlyItsRows()
{
    const int w = 7, h = 9;
    const std::vector<uint8_t> frame = noise(PixelConversion::nv12FrameSize(w, h), 4);
    QImage expected(w, h, QImage::Format_RGB888);
    PixelConversion::nv12ToRgb888Reference(frame.data(), w, w, h, expected.bits(), size_t(expected.bytesPerLine()));
    // Rows 2k and 2k+1 share chroma row k. The band {2, 3} covers rows 2 to 4 and must leave row 5
    // alone; {8, 1} is the last row, which has no partner at height 9; {6, 4} would end at 10,
    // past the picture.
    for (const auto& [first, count] : {std::pair {2, 3}, {0, 1}, {4, 5}, {8, 1}, {6, 4}}) {
        QImage band(w, h, QImage::Format_RGB888);
        band.fill(QColor(1, 2, 3));
        // A deep copy, so writes through band.bits() cannot reach it.
        const QImage untouched = band.copy();
        PixelConversion::nv12RowsToRgb888(
            frame.data(), w, w, h, first, count, band.bits(), size_t(band.bytesPerLine()));
        // A band running past the last row must write nothing at all, not even the rows that do
        // exist.
        const bool valid = first + count <= h;
        for (int y = 0; y < h; ++y) {
            const bool inBand = valid && y >= first && y < first + count;
            const QImage& want = inBand ? expected : untouched;
            QVERIFY2(std::memcmp(band.constScanLine(y), want.constScanLine(y), 3 * size_t(w)) == 0,
                qPrintable(QStringLiteral("rows %1+%2: row %3").arg(first).arg(count).arg(y)));
        }
    }
}

// Creates a QCoreApplication only, so the tests need no display; QImage works without one.
QTEST_GUILESS_MAIN(RawFramesTest)
#include "tst_raw_frames.moc"
