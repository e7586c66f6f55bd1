// Measures the delay of the sound pass-through at 48000 Hz with the program's
// period (1024 frames) and buffer (4096 frames): AudioThread runs between two
// real-time devices (the test device of tests/audio in its clocked mode) that
// stamp every transfer, and the event log gives for each block
//   read -> write:  from the moment ALSA hands the block to the thread until
//                   the thread hands it to the playback device;
//   capture -> read: from the first frame's sampling instant until the read;
//   pass-through:   from a frame's sampling instant until it is played.
//
//   audio_latency [--seconds N]

#include "AudioThread.h"

#include "AlsaSandbox.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using korvane::test::AlsaSandbox;

namespace {

constexpr double kRate = 48000;

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double at(double q)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    }
    void print(const char* name, const char* unit, double scale)
    {
        std::printf("  %-26s n=%-5zu min %8.3f  median %8.3f  p95 %8.3f  max %8.3f %s\n", name, v.size(), at(0) * scale,
            at(0.5) * scale, at(0.95) * scale, at(1.0) * scale, unit);
    }
};

long long field(const QString& line, const char* name)
{
    const QString key = QLatin1String(name) + QLatin1Char('=');
    const qsizetype at = line.indexOf(key);
    return at < 0 ? -1 : line.mid(at + key.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double seconds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--seconds")
            seconds = QByteArray(argv[i + 1]).toDouble();

    AlsaSandbox alsa;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    if (!alsa.install(QStringLiteral(
            "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true verbose true }\n"
            "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" realtime true verbose true }\n"))) {
        std::fprintf(stderr, "cannot write the ALSA configuration\n");
        return 1;
    }

    AudioThread thread(QStringLiteral("cap"));
    thread.start();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    thread.stop();
    thread.wait();

    // Sampling instant of every captured frame: each start of the capture
    // device begins a run whose frames follow its clock.
    struct Run {
        long long startNs, firstFrame;
    };
    std::vector<Run> runs;
    std::map<long long, long long> readAt; // first frame of a block -> read time
    Stats readToWrite, captureToRead, passThrough;
    int underruns = 0, overruns = 0, blocksRead = 0, blocksWritten = 0;
    QString params;

    for (const QString& line : alsa.eventLines()) {
        const bool cap = line.startsWith(QLatin1String("cap "));
        const QString what = line.section(QLatin1Char(' '), 1, 1);
        if (what == QLatin1String("hw_params") && cap)
            params = line.section(QLatin1Char(' '), 2);
        else if (what == QLatin1String("start") && cap)
            runs.push_back({field(line, "t"), field(line, "total")});
        else if (what == QLatin1String("underrun"))
            ++underruns;
        else if (what == QLatin1String("overrun"))
            ++overruns;
        else if (what == QLatin1String("xfer") && cap) {
            const long long first = field(line, "total");
            readAt[first] = field(line, "t");
            ++blocksRead;
            if (!runs.empty()) {
                const Run& r = runs.back();
                captureToRead.add(double(field(line, "t") - r.startNs) * 1e-9 - double(first - r.firstFrame) / kRate);
            }
        } else if (what == QLatin1String("xfer")) {
            ++blocksWritten;
            const long long first = field(line, "first");
            const long long written = field(line, "t");
            const auto read = readAt.find(first);
            if (read != readAt.end())
                readToWrite.add(double(written - read->second) * 1e-9);
            // The run the frame was captured in: the last one that began at or before it.
            const Run* run = nullptr;
            for (const Run& r : runs)
                if (r.firstFrame <= first)
                    run = &r;
            if (run) {
                const double sampled = double(run->startNs) * 1e-9 + double(first - run->firstFrame) / kRate;
                const double played = double(written) * 1e-9 + double(field(line, "queued")) / kRate;
                passThrough.add(played - sampled);
            }
        }
    }

    std::printf("Audio pass-through, %.1f s between two clocked 48000 Hz devices\n", seconds);
    std::printf("  negotiated: %s\n", qPrintable(params));
    std::printf("  one period: %.2f ms, one buffer: %.2f ms\n", 1024 / kRate * 1e3, 4096 / kRate * 1e3);
    readToWrite.print("read -> write", "us", 1e6);
    captureToRead.print("capture -> read", "ms", 1e3);
    passThrough.print("pass-through (sampled -> played)", "ms", 1e3);
    std::printf("  blocks read %d, written %d (%.1f %% lost), playback underruns %d, capture overruns %d\n", blocksRead,
        blocksWritten, blocksRead ? 100.0 * (blocksRead - blocksWritten) / blocksRead : 0.0, underruns, overruns);
    std::printf("  a full playback buffer would add up to %.2f ms to the pass-through\n", 4096 / kRate * 1e3);
    return blocksWritten > 0 ? 0 : 1;
}
