// Test-only helper for the system cases in the VM. It never stands in for the
// program: it lists what the real DeviceDialog shows, computes what a frame of
// the driver must look like on screen, and makes and checks the audio signal.
//
//   dialog                               prints the three lists of a DeviceDialog
//   frame RAW FMT W H OUT.png            converts a raw YUYV/NV12 frame (reference formulas)
//   picture SHOT.png WX WY WW WH REF.png [SKIP]
//                                        compares the window's picture with the reference,
//                                        leaving out its top SKIP rows (where a frame changes)
//   color IMAGE X Y                      prints the image's pixel
//   pixel X Y                            prints the screen's pixel (grabbed from X)
//   wait-pixel X Y R G B TOL SECONDS [COMMAND...]
//                                        runs the command, then waits until the screen's
//                                        pixel has the colour; prints the milliseconds taken
//   audio-loop PLAY REC SECONDS          plays the counting signal into PLAY and records REC
//                                        at the same time: frames lost, silence inserted,
//                                        pass-through latency (see audioLoop)
//   audio-tone PLAY REC SECONDS          plays a tone with pulses into PLAY and records REC:
//                                        discontinuities, latency and both clocks (ToneProbe.cpp)
//   grab, mjpeg-equal                    the USB grabber's tools (usb/UsbProbe.cpp)

#include "AlsaLoop.h"
#include "app/DeviceDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

class DeviceDialogTest
{
public:
    static void print(DeviceDialog& d)
    {
        const QComboBox* lists[] = {d.videoCombo, d.audioCombo, d.fpsCombo};
        const char* names[] = {"video", "audio", "fps"};
        for (int l = 0; l < 3; ++l) {
            for (int i = 0; i < lists[l]->count(); ++i)
                std::printf("%s\t%s\t%s\n", names[l], qPrintable(lists[l]->itemText(i)),
                    qPrintable(lists[l]->itemData(i).toString()));
            std::printf("%s-current\t%d\n", names[l], lists[l]->currentIndex());
        }
    }
};

namespace {

// The program's colour conversion, written out independently: full-range
// BT.601 in 10-bit fixed point, arithmetic shift, clamped.
inline int clamp255(int v)
{
    return v < 0 ? 0 : (v > 255 ? 255 : v);
}

inline QRgb yuv(int y, int u, int v)
{
    u -= 128;
    v -= 128;
    const int r = (1024 * y + 1436 * v) >> 10;
    const int g = (1024 * y - 352 * u - 731 * v) >> 10;
    const int b = (1024 * y + 1815 * u) >> 10;
    return qRgb(clamp255(r), clamp255(g), clamp255(b));
}

int frame(const char* rawPath, const QByteArray& fmt, int w, int h, const char* out)
{
    QFile f(QString::fromLocal8Bit(rawPath));
    if (!f.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", rawPath);
        return 2;
    }
    const QByteArray raw = f.readAll();
    const auto* p = reinterpret_cast<const unsigned char*>(raw.constData());
    QImage img(w, h, QImage::Format_RGB32);
    if (fmt == "YUYV") {
        if (raw.size() < qsizetype(2) * w * h) {
            std::fprintf(stderr, "short frame: %lld bytes\n", static_cast<long long>(raw.size()));
            return 2;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned char* g = p + 2 * (qsizetype(w) * y + (x & ~1));
                reinterpret_cast<QRgb*>(img.scanLine(y))[x] = yuv(g[(x & 1) ? 2 : 0], g[1], g[3]);
            }
    } else if (fmt == "NV12") {
        if (raw.size() < qsizetype(w) * h + qsizetype(w) * ((h + 1) / 2)) {
            std::fprintf(stderr, "short frame: %lld bytes\n", static_cast<long long>(raw.size()));
            return 2;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned char* c = p + qsizetype(w) * h + qsizetype(w) * (y / 2) + (x & ~1);
                reinterpret_cast<QRgb*>(img.scanLine(y))[x] = yuv(p[qsizetype(w) * y + x], c[0], c[1]);
            }
    } else {
        std::fprintf(stderr, "unknown format %s\n", fmt.constData());
        return 2;
    }
    return img.save(QString::fromLocal8Bit(out)) ? 0 : 2;
}

inline int dist(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

inline bool isBlack(QRgb c)
{
    return qRed(c) < 8 && qGreen(c) < 8 && qBlue(c) < 8;
}

// Finds the scaled picture inside the window and compares it with the
// reference, pixel by pixel, away from the reference's colour edges where the
// scaling filter legitimately mixes neighbours.
int picture(const char* shotPath, int wx, int wy, int ww, int wh, const char* refPath, int skipRows = 0)
{
    const QImage shot = QImage(QString::fromLocal8Bit(shotPath)).convertToFormat(QImage::Format_RGB32);
    const QImage ref = QImage(QString::fromLocal8Bit(refPath)).convertToFormat(QImage::Format_RGB32);
    if (shot.isNull() || ref.isNull()) {
        std::printf("cannot read the images\n");
        return 2;
    }
    const QRect win = QRect(wx, wy, ww, wh).intersected(shot.rect());
    // The video widget is black around the picture. Its vertical extent is the
    // black run in the window's leftmost column, between menu and status bar.
    const int col = win.left() + 1;
    int top = -1, bottom = -1;
    for (int y = win.top(); y <= win.bottom(); ++y) {
        const bool black = isBlack(shot.pixel(col, y));
        if (black && top < 0)
            top = y;
        if (!black && top >= 0) {
            bottom = y;
            break;
        }
    }
    if (top < 0 || bottom < 0 || bottom - top < 50) {
        std::printf("no black widget area found in column %d (window %dx%d+%d+%d)\n", col, ww, wh, wx, wy);
        return 1;
    }
    const int mid = (top + bottom) / 2;
    int left = -1;
    for (int x = win.left(); x <= win.right(); ++x)
        if (!isBlack(shot.pixel(x, mid))) {
            left = x;
            break;
        }
    if (left < 0) {
        std::printf("the picture is black along row %d\n", mid);
        return 1;
    }
    // The widget centres the picture; where its last column is black as well
    // (a colour bar pattern ends in black), the centring gives the width.
    int right = -1;
    for (int x = win.right(); x > left; --x)
        if (!isBlack(shot.pixel(x, mid))) {
            right = x;
            break;
        }
    const int ph = bottom - top;
    const int centred = win.right() + 1 - left - (left - win.left());
    const int pw = right - left + 1 >= centred - 2 ? right - left + 1 : centred;
    const double expectedW = double(ph) * ref.width() / ref.height();
    std::printf("widget rows %d..%d, picture %dx%d at %d,%d (aspect expects width %.1f)\n", top, bottom - 1, pw, ph,
        left, top, expectedW);
    int failures = 0;
    if (std::abs(pw - expectedW) > 3.0) {
        std::printf("FAIL the picture's aspect ratio is not the frame's %dx%d\n", ref.width(), ref.height());
        ++failures;
    }
    const double sx = double(ref.width()) / pw, sy = double(ref.height()) / ph;
    const int rx = int(sx) + 2, ry = int(sy) + 2;
    // Reference pixels whose neighbourhood (rx, ry) holds a colour edge, found
    // through a summed-area table of the edge map.
    const int W = ref.width(), H = ref.height();
    std::vector<int> sat(size_t(W + 1) * (H + 1), 0);
    for (int y = 0; y < H; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(ref.constScanLine(y));
        const auto* next = reinterpret_cast<const QRgb*>(ref.constScanLine(std::min(y + 1, H - 1)));
        for (int x = 0; x < W; ++x) {
            const int edge = dist(row[x], row[std::min(x + 1, W - 1)]) > 2 || dist(row[x], next[x]) > 2;
            sat[size_t(y + 1) * (W + 1) + x + 1] = edge + sat[size_t(y) * (W + 1) + x + 1]
                + sat[size_t(y + 1) * (W + 1) + x] - sat[size_t(y) * (W + 1) + x];
        }
    }
    auto edges = [&](int x0, int y0, int x1, int y1) {
        x0 = std::clamp(x0, 0, W);
        x1 = std::clamp(x1, 0, W);
        y0 = std::clamp(y0, 0, H);
        y1 = std::clamp(y1, 0, H);
        return sat[size_t(y1) * (W + 1) + x1] - sat[size_t(y0) * (W + 1) + x1] - sat[size_t(y1) * (W + 1) + x0]
            + sat[size_t(y0) * (W + 1) + x0];
    };
    long compared = 0, bad = 0;
    int worst = 0;
    for (int y = top; y < bottom; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = left; x < left + pw; ++x) {
            const int fx = std::clamp(int((x - left + 0.5) * sx), 0, W - 1);
            const int fy = std::clamp(int((y - top + 0.5) * sy), 0, H - 1);
            const QRgb want = reinterpret_cast<const QRgb*>(ref.constScanLine(fy))[fx];
            if (fy < skipRows + ry + 1 || edges(fx - rx - 1, fy - ry - 1, fx + rx + 1, fy + ry + 1) != 0)
                continue;
            ++compared;
            const int d = dist(line[x], want);
            worst = std::max(worst, d);
            if (d > 1) {
                if (bad < 10)
                    std::printf("  differs at %d,%d (frame %d,%d): screen %d %d %d, reference %d %d %d\n", x, y, fx, fy,
                        qRed(shot.pixel(x, y)), qGreen(shot.pixel(x, y)), qBlue(shot.pixel(x, y)), qRed(want),
                        qGreen(want), qBlue(want));
                ++bad;
            }
        }
    }
    std::printf("compared %ld pixels away from edges: %ld differ by more than 1 (largest difference %d)\n", compared,
        bad, worst);
    for (int i = 0; i < 8; ++i) {
        const int x = left + int((i + 0.5) * pw / 8);
        const QRgb s = shot.pixel(x, mid);
        const QRgb r = ref.pixel(std::clamp(int((x - left + 0.5) * sx), 0, ref.width() - 1), ref.height() / 2);
        std::printf("  bar %d: screen %3d %3d %3d  reference %3d %3d %3d\n", i, qRed(s), qGreen(s), qBlue(s), qRed(r),
            qGreen(r), qBlue(r));
    }
    if (compared < long(pw) * ph / 4) {
        std::printf("FAIL too few flat pixels to compare\n");
        ++failures;
    }
    if (bad > compared / 1000) {
        std::printf("FAIL more than 0.1%% of the pixels differ\n");
        ++failures;
    }
    return failures ? 1 : 0;
}

QRgb screenPixel(int x, int y)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, x, y, 1, 1).toImage().pixel(0, 0);
}

// One process plays the counting signal into one end of a sound path and
// records the other end, both on the same card's clock. Frame n of the signal
// (from 1) carries n's low 16 bits left and 1 + its high bits right, so
// silence (0, 0) never looks like signal and a lost, repeated or reordered
// frame shows. Whenever a block is recorded, both stream positions are taken
// at that instant (frames handed over minus / plus what the devices still
// hold), so the age of a recorded frame on the recording side and of the same
// frame on the playing side give the pass-through latency, without any
// wall-clock time stamps.
//
// Prints one line of key=value pairs: frames lost (signal frames that never
// arrived), silence inserted (silent frames between the first and the last
// signal frame), discontinuities, repeated and foreign frames, the latency
// (median, p95, max, min), and the xruns of this process's own streams (which
// would make the figures meaningless). Exit status 0 when the measurement
// itself went well.
int audioLoop(const char* playName, const char* recName, double seconds)
{
    constexpr unsigned kRate = 48000;
    constexpr int kChannels = 2;
    const long lead = kRate / 2, frames = long(seconds * kRate), tail = kRate;
    const long total = lead + frames + tail;
    korvane::probe::LoopDevices devices;
    const int err = devices.open(playName, recName);
    if (err < 0) {
        std::printf("audio-loop: %s\n", snd_strerror(err));
        return 2;
    }
    snd_pcm_t* play = devices.play;
    snd_pcm_t* rec = devices.rec;
    auto sample = [&](long k, int c) -> int16_t {
        if (k < lead || k >= lead + frames)
            return 0;
        const long n = k - lead + 1;
        return c == 0 ? int16_t(uint16_t(n & 0xffff)) : int16_t(1 + (n >> 16));
    };
    std::vector<int16_t> recorded;
    std::vector<double> latencyMs;
    korvane::probe::LoopCounts counts;
    const long& written = counts.written;
    korvane::probe::playAndRecord(devices, total, total + kRate / 2, recorded, counts, sample, [] {},
        [&](snd_pcm_sframes_t r, const int16_t* in, long before) {
            if (r <= 0)
                return;
            snd_pcm_sframes_t playDelay = 0, recDelay = 0;
            if (snd_pcm_delay(play, &playDelay) >= 0 && snd_pcm_delay(rec, &recDelay) >= 0) {
                const long playPos = written - long(playDelay);
                const long recPos = before + long(r) + long(recDelay);
                for (long i = 0; i < r; ++i) {
                    const long lo = uint16_t(in[size_t(i * kChannels)]), hi = in[size_t(i * kChannels + 1)];
                    if (hi < 1)
                        continue;
                    const long n = (hi - 1) * 65536 + lo;
                    const long k = lead + n - 1;
                    latencyMs.push_back(double((playPos - k) - (recPos - (before + i))) * 1000.0 / kRate);
                    break;
                }
            }
        });
    const long playXruns = counts.playXruns, recXruns = counts.recXruns;

    long signal = 0, inserted = 0, foreign = 0, repeated = 0, gaps = 0, prev = 0, first = 0;
    long silentRun = 0;
    std::vector<bool> seen(size_t(frames) + 1, false);
    for (size_t i = 0; i + 1 < recorded.size(); i += 2) {
        const long lo = uint16_t(recorded[i]), hi = recorded[i + 1];
        if (lo == 0 && hi == 0) {
            if (first)
                ++silentRun;
            continue;
        }
        const long n = (hi - 1) * 65536 + lo;
        if (hi < 1 || n < 1 || n > frames) {
            ++foreign;
            continue;
        }
        ++signal;
        inserted += silentRun; // silence with signal on both sides of it
        silentRun = 0;
        if (!first)
            first = n;
        if (seen[size_t(n)])
            ++repeated;
        seen[size_t(n)] = true;
        if (prev && n != prev + 1)
            ++gaps; // a jump either way
        prev = n;
    }
    const long lost = long(std::count(seen.begin() + 1, seen.end(), false));
    std::sort(latencyMs.begin(), latencyMs.end());
    auto q = [&](double p) {
        return latencyMs.empty() ? -1.0
                                 : latencyMs[std::min(latencyMs.size() - 1, size_t(p * double(latencyMs.size())))];
    };
    std::printf("sent=%ld received=%ld lost=%ld gaps=%ld inserted=%ld repeated=%ld foreign=%ld latency_median_ms=%.1f "
                "latency_p95_ms=%.1f latency_max_ms=%.1f latency_min_ms=%.1f probe_xruns=%ld\n",
        frames, signal, lost, gaps, inserted, repeated, foreign, q(0.5), q(0.95), q(1.0), q(0.0), playXruns + recXruns);
    return playXruns + recXruns == 0 && !latencyMs.empty() ? 0 : 1;
}

} // namespace

int audioTone(const char* playName, const char* recName, double seconds);
int usbGrab(const char* dev, const char* fcc, int w, int h, int count, double seconds, const char* dir);
int mjpegEqual(const char* jpegPath, const char* ppmPath);

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: korvane-sysprobe dialog|frame|picture|pixel|wait-pixel|audio-loop|audio-tone|grab|mjpeg-equal ...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const QByteArray cmd = argv[1];
    if (cmd == "audio-loop" && argc == 5)
        return audioLoop(argv[2], argv[3], std::atof(argv[4]));
    if (cmd == "audio-tone" && argc == 5)
        return audioTone(argv[2], argv[3], std::atof(argv[4]));
    if (cmd == "frame" && argc == 7) {
        QGuiApplication app(argc, argv);
        return frame(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
    }
    if (cmd == "picture" && (argc == 8 || argc == 9)) {
        QGuiApplication app(argc, argv);
        return picture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
            argv[7], argc == 9 ? std::atoi(argv[8]) : 0);
    }
    if (cmd == "grab" && argc == 9)
        return usbGrab(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
            std::atof(argv[7]), argv[8]);
    if (cmd == "mjpeg-equal" && argc == 4) {
        QGuiApplication app(argc, argv);
        return mjpegEqual(argv[2], argv[3]);
    }
    if (cmd == "color" && argc == 5) {
        QGuiApplication app(argc, argv);
        const QRgb c = QImage(QString::fromLocal8Bit(argv[2])).pixel(std::atoi(argv[3]), std::atoi(argv[4]));
        std::printf("%d %d %d\n", qRed(c), qGreen(c), qBlue(c));
        return 0;
    }
    if (cmd == "pixel" && argc == 4) {
        QGuiApplication app(argc, argv);
        const QRgb c = screenPixel(std::atoi(argv[2]), std::atoi(argv[3]));
        std::printf("%d %d %d\n", qRed(c), qGreen(c), qBlue(c));
        return 0;
    }
    if (cmd == "wait-pixel" && argc >= 9) {
        QGuiApplication app(argc, argv);
        const QRgb want = qRgb(std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
        const int tol = std::atoi(argv[7]);
        const qint64 limit = std::atoll(argv[8]) * 1000;
        QElapsedTimer t;
        t.start();
        if (argc > 9) {
            QStringList args;
            for (int i = 10; i < argc; ++i)
                args << QString::fromLocal8Bit(argv[i]);
            if (QProcess::execute(QString::fromLocal8Bit(argv[9]), args) != 0) {
                std::printf("command failed\n");
                return 2;
            }
        }
        while (t.elapsed() < limit) {
            const QRgb c = screenPixel(std::atoi(argv[2]), std::atoi(argv[3]));
            if (dist(c, want) <= tol) {
                std::printf("%lld\n", static_cast<long long>(t.elapsed()));
                return 0;
            }
            QThread::msleep(10);
        }
        std::printf("timeout\n");
        return 1;
    }
    if (cmd == "dialog") {
        QApplication app(argc, argv);
        DeviceDialog d;
        DeviceDialogTest::print(d);
        return 0;
    }
    return usage();
}
