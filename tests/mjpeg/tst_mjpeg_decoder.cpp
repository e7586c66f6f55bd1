// The Motion-JPEG decoder against the toolkit's JPEG reader followed by its
// conversion to RGB888, the path it replaces: the same pixels for every
// sampling, coding and colour space, for damaged and cut-short frames, and
// the same refusals. Also the row stride, the size limit, the handle's
// ownership, and the throttled log of the library's warnings.

#include "JpegCorpus.h"
#include "common/LogThrottle.h"
#include "mjpeg/MjpegDecoder.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QtTest>

#include <type_traits>

using namespace jpeg_corpus;

namespace {

enum class Expect { Decodes, Fails, Either };

Options sampled(int w, int h, int lumaH, int lumaV)
{
    Options o;
    o.width = w;
    o.height = h;
    o.lumaH = lumaH;
    o.lumaV = lumaV;
    return o;
}

} // namespace

Q_DECLARE_METATYPE(Expect)

class MjpegDecoderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void samePixelsAsTheToolkit_data();
    void samePixelsAsTheToolkit();
    void samePixelsInBands_data() { samePixelsAsTheToolkit_data(); }
    void samePixelsInBands();
    void nothingCarriesOverToTheNextFrame();
    void exifOrientationIsSeenButNotApplied();
    void rowsFollowTheImageStride();
    void hugeStatedSizeIsRefusedAtOnce();
    void warningOnlyForDamage();
    void handleIsMovedNotShared();
    void throttledWarnings_data();
    void throttledWarnings();
    void throttleLineFormat();
};

void MjpegDecoderTest::initTestCase()
{
    QVERIFY2(QImageReader::supportedImageFormats().contains("jpeg"),
        "the toolkit's JPEG plug-in is the reference of these tests and is missing");
}

void MjpegDecoderTest::samePixelsAsTheToolkit_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<Expect>("expect");

    // Whole frames in every sampling, several sizes, odd ones too.
    const QList<QSize> sizes = {{1, 1}, {2, 2}, {7, 5}, {33, 17}, {127, 3}, {64, 48}, {640, 480}};
    const struct {
        const char* name;
        int h, v;
    } samplings[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:4:0", 1, 2}, {"4:1:1", 4, 1}};
    for (const QSize& s : sizes)
        for (const auto& samp : samplings)
            QTest::addRow("%s %dx%d", samp.name, s.width(), s.height())
                << encode(sampled(s.width(), s.height(), samp.h, samp.v)) << Expect::Decodes;

    QTest::newRow("grabber 1920x1080 4:2:2 q85") << grabberFrame(1920, 1080) << Expect::Decodes;
    QTest::newRow("4:2:0 1280x720 q95") << [] {
        Options o = sampled(1280, 720, 2, 2);
        o.quality = 95;
        return encode(o);
    }() << Expect::Decodes;

    for (const QSize& s : QList<QSize> {{1, 1}, {7, 5}, {33, 17}, {640, 480}}) {
        Options o;
        o.width = s.width();
        o.height = s.height();
        o.inSpace = JCS_GRAYSCALE;
        QTest::addRow("grey %dx%d", s.width(), s.height()) << encode(o) << Expect::Decodes;
    }

    struct Variant {
        const char* name;
        void (*set)(Options&);
    };
    const Variant variants[] = {
        {"restart every MCU", [](Options& o) { o.restartInterval = 1; }},
        {"restart every 3 MCUs, 4:2:0", [](Options& o) { o.restartInterval = 3, o.lumaV = 2; }},
        {"restart every MCU row", [](Options& o) { o.restartRows = 1; }},
        {"progressive", [](Options& o) { o.progressive = true; }},
        {"progressive 4:2:0", [](Options& o) { o.progressive = true, o.lumaV = 2; }},
        {"progressive grey", [](Options& o) { o.progressive = true, o.inSpace = JCS_GRAYSCALE; }},
        {"arithmetic coding", [](Options& o) { o.arithmetic = true; }},
        {"optimised tables", [](Options& o) { o.optimize = true; }},
        {"quality 100", [](Options& o) { o.quality = 100; }},
        {"quality 1", [](Options& o) { o.quality = 1; }},
        {"RGB colour space", [](Options& o) { o.jpegSpace = JCS_RGB, o.lumaH = 1; }},
        {"CMYK", [](Options& o) { o.inSpace = JCS_CMYK, o.jpegSpace = JCS_CMYK, o.lumaH = 1; }},
        {"YCCK", [](Options& o) { o.inSpace = JCS_CMYK, o.jpegSpace = JCS_YCCK, o.lumaH = 1; }},
        {"chroma sampled 2x2 under luma 2x2, second chroma 1x1",
            [](Options& o) { o.lumaH = 2, o.lumaV = 2, o.chromaH = 2, o.chromaV = 2; }},
        {"luma 1x1 under chroma 2x1", [](Options& o) { o.lumaH = 1, o.chromaH = 2; }},
    };
    for (const Variant& v : variants) {
        Options o;
        o.width = 97;
        o.height = 61;
        v.set(o);
        QTest::newRow(v.name) << encode(o) << Expect::Decodes;
    }

    // Damaged frames: whatever the toolkit makes of them, the decoder makes
    // too, picture for picture; and those it cannot decode are refused.
    const QByteArray whole = grabberFrame(160, 120, 3);
    const QByteArray restarts = [] {
        Options o = sampled(160, 120, 2, 1);
        o.restartInterval = 2;
        o.seed = 4;
        return encode(o);
    }();
    const QByteArray progressive = [] {
        Options o = sampled(160, 120, 2, 2);
        o.progressive = true;
        o.seed = 5;
        return encode(o);
    }();
    const qsizetype sos = marker(whole, 0xda);
    for (const auto& [name, damagedFrom] :
        {std::pair {"baseline", whole}, std::pair {"restarts", restarts}, std::pair {"progressive", progressive}}) {
        const QByteArray frame = damagedFrom; // a lambda cannot capture a structured binding in C++20
        const qsizetype n = frame.size();
        for (int percent : {10, 30, 50, 75, 90, 99})
            QTest::addRow("%s cut at %d%%", name, percent) << frame.left(n * percent / 100) << Expect::Either;
        QTest::addRow("%s without end marker", name) << frame.chopped(2) << Expect::Decodes;
        QTest::addRow("%s with 0xff bytes in the data", name) << flipped(frame, n / 2, 3) << Expect::Either;
        QTest::addRow("%s with a zeroed stretch", name) << [&] {
            QByteArray f = frame;
            for (qsizetype i = n / 3; i < n / 3 + 40; ++i)
                f[i] = 0;
            return f;
        }() << Expect::Either;
        QTest::addRow("%s with bytes lost", name) << frame.left(n / 2) + frame.mid(n / 2 + 17) << Expect::Either;
        QTest::addRow("%s followed by junk", name) << frame + QByteArray(50, char(0x5a)) << Expect::Decodes;
    }
    QTest::newRow("headers only") << whole.left(sos) << Expect::Fails;
    QTest::newRow("first 20 bytes") << whole.left(20) << Expect::Fails;
    QTest::newRow("start and end marker only") << QByteArray("\xff\xd8\xff\xd9", 4) << Expect::Fails;
    QTest::newRow("junk before the start marker") << QByteArray(8, char(0x11)) + whole << Expect::Fails;
    QTest::newRow("empty") << QByteArray() << Expect::Fails;
    QTest::newRow("one byte") << QByteArray(1, char(0xff)) << Expect::Fails;
    QTest::newRow("noise") << [] {
        QByteArray b(4000, '\0');
        QRandomGenerator rng(9);
        for (char& c : b)
            c = char(rng.bounded(256));
        return b;
    }() << Expect::Fails;
    QTest::newRow("two frames in one") << encode(sampled(7, 5, 1, 1)) + whole << Expect::Decodes;
    QTest::newRow("without Huffman tables, as Motion-JPEG sends it") << withoutSegments(whole, 0xc4) << Expect::Decodes;
    QTest::newRow("without quantisation tables") << withoutSegments(whole, 0xdb) << Expect::Fails;
    // The toolkit's reader leaves the picture as it is stored; so does the
    // decoder.
    QTest::newRow("Exif orientation 6") << withExifOrientation(grabberFrame(40, 20), 6) << Expect::Decodes;
    QTest::newRow("stated size zero") << withStatedSize(whole, 0, 120) << Expect::Fails;
    QTest::newRow("stated size larger than the data") << withStatedSize(whole, 320, 240) << Expect::Decodes;
}

// Both give the same picture, pixel for pixel, or both give none.
void MjpegDecoderTest::samePixelsAsTheToolkit()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(Expect, expect);

    const QImage want = reference(jpeg);
    MjpegDecoder decoder;
    QVERIFY(decoder.isValid());
    const QImage got = decoder.decode(jpeg.constData(), size_t(jpeg.size()));

    if (expect == Expect::Decodes)
        QVERIFY2(!want.isNull(), "the reference does not decode this frame");
    if (expect == Expect::Fails)
        QVERIFY2(want.isNull(), "the reference decodes this frame");
    QCOMPARE(got.isNull(), want.isNull());
    // A refusal says why; a picture has no error.
    QCOMPARE(decoder.error().isEmpty(), !got.isNull());
    if (want.isNull())
        return;
    QCOMPARE(got.format(), QImage::Format_RGB888);
    QVERIFY2(got == want, qPrintable(firstDifference(got, want)));

    // A second decode with the same handle gives the same again: nothing is
    // left over from the first.
    QCOMPARE(decoder.decode(jpeg.constData(), size_t(jpeg.size())), want);
}

// The same corpus in bands: where a frame can be banded, the bands give the
// toolkit's picture; where it cannot, or a band fails, the whole decode does.
void MjpegDecoderTest::samePixelsInBands()
{
    QFETCH(QByteArray, jpeg);
    const QImage want = reference(jpeg);
    MjpegDecoder decoder;
    for (int bands : {2, 3}) {
        const QImage got = decoder.decodeInBands(jpeg.constData(), size_t(jpeg.size()), bands);
        QCOMPARE(got.isNull(), want.isNull());
        if (!want.isNull())
            QVERIFY2(got == want,
                qPrintable(QStringLiteral("%1 bands (%2 used): ").arg(bands).arg(decoder.bandsUsed())
                    + firstDifference(got, want)));
    }
}

// Tables of one frame are not used for the next: a frame that lacks its
// own is refused, as by the toolkit's reader, whatever came before it. And
// a frame after a failed one decodes as if it were the first.
void MjpegDecoderTest::nothingCarriesOverToTheNextFrame()
{
    const QByteArray whole = grabberFrame(64, 48, 6);
    const QByteArray noTables = withoutSegments(whole, 0xdb);
    QVERIFY(noTables.size() < whole.size());
    QVERIFY(reference(noTables).isNull());
    MjpegDecoder decoder;
    QCOMPARE(decoder.decode(whole.constData(), size_t(whole.size())), reference(whole));
    QVERIFY(decoder.decode(noTables.constData(), size_t(noTables.size())).isNull());
    QCOMPARE(decoder.decode(whole.constData(), size_t(whole.size())), reference(whole));
    const QByteArray cut = whole.left(30);
    QVERIFY(decoder.decode(cut.constData(), size_t(cut.size())).isNull());
    QCOMPARE(decoder.decode(whole.constData(), size_t(whole.size())), reference(whole));
    QCOMPARE(decoder.warning(), QString());
}

// The Exif row above is no empty case: the reader sees the orientation,
// and applies it only when asked to.
void MjpegDecoderTest::exifOrientationIsSeenButNotApplied()
{
    QByteArray jpeg = withExifOrientation(grabberFrame(40, 20), 6);
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "JPEG");
    QCOMPARE(reader.transformation(), QImageIOHandler::TransformationRotate90);
    QCOMPARE(reference(jpeg).size(), QSize(40, 20));
    MjpegDecoder decoder;
    QCOMPARE(decoder.decode(jpeg.constData(), size_t(jpeg.size())).size(), QSize(40, 20));
}

// Widths whose rows are padded in the image: every row starts at its own
// scan line, and the padding is no part of the picture.
void MjpegDecoderTest::rowsFollowTheImageStride()
{
    MjpegDecoder decoder;
    for (int w : {1, 2, 3, 5, 7, 13, 1918}) {
        const QByteArray jpeg = encode(sampled(w, 9, 2, 1));
        const QImage got = decoder.decode(jpeg.constData(), size_t(jpeg.size()));
        QCOMPARE(got.size(), QSize(w, 9));
        QCOMPARE(got.bytesPerLine() % 4, 0);
        QVERIFY2(got == reference(jpeg), qPrintable(QStringLiteral("width %1").arg(w)));
    }
}

// A frame that states a picture of 4 Gi pixels is refused without an
// attempt to allocate or decode it; so does the toolkit.
void MjpegDecoderTest::hugeStatedSizeIsRefusedAtOnce()
{
    const QByteArray jpeg = withStatedSize(grabberFrame(64, 48), 65500, 65500);
    MjpegDecoder decoder;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(decoder.decode(jpeg.constData(), size_t(jpeg.size())).isNull());
    QVERIFY2(timer.elapsed() < 1000, "decoding was attempted");
    QCOMPARE(decoder.error(), QStringLiteral("65500 x 65500 Pixel: zu groß"));
    QVERIFY(reference(jpeg).isNull());
    // Just above the limit: 9500 x 9500 RGB888 pixels take 258 MiB.
    const QByteArray above = withStatedSize(grabberFrame(64, 48), 9500, 9500);
    QVERIFY(decoder.decode(above.constData(), size_t(above.size())).isNull());
}

// A frame cut short decodes with a warning; the next whole frame has none.
void MjpegDecoderTest::warningOnlyForDamage()
{
    const QByteArray whole = grabberFrame(160, 120);
    const QByteArray cut = whole.left(whole.size() * 2 / 3);
    MjpegDecoder decoder;
    QVERIFY(!decoder.decode(cut.constData(), size_t(cut.size())).isNull());
    QVERIFY2(!decoder.warning().isEmpty(), "no warning for a cut frame");
    QVERIFY(!decoder.decode(whole.constData(), size_t(whole.size())).isNull());
    QCOMPARE(decoder.warning(), QString());
    QCOMPARE(decoder.error(), QString());
    QVERIFY(decoder.decode(whole.constData(), 0).isNull());
    QCOMPARE(decoder.error(), QStringLiteral("leerer Frame"));
    QVERIFY(decoder.decode(nullptr, 100).isNull());
    QVERIFY(decoder.isValid());
}

void MjpegDecoderTest::handleIsMovedNotShared()
{
    static_assert(!std::is_copy_constructible_v<MjpegDecoder> && !std::is_copy_assignable_v<MjpegDecoder>);
    static_assert(std::is_nothrow_move_constructible_v<MjpegDecoder>);
    const QByteArray jpeg = grabberFrame(33, 17);
    MjpegDecoder a;
    MjpegDecoder b(std::move(a));
    QVERIFY(!a.isValid()); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    QVERIFY(a.decode(jpeg.constData(), size_t(jpeg.size())).isNull());
    QVERIFY(b.isValid());
    QCOMPARE(b.decode(jpeg.constData(), size_t(jpeg.size())), reference(jpeg));
    MjpegDecoder c;
    c = std::move(b);
    QVERIFY(!b.isValid()); // NOLINT(bugprone-use-after-move)
    QCOMPARE(c.decode(jpeg.constData(), size_t(jpeg.size())), reference(jpeg));
    MjpegDecoder& same = c;
    c = std::move(same); // moving onto itself keeps the handle
    QVERIFY(c.isValid());
}

using Plan = QList<QPair<int, bool>>; // (milliseconds since start, warned) for every frame

Q_DECLARE_METATYPE(Plan)

void MjpegDecoderTest::throttledWarnings_data()
{
    QTest::addColumn<Plan>("plan");
    QTest::addColumn<QStringList>("lines"); // "first" or the count of a summary

    auto frames = [](int fromMs, int toMs, int everyMs, bool warned) {
        Plan p;
        for (int t = fromMs; t < toMs; t += everyMs)
            p << qMakePair(t, warned);
        return p;
    };
    // Every frame of 20 s at 60 fps cut short: one first line, then one
    // summary per 10 s.
    QTest::newRow("every frame, 20 s") << frames(0, 20001, 16, true) << QStringList {"first", "625", "625"};
    QTest::newRow("no warnings") << frames(0, 30000, 16, false) << QStringList {};
    QTest::newRow("one warning") << frames(0, 100, 16, false) + frames(100, 101, 1, true)
            + frames(116, 30000, 16, false)
                                 << QStringList {"first"};
    // A quiet period ends the run of warnings; the next one begins a new run.
    QTest::newRow("two runs") << frames(0, 5000, 16, true) + frames(5000, 40000, 16, false)
            + frames(40000, 41000, 16, true)
                              << QStringList {"first", "312", "first"};
    // Warnings that keep coming, rarely: a summary once they add up over a
    // period, never more often.
    QTest::newRow("one in a second") << frames(0, 30500, 1000, true) << QStringList {"first", "10", "10", "10"};
}

void MjpegDecoderTest::throttledWarnings()
{
    QFETCH(Plan, plan);
    QFETCH(QStringList, lines);

    QStringList written;
    LogThrottle log(QStringLiteral("Motion-JPEG"), [&](const QString& line) { written << line; });
    const auto start = LogThrottle::Clock::time_point() + std::chrono::hours(1);
    for (const auto& [ms, warned] : plan)
        log.note(
            warned ? QStringLiteral("Premature end of JPEG file") : QString(), start + std::chrono::milliseconds(ms));

    QStringList kinds;
    for (const QString& line : written) {
        QVERIFY2(line.startsWith(QStringLiteral("Motion-JPEG: ")), qPrintable(line));
        if (line.contains(QStringLiteral("Premature end of JPEG file")))
            kinds << QStringLiteral("first");
        else
            kinds << line.section(u' ', 1, 1);
    }
    QCOMPARE(kinds, lines);
}

// The lines as they appear in the log, with the library's text quoted like
// every other string item.
void MjpegDecoderTest::throttleLineFormat()
{
    QStringList written;
    LogThrottle log(QStringLiteral("Motion-JPEG"), [&](const QString& line) { written << line; });
    const auto t0 = LogThrottle::Clock::now();
    log.note(QStringLiteral("Premature end of JPEG file"), t0);
    log.note(QStringLiteral("Premature end of JPEG file"), t0 + std::chrono::seconds(3));
    QCOMPARE(log.pending(), uint64_t(1));
    log.note(QString(), t0 + std::chrono::milliseconds(10500));
    QCOMPARE(written,
        (QStringList {QStringLiteral("Motion-JPEG: \"Premature end of JPEG file\""),
            QStringLiteral("Motion-JPEG: 1 weitere Warnungen in 10 s")}));
    QCOMPARE(log.pending(), uint64_t(0));
}

QTEST_GUILESS_MAIN(MjpegDecoderTest)
#include "tst_mjpeg_decoder.moc"
