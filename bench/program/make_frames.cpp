// Makes the frames that the benchmark's fake device serves: a detailed
// synthetic picture (gradients, shapes, text, fine lines) with fresh noise
// in every frame, and the frame marker. Motion-JPEG: 4:2:2 at quality 85,
// as grabbers send, one frame per marker value. YUYV: one frame, BT.601
// limited range, without marker.
//
// make_frames mjpeg|yuyv OUT [COUNT]

#include "BenchFrames.h"
#include "JpegWriter.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QRandomGenerator>

#include <cstdio>
#include <cstring>
#include <linux/videodev2.h>
#include <vector>

using namespace korvane::bench;

namespace {

QImage scene(int frame)
{
    QImage img(kWidth, kHeight, QImage::Format_RGB888);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, kWidth, kHeight);
    sky.setColorAt(0, QColor(20, 60, 160));
    sky.setColorAt(0.45, QColor(230, 190, 120));
    sky.setColorAt(1, QColor(30, 110, 50));
    p.fillRect(img.rect(), sky);
    QRandomGenerator shapes(1234);
    for (int i = 0; i < 140; ++i) {
        const QColor c(int(shapes.bounded(256)), int(shapes.bounded(256)), int(shapes.bounded(256)));
        const qreal x = shapes.bounded(kWidth), y = shapes.bounded(kHeight);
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
    // Fine detail: thin lines and small text, as on a game's screen.
    p.setPen(QPen(QColor(255, 255, 255, 160), 1));
    for (int x = 0; x < kWidth; x += 6)
        p.drawLine(x, kHeight - 220, x + 40, kHeight - 20);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(18);
    p.setFont(font);
    p.setPen(Qt::white);
    for (int row = 0; row < 14; ++row)
        p.drawText(1100, 360 + row * 24,
            QStringLiteral("Spieler %1  Punkte %2  Runde %3  Zeit %4")
                .arg(row)
                .arg(frame * 17 + row * 331)
                .arg(row % 5)
                .arg(frame));
    p.end();

    // Sensor and compression noise, new in every frame.
    QRandomGenerator noise(quint32(frame) * 7919u + 1u);
    for (int y = 0; y < kHeight; ++y) {
        uchar* line = img.scanLine(y);
        for (int x = 0; x < 3 * kWidth; ++x) {
            const int v = line[x] + int(noise.bounded(15)) - 7;
            line[x] = uchar(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return img;
}

void stamp(QImage& img, unsigned value)
{
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    const QColor magenta(255, 0, 255);
    p.fillRect(0, 0, kWidth, kBorder, magenta);
    p.fillRect(0, kHeight - kBorder, kWidth, kBorder, magenta);
    p.fillRect(0, 0, kBorder, kHeight, magenta);
    p.fillRect(kWidth - kBorder, 0, kBorder, kHeight, magenta);
    if (value == ~0u)
        return;
    for (int row = 0; row < 2; ++row)
        for (int bit = 0; bit < kMarkerBits; ++bit)
            p.fillRect(cellX(bit), cellY(row), kCell, kCell, cellIsSet(value, row, bit) ? Qt::white : Qt::black);
}

std::vector<unsigned char> encode422(const QImage& img)
{
    const QByteArray jpeg = jpeg_writer::encode(
        img.constBits(), size_t(img.bytesPerLine()), img.width(), img.height(), 3, JCS_RGB);
    return std::vector<unsigned char>(jpeg.begin(), jpeg.end());
}

std::vector<unsigned char> yuyv(const QImage& img)
{
    std::vector<unsigned char> out(size_t(kWidth) * kHeight * 2);
    auto y = [](int r, int g, int b) { return uchar(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); };
    auto u = [](int r, int g, int b) { return uchar(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); };
    auto v = [](int r, int g, int b) { return uchar(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); };
    for (int row = 0; row < kHeight; ++row) {
        const uchar* s = img.constScanLine(row);
        unsigned char* d = out.data() + size_t(row) * kWidth * 2;
        for (int x = 0; x < kWidth; x += 2, s += 6, d += 4) {
            const int r = (s[0] + s[3]) / 2, g = (s[1] + s[4]) / 2, b = (s[2] + s[5]) / 2;
            d[0] = y(s[0], s[1], s[2]);
            d[1] = u(r, g, b);
            d[2] = y(s[3], s[4], s[5]);
            d[3] = v(r, g, b);
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3 || (std::strcmp(argv[1], "mjpeg") != 0 && std::strcmp(argv[1], "yuyv") != 0)) {
        std::fprintf(stderr, "usage: make_frames mjpeg|yuyv OUT [COUNT]\n");
        return 2;
    }
    const bool mjpeg = std::strcmp(argv[1], "mjpeg") == 0;
    const int count = mjpeg ? (argc > 3 ? std::atoi(argv[3]) : 60) : 1;
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    FrameFileHeader header {{'K', 'V', 'F', 'R'}, mjpeg ? uint32_t(V4L2_PIX_FMT_MJPEG) : uint32_t(V4L2_PIX_FMT_YUYV),
        uint32_t(kWidth), uint32_t(kHeight), uint32_t(count)};
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        QImage img = scene(i);
        stamp(img, mjpeg ? unsigned(i) : ~0u);
        const std::vector<unsigned char> bytes = mjpeg ? encode422(img) : yuyv(img);
        const uint32_t size = uint32_t(bytes.size());
        out.write(reinterpret_cast<const char*>(&size), sizeof size);
        out.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        total += bytes.size();
    }
    std::printf("%s: %d frames, %zu KB on average\n", argv[2], count, total / size_t(count) / 1024);
    return out.error() == QFile::NoError ? 0 : 1;
}
