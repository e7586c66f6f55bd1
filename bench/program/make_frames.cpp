// Makes the frames that the benchmark's fake device serves: a detailed
// synthetic picture (gradients, shapes, text, fine lines) with fresh noise
// in every frame, and the frame marker. Motion-JPEG: 4:2:2 at quality 85,
// as grabbers send, one frame per marker value; "mjpeg-rst" has a restart
// marker after every row of MCUs, as hardware encoders write them. YUYV and
// NV12: one frame, BT.601 limited range, without marker (the device stamps
// it).
//
// make_frames mjpeg|mjpeg-rst|yuyv|nv12 WIDTHxHEIGHT OUT [COUNT]
// (at least 1280x720, where the marker still fits)

#include "BenchFrames.h"
#include "JpegWriter.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>
#include <string>
#include <thread>
#include <vector>

using namespace korvane::bench;

namespace {

// The scene is laid out on 1920x1080 and drawn at the frame's size; lines,
// text and noise stay fine at any size.
QImage scene(int width, int height, int frame)
{
    QImage img(width, height, QImage::Format_RGB888);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal sx = width / 1920.0, sy = height / 1080.0;
    QLinearGradient sky(0, 0, width, height);
    sky.setColorAt(0, QColor(20, 60, 160));
    sky.setColorAt(0.45, QColor(230, 190, 120));
    sky.setColorAt(1, QColor(30, 110, 50));
    p.fillRect(img.rect(), sky);
    p.scale(sx, sy);
    QRandomGenerator shapes(1234);
    for (int i = 0; i < 140; ++i) {
        const QColor c(int(shapes.bounded(256)), int(shapes.bounded(256)), int(shapes.bounded(256)));
        const qreal x = shapes.bounded(1920), y = shapes.bounded(1080);
        const qreal r = 10 + shapes.bounded(140);
        QRadialGradient g(QPointF(x + frame * 3 % 40, y), r);
        g.setColorAt(0, c.lighter(150));
        g.setColorAt(1, c.darker(200));
        p.setBrush(g);
        p.setPen(QPen(c.darker(300), 2));
        if (i % 3 == 0)
            p.drawEllipse(QPointF(x, y), r, r * 0.7);
        else
            p.drawRect(QRectF(x, y, r * 1.3, r * 0.8));
    }
    p.resetTransform();
    // Fine detail: thin lines and small text, as on a game's screen.
    p.setPen(QPen(QColor(255, 255, 255, 160), 1));
    for (int x = 0; x < width; x += 6)
        p.drawLine(x, height - int(220 * sy), x + 40, height - int(20 * sy));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    p.setFont(font);
    p.setPen(Qt::white);
    const int rows = int(14 * sy);
    for (int row = 0; row < rows; ++row)
        p.drawText(int(1100 * sx), int(360 * sy) + row * 24,
            QStringLiteral("Spieler %1  Punkte %2  Runde %3  Zeit %4")
                .arg(row)
                .arg(frame * 17 + row * 331)
                .arg(row % 5)
                .arg(frame));
    p.end();

    // Sensor and compression noise, new in every frame.
    QRandomGenerator noise(quint32(frame) * 7919u + 1u);
    for (int y = 0; y < height; ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < 3 * width; ++x) {
            const int v = line[x] + int(noise.bounded(15)) - 7;
            line[x] = uchar(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return img;
}

void stamp(QImage& img, unsigned value)
{
    const MarkerLayout m(img.width());
    const int w = img.width(), h = img.height(), b = m.border();
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    const QColor magenta(255, 0, 255);
    p.fillRect(0, 0, w, b, magenta);
    p.fillRect(0, h - b, w, b, magenta);
    p.fillRect(0, 0, b, h, magenta);
    p.fillRect(w - b, 0, b, h, magenta);
    if (value == ~0u)
        return;
    for (int row = 0; row < 2; ++row)
        for (int bit = 0; bit < kMarkerBits; ++bit)
            p.fillRect(
                m.cellX(bit), m.cellY(row), m.cell(), m.cell(), cellIsSet(value, row, bit) ? Qt::white : Qt::black);
}

std::vector<unsigned char> encode422(const QImage& img, bool restartRows)
{
    jpeg_writer::Settings s;
    // DRI = MCUs per row: one interval per row of MCUs.
    s.restartRows = restartRows ? 1 : 0;
    const QByteArray jpeg
        = jpeg_writer::encode(img.constBits(), size_t(img.bytesPerLine()), img.width(), img.height(), 3, JCS_RGB, s);
    return std::vector<unsigned char>(jpeg.begin(), jpeg.end());
}

uchar lumaOf(int r, int g, int b)
{
    return uchar(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
uchar cbOf(int r, int g, int b)
{
    return uchar(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
uchar crOf(int r, int g, int b)
{
    return uchar(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

std::vector<unsigned char> yuyv(const QImage& img)
{
    const int w = img.width(), h = img.height();
    std::vector<unsigned char> out(size_t(w) * h * 2);
    for (int row = 0; row < h; ++row) {
        const uchar* s = img.constScanLine(row);
        unsigned char* d = out.data() + size_t(row) * w * 2;
        for (int x = 0; x < w; x += 2, s += 6, d += 4) {
            const int r = (s[0] + s[3]) / 2, g = (s[1] + s[4]) / 2, b = (s[2] + s[5]) / 2;
            d[0] = lumaOf(s[0], s[1], s[2]);
            d[1] = cbOf(r, g, b);
            d[2] = lumaOf(s[3], s[4], s[5]);
            d[3] = crOf(r, g, b);
        }
    }
    return out;
}

std::vector<unsigned char> nv12(const QImage& img)
{
    const int w = img.width(), h = img.height();
    std::vector<unsigned char> out(size_t(w) * h * 3 / 2);
    unsigned char* chroma = out.data() + size_t(w) * h;
    for (int row = 0; row < h; ++row) {
        const uchar* s = img.constScanLine(row);
        unsigned char* d = out.data() + size_t(row) * w;
        for (int x = 0; x < w; ++x, s += 3)
            d[x] = lumaOf(s[0], s[1], s[2]);
    }
    for (int row = 0; row < h; row += 2) {
        const uchar* a = img.constScanLine(row);
        const uchar* b = img.constScanLine(row + 1);
        unsigned char* d = chroma + size_t(row / 2) * w;
        for (int x = 0; x < w; x += 2, a += 6, b += 6, d += 2) {
            const int r = (a[0] + a[3] + b[0] + b[3] + 2) / 4, g = (a[1] + a[4] + b[1] + b[4] + 2) / 4,
                      bl = (a[2] + a[5] + b[2] + b[5] + 2) / 4;
            d[0] = cbOf(r, g, bl);
            d[1] = crOf(r, g, bl);
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The frames are made in parallel already; the toolkit's own splitting
    // of large images would only add waiting.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    const std::string set = argc > 1 ? argv[1] : "";
    int width = 0, height = 0;
    const bool known = set == "mjpeg" || set == "mjpeg-rst" || set == "yuyv" || set == "nv12";
    if (argc < 4 || !known || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 1280 || height < 720
        || width % 16 != 0 || height % 2 != 0) {
        std::fprintf(stderr, "usage: make_frames mjpeg|mjpeg-rst|yuyv|nv12 WIDTHxHEIGHT OUT [COUNT]\n");
        return 2;
    }
    const bool mjpeg = set.rfind("mjpeg", 0) == 0;
    const int count = mjpeg ? (argc > 4 ? std::max(1, std::atoi(argv[4])) : 60) : 1;
    QFile out(QString::fromLocal8Bit(argv[3]));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", argv[3]);
        return 1;
    }
    const uint32_t fourcc = mjpeg ? uint32_t(V4L2_PIX_FMT_MJPEG)
        : set == "yuyv"           ? uint32_t(V4L2_PIX_FMT_YUYV)
                                  : uint32_t(V4L2_PIX_FMT_NV12);
    FrameFileHeader header {{'K', 'V', 'F', 'R'}, fourcc, uint32_t(width), uint32_t(height), uint32_t(count)};
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    // Frames are independent: made on several threads, written in order.
    std::vector<std::vector<unsigned char>> frames(static_cast<size_t>(count));
    std::atomic<int> next {0};
    auto work = [&] {
        for (int i; (i = next.fetch_add(1)) < count;) {
            QImage img = scene(width, height, i);
            stamp(img, mjpeg ? unsigned(i) : ~0u);
            frames[size_t(i)] = mjpeg ? encode422(img, set == "mjpeg-rst") : set == "yuyv" ? yuyv(img) : nv12(img);
        }
    };
    std::vector<std::thread> workers(
        size_t(std::clamp(int(std::thread::hardware_concurrency()), 1, std::min(count, 8))));
    for (std::thread& t : workers)
        t = std::thread(work);
    for (std::thread& t : workers)
        t.join();
    size_t total = 0;
    for (const std::vector<unsigned char>& bytes : frames) {
        const uint32_t size = uint32_t(bytes.size());
        out.write(reinterpret_cast<const char*>(&size), sizeof size);
        out.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        total += bytes.size();
    }
    std::printf("%s: %d frames, %zu KB on average\n", argv[3], count, total / size_t(count) / 1024);
    return out.error() == QFile::NoError ? 0 : 1;
}
