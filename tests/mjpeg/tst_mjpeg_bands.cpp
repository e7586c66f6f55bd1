// Motion-JPEG frames decoded in bands of restart intervals against the same
// frame decoded whole and against the toolkit's reader: the same picture for
// every sampling the bands take on, odd sizes, intervals of one and more MCU
// rows, and every kind of damage; frames whose markers are missing, out of
// turn, doubled, or whose intervals do not end on MCU rows are decoded whole.

#include "JpegCorpus.h"
#include "mjpeg/JpegBands.h"
#include "mjpeg/MjpegDecoder.h"

#include <QImage>
#include <QImageReader>
#include <QtTest>

using namespace jpeg_corpus;

namespace {

enum class Path { Banded, Whole, Either };

Options frame(int w, int h, int lumaH, int lumaV, int restartRows, unsigned seed = 1)
{
    Options o;
    o.width = w;
    o.height = h;
    o.lumaH = lumaH;
    o.lumaV = lumaV;
    o.restartRows = restartRows;
    o.seed = seed;
    return o;
}

// Where the n-th restart marker (counted from 0) after the scan header lies.
qsizetype restartAt(const QByteArray& jpeg, int n)
{
    qsizetype at = marker(jpeg, 0xda);
    for (; at >= 0 && at + 1 < jpeg.size(); ++at)
        if (uint8_t(jpeg[at]) == 0xff && (uint8_t(jpeg[at + 1]) & 0xf8) == 0xd0 && n-- == 0)
            return at;
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Path)

class MjpegBandsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bandsGiveTheWholePicture_data();
    void bandsGiveTheWholePicture();
};

void MjpegBandsTest::initTestCase()
{
    QVERIFY2(QImageReader::supportedImageFormats().contains("jpeg"), "the toolkit's JPEG plug-in is missing");
}

void MjpegBandsTest::bandsGiveTheWholePicture_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<int>("bands");
    QTest::addColumn<Path>("path");

    const struct {
        const char* name;
        int h, v;
    } samplings[] = {{"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:4:0", 1, 2}};
    // Sizes with a partial last MCU row and column, one MCU per row, one
    // pixel wide; every MCU row and every second one.
    const QList<QSize> sizes = {{97, 61}, {641, 479}, {16, 200}, {1, 64}, {250, 49}};
    for (const QSize& s : sizes)
        for (const auto& samp : samplings)
            for (int rows : {1, 2})
                for (int bands : {2, 3, 4}) {
                    QTest::addRow(
                        "%s %dx%d, restart every %d rows, %d bands", samp.name, s.width(), s.height(), rows, bands)
                        << encode(frame(s.width(), s.height(), samp.h, samp.v, rows)) << bands << Path::Banded;
                }
    for (const QSize& s : sizes)
        for (int rows : {1, 2}) {
            Options o = frame(s.width(), s.height(), 1, 1, rows);
            o.inSpace = JCS_GRAYSCALE;
            QTest::addRow("grey %dx%d, restart every %d rows", s.width(), s.height(), rows)
                << encode(o) << 3 << Path::Banded;
        }
    QTest::newRow("grabber 1920x1080 4:2:2, restart every row, 4 bands")
        << encode(frame(1920, 1080, 2, 1, 1, 7)) << 4 << Path::Banded;
    QTest::newRow("1280x720 4:2:0 q95, restart every row, 7 bands") << [] {
        Options o = frame(1280, 720, 2, 2, 1, 8);
        o.quality = 95;
        return encode(o);
    }() << 7 << Path::Banded;
    QTest::newRow("more bands than intervals") << encode(frame(97, 61, 2, 2, 2)) << 16 << Path::Banded;
    // Too few rows to share.
    QTest::newRow("4:2:0 33x17, two intervals") << encode(frame(33, 17, 2, 2, 1)) << 2 << Path::Either;
    QTest::newRow("one interval") << encode(frame(97, 61, 2, 1, 8)) << 4 << Path::Whole;
    QTest::newRow("4:2:2 127x3, one MCU row") << encode(frame(127, 3, 2, 1, 1)) << 2 << Path::Whole;

    // Intervals in MCUs: a whole number of rows, or not.
    const auto inMcus = [](int w, int h, int lumaH, int lumaV, int mcus) {
        Options o = frame(w, h, lumaH, lumaV, 0);
        o.restartInterval = mcus;
        return encode(o);
    };
    QTest::newRow("4:2:2 97x61, every 7 MCUs (one row)") << inMcus(97, 61, 2, 1, 7) << 3 << Path::Banded;
    QTest::newRow("4:2:2 97x61, every 14 MCUs (two rows)") << inMcus(97, 61, 2, 1, 14) << 3 << Path::Banded;
    QTest::newRow("4:2:2 97x61, every 5 MCUs") << inMcus(97, 61, 2, 1, 5) << 3 << Path::Whole;
    QTest::newRow("4:2:0 97x61, every 15 MCUs") << inMcus(97, 61, 2, 2, 15) << 3 << Path::Whole;
    QTest::newRow("4:2:2 97x61, every MCU") << inMcus(97, 61, 2, 1, 1) << 3 << Path::Whole;
    QTest::newRow("no restart markers") << encode(frame(97, 61, 2, 1, 0)) << 3 << Path::Whole;

    // Kinds the bands do not take on.
    struct Variant {
        const char* name;
        void (*set)(Options&);
    };
    const Variant variants[] = {
        {"progressive", [](Options& o) { o.progressive = true; }},
        {"arithmetic coding", [](Options& o) { o.arithmetic = true; }},
        {"CMYK", [](Options& o) { o.inSpace = JCS_CMYK, o.jpegSpace = JCS_CMYK, o.lumaH = 1; }},
        {"YCCK", [](Options& o) { o.inSpace = JCS_CMYK, o.jpegSpace = JCS_YCCK, o.lumaH = 1; }},
        {"4:1:1", [](Options& o) { o.lumaH = 4; }},
        {"chroma 2x1 under luma 2x2", [](Options& o) { o.lumaV = 2, o.chromaH = 2; }},
    };
    for (const Variant& v : variants) {
        Options o = frame(97, 61, 2, 1, 1);
        v.set(o);
        QTest::addRow("%s, restart every row", v.name) << encode(o) << 3 << Path::Whole;
    }
    QTest::newRow("RGB colour space, restart every row") << [] {
        Options o = frame(97, 61, 1, 1, 1);
        o.jpegSpace = JCS_RGB;
        return encode(o);
    }() << 3 << Path::Banded;
    QTest::newRow("optimised tables, restart every row") << [] {
        Options o = frame(97, 61, 2, 2, 1);
        o.optimize = true;
        return encode(o);
    }() << 3 << Path::Banded;

    // Damage. Marker structure intact: the bands are tried, and a band that
    // warns hands the frame to the whole decode. Broken: decoded whole.
    for (const auto& [name, v] : {std::pair {"4:2:2", 1}, std::pair {"4:2:0", 2}}) {
        const QByteArray f = encode(frame(160, 120, 2, v, 1, 4));
        const qsizetype n = f.size();
        const qsizetype r2 = restartAt(f, 2), r3 = restartAt(f, 3), r4 = restartAt(f, 4);
        QVERIFY(r2 > 0 && r3 > r2 + 40 && r4 > r3);
        QTest::addRow("%s whole", name) << f << 3 << Path::Banded;
        for (int percent : {30, 75, 99})
            QTest::addRow("%s cut at %d%%", name, percent) << f.left(n * percent / 100) << 3 << Path::Whole;
        QTest::addRow("%s without end marker", name) << f.chopped(2) << 3 << Path::Whole;
        QTest::addRow("%s followed by junk", name) << f + QByteArray(50, char(0x5a)) << 3 << Path::Banded;
        QTest::addRow("%s, an interval emptied", name) << f.left(r2 + 2) + f.mid(r3) << 3 << Path::Whole;
        QTest::addRow("%s, an interval cut short", name) << f.left(r3 - 20) + f.mid(r3) << 3 << Path::Whole;
        QTest::addRow("%s, an interval with 17 bytes lost", name)
            << f.left(r2 + 12) + f.mid(r2 + 29) << 3 << Path::Either;
        QTest::addRow("%s, an interval zeroed", name) << [&] {
            QByteArray d = f;
            for (qsizetype i = r2 + 2; i < r3; ++i)
                d[i] = 0;
            return d;
        }() << 3 << Path::Either;
        // Bytes after an interval's data are found at the next restart, or,
        // at the end of a band (4:2:2: the fifth interval ends the first of
        // three), by the band's own end marker.
        for (const qsizetype at : {r3, r4})
            QTest::addRow("%s, an interval grown by 9 bytes at %lld", name, qlonglong(at))
                << f.left(at) + QByteArray(9, char(0x35)) + f.mid(at) << 3 << Path::Whole;
        QTest::addRow("%s with 0xff bytes in the data", name) << flipped(f, n / 2, 3) << 3 << Path::Whole;
        QTest::addRow("%s, a marker missing", name) << f.left(r3) + f.mid(r3 + 2) << 3 << Path::Whole;
        QTest::addRow("%s, eight markers missing", name) << [&] {
            QByteArray d = f;
            for (int i = 0; i < 8; ++i) {
                const qsizetype at = restartAt(d, 2);
                d = d.left(at) + d.mid(at + 2);
            }
            return d;
        }() << 3 << Path::Whole;
        QTest::addRow("%s, a marker out of turn", name) << [&] {
            QByteArray d = f;
            d[r3 + 1] = char(0xd5);
            return d;
        }() << 3 << Path::Whole;
        QTest::addRow("%s, a marker doubled", name) << f.left(r3 + 2) + f.mid(r3) << 3 << Path::Whole;
        QTest::addRow("%s, markers swapped", name) << [&] {
            QByteArray d = f;
            std::swap(d[r3 + 1], d[r4 + 1]);
            return d;
        }() << 3 << Path::Whole;
        QTest::addRow("%s, a fill byte before a marker", name)
            << f.left(r3) + char(0xff) + f.mid(r3) << 3 << Path::Whole;
        QTest::addRow("%s, a restart marker before the end", name)
            << f.chopped(2) + "\xff\xd0\xff\xd9" << 3 << Path::Whole;
        QTest::addRow("%s, a comment among the intervals", name)
            << f.left(r3 + 2) + QByteArray("\xff\xfe\x00\x04hi", 6) + f.mid(r3 + 2) << 3 << Path::Whole;
        QTest::addRow("%s, stated height larger", name) << withStatedSize(f, 160, 200) << 3 << Path::Whole;
        QTest::addRow("%s, stated height smaller", name) << withStatedSize(f, 160, 90) << 3 << Path::Whole;
        QTest::addRow("%s without Huffman tables", name) << withoutSegments(f, 0xc4) << 3 << Path::Banded;
        QTest::addRow("%s without quantisation tables", name) << withoutSegments(f, 0xdb) << 3 << Path::Whole;
        QTest::addRow("%s with Exif", name) << withExifOrientation(f, 6) << 3 << Path::Banded;
        QTest::addRow("%s then another frame", name) << f + grabberFrame(7, 5) << 3 << Path::Banded;
    }
}

// The bands' picture is the whole decode's, which is the toolkit's; the
// frame takes the path the row says.
void MjpegBandsTest::bandsGiveTheWholePicture()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(int, bands);
    QFETCH(Path, path);

    const QImage want = reference(jpeg);
    MjpegDecoder whole;
    const QImage wholePicture = whole.decode(jpeg.constData(), size_t(jpeg.size()));
    QCOMPARE(wholePicture.isNull(), want.isNull());
    if (!want.isNull())
        QVERIFY2(wholePicture == want, qPrintable(firstDifference(wholePicture, want)));

    MjpegDecoder banded;
    const QImage got = banded.decodeInBands(jpeg.constData(), size_t(jpeg.size()), bands);
    if (path == Path::Banded) {
        QVERIFY2(banded.bandsUsed() >= 2, "decoded whole");
        QVERIFY(banded.bandsUsed() <= bands);
        QCOMPARE(banded.warning(), QString());
    }
    if (path == Path::Whole)
        QCOMPARE(banded.bandsUsed(), 0);
    if (banded.bandsUsed() == 0) // the whole decode's warning and error, too
        QCOMPARE(banded.warning(), whole.warning());
    QCOMPARE(got.isNull(), want.isNull());
    if (want.isNull())
        return;
    QCOMPARE(got.format(), QImage::Format_RGB888);
    QVERIFY2(got == want, qPrintable(firstDifference(got, want)));
}

QTEST_GUILESS_MAIN(MjpegBandsTest)
#include "tst_mjpeg_bands.moc"
