// The sound pass-through between clocks that do not agree.
//
// 1. CPU: the resampler (libspeexdsp, as the pass-through drives it: one
//    block of 1024 frames at a time, the correction changing every block) per
//    second of 48 kHz stereo, on this thread's CPU clock; side by side the
//    copy that the pass-through makes while the clocks agree, and the
//    conversion 44100 -> 48000 Hz.
// 2. Delay over time: AudioThread between two test devices in real time
//    whose clocks are apart by the given offsets (the playback device's clock
//    runs fast or slow), against the uncompensated pass-through (a plain loop
//    that copies each block as read, as the program did). The delay is read
//    from the devices' own event logs (tests/audio/DelayLog.h). Printed as a
//    table and drawn into audio_drift.png in the output directory.
//
//   audio_drift [--seconds N] [--offsets 1000,-1000,100,-100] [--out DIR] [--cpu-seconds N]

#include "audio/AlsaPcm.h"
#include "audio/AudioThread.h"
#include "audio/DriftController.h"
#include "audio/Resampler.h"

#include "AlsaSandbox.h"
#include "DelayLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

using korvane::test::AlsaSandbox;
using korvane::test::DelayPoint;

namespace {

// Counts CPU time of the calling thread alone, so sleeping and other threads' work stay out. Both
// reads of a difference must therefore come from the same thread.
double threadSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Per cent of one core for one second of sound: `audioSeconds` of it made in
// `cpuSeconds`.
double percent(double cpuSeconds, double audioSeconds)
{
    return 100 * cpuSeconds / audioSeconds;
}

// Each row times a loop over whole blocks and divides the CPU time by the length of the input
// sound those blocks hold, so rows with different input rates stay comparable.
void cpuTable(double audioSeconds)
{
    constexpr size_t kBlock = 1024;
    std::vector<int16_t> in(kBlock * 2);
    // A sine of 0.39 radians per frame, about 2980 Hz at 48000 Hz, the same in both channels.
    for (size_t i = 0; i < kBlock; ++i)
        in[2 * i] = in[2 * i + 1] = int16_t(8000 * std::sin(double(i) * 0.39));
    std::printf("Resampler CPU per second of stereo sound, blocks of %zu frames (%.0f s of sound per row)\n", kBlock,
        audioSeconds);
    std::printf("  %-44s %12s %14s\n", "path", "ms CPU/s", "% of one core");
    struct Row {
        const char* name;
        unsigned inRate, outRate;
        bool copy;
    };
    for (const Row& row : {Row {"copy (clocks agree, samples unchanged)", 48000, 48000, true},
             Row {"resampler 48000 Hz, correction every block", 48000, 48000, false},
             Row {"resampler 44100 -> 48000 Hz, correction", 44100, 48000, false}}) {
        Resampler r(2, row.inRate, row.outRate);
        std::vector<int16_t> out(r.maxOutput(kBlock) * 2);
        // Cut down to whole blocks. 120 s at 44100 Hz is 5292000 frames, which gives 5167 blocks
        // or 119.98 s; this is why the length is worked out again from the block count below.
        const size_t blocks = size_t(audioSeconds * row.inRate / kBlock);
        // Volatile, so that the read of one output sample per block must happen and the work that
        // produced it cannot be dropped as unused.
        volatile int16_t sink = 0;
        const double t0 = threadSeconds();
        for (size_t b = 0; b < blocks; ++b) {
            if (row.copy) {
                // Four bytes per frame: two channels of 16 bits.
                std::memcpy(out.data(), in.data(), kBlock * 4);
            } else {
                // Runs through 50 values from 0.001 to 0.001049, so no block has the same
                // correction as the one before it.
                r.setCorrection(0.001 + 1e-6 * double(b % 50));
                r.process(in.data(), kBlock, out.data());
            }
            sink = out[b % out.size()];
        }
        const double cpu = threadSeconds() - t0;
        (void)sink;
        // The length comes from the frames put in, not from the frames that came out.
        const double sound = double(blocks * kBlock) / row.inRate;
        std::printf("  %-44s %12.3f %14.3f\n", row.name, cpu / sound * 1e3, percent(cpu, sound));
    }

    // The drift measurement of each block: the three clock reads around the
    // two position queries, and the controller with its line fits, on one
    // clock (it never engages) with 4 ms position steps and late wake-ups.
    // The two queries themselves cost what the device's plug-in makes them.
    {
        DriftController c;
        const size_t blocks = size_t(audioSeconds * 48000 / kBlock);
        uint32_t seed = 1;
        // A fixed seed gives the same sequence in each run. The upper 24 bits divided by 2^24 lie
        // in [0, 1); the unsigned multiplication is meant to wrap.
        auto jitter = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return double(seed >> 8) / double(1u << 24);
        };
        volatile double sink = 0;
        const double t0 = threadSeconds();
        for (size_t b = 0; b < blocks; ++b) {
            timespec ts {};
            for (int i = 0; i < 3; ++i) {
                clock_gettime(CLOCK_MONOTONIC, &ts);
                // The volatile sum keeps the clock reads' results in use; the factor only keeps it
                // small.
                sink = sink + double(ts.tv_nsec) * 1e-18;
            }
            // The wake-up for block b comes when its last frame is due, plus up to 5 ms: for b = 0
            // that is between 21.3 and 26.3 ms.
            const double t = double(b + 1) * kBlock / 48000 + 0.005 * jitter();
            DriftController::Observation o;
            o.captureTime = t;
            o.playbackTime = t + 2e-6;
            o.captureSpread = o.playbackSpread = 1e-6;
            // Rounds down to steps of 192 frames, or 4 ms. At t = 23.5 ms, 1128 frames have
            // passed, and the position reads 960 frames, or 20 ms.
            o.captured = std::floor(t * 48000 / 192) * 192 / 48000;
            // Playback trails by 40 ms, so the first positions are negative; floor still rounds
            // them downwards, where a cast to an integer would round towards zero.
            o.played = std::floor((t - 0.04) * 48000 / 192) * 192 / 48000;
            // 40 ms, shifted by the difference between the stepped capture position and the frames
            // read so far. With 20 ms captured and one block (21.33 ms) read, it is 38.67 ms.
            o.delay = 0.04 + (o.captured - double(b + 1) * kBlock / 48000);
            c.update(o);
        }
        const double cpu = threadSeconds() - t0;
        const double sound = double(blocks * kBlock) / 48000;
        std::printf("  %-44s %12.3f %14.3f\n", "drift measurement (clocks, controller)", cpu / sound * 1e3,
            percent(cpu, sound));
        if (c.engaged())
            std::printf("  (the controller engaged on one clock)\n");
    }
}

// The pass-through as it was before: the same negotiation, start threshold
// and transfers as AudioThread, each block written as read.
void plainLoop(const std::atomic<bool>& running)
{
    namespace alsa = korvane::alsa;
    alsa::Pcm cap, pb;
    // A device that does not open ends the loop before any transfer. measure() still waits out its
    // time and then joins.
    if (alsa::open(cap, "cap", SND_PCM_STREAM_CAPTURE) < 0 || alsa::open(pb, "default", SND_PCM_STREAM_PLAYBACK) < 0)
        return;
    // Both devices get the same settings. The alloca'd parameter block is released only when the
    // function returns, which is fine for two rounds.
    for (snd_pcm_t* pcm : {cap.get(), pb.get()}) {
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(pcm, hw);
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
        snd_pcm_hw_params_set_channels(pcm, hw, 2);
        unsigned rate = 48000;
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
        // At 48000 Hz the period is 21.3 ms and the buffer, four periods, 85.3 ms.
        snd_pcm_uframes_t buffer = 4096, period = 1024;
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
        snd_pcm_hw_params(pcm, hw);
    }
    QString error;
    alsa::setPlaybackSwParams(pb.get(), 1024, error);
    snd_pcm_prepare(cap.get());
    snd_pcm_prepare(pb.get());
    std::vector<int16_t> buf(1024 * 2);
    while (running) {
        const snd_pcm_sframes_t n = alsa::readCapture(cap.get(), buf.data(), 1024, 1024);
        // After a failed read the device is prepared again, and going back to the loop's head
        // tests `running`, so a stop request is still seen.
        if (n < 0) {
            snd_pcm_prepare(cap.get());
            continue;
        }
        snd_pcm_sframes_t done = 0;
        // A write may take fewer frames than offered. If 600 of 1024 are taken, the next round
        // offers the other 424, starting at sample 1200 because each frame has two samples.
        while (done < n && running) {
            const snd_pcm_sframes_t w
                = alsa::writePlayback(pb.get(), buf.data() + done * 2, snd_pcm_uframes_t(n - done));
            // Leaves `done` as it is, so the rest of the block is offered again after an underrun
            // and no frame of it is lost. If prepare fails, the test below gives the block up.
            if (w == -EPIPE && snd_pcm_prepare(pb.get()) >= 0)
                continue;
            if (w < 0)
                break;
            done += w;
        }
    }
    // Discards what is still queued instead of playing it out, so the join in measure() does not
    // wait for the buffer to drain.
    snd_pcm_drop(pb.get());
}

// What one run was given and what its event log showed. `ppm` is the playback clock's offset,
// whereas label() prints the offset seen from the other side.
struct Run {
    double ppm;
    bool compensated;
    std::vector<DelayPoint> delay;
    int underruns = 0;
    int overruns = 0;
};

// Both kinds of run use the same device definitions and differ only in the code between the
// devices. The log is read after the thread has ended, so nothing is still writing to it.
Run measure(double playbackPpm, bool compensated, double seconds)
{
    Run run {playbackPpm, compensated, {}};
    // Has to be set up before either thread starts, because the names "cap" and "default" that
    // they open are defined in its configuration.
    AlsaSandbox alsa;
    alsa.install(QStringLiteral(
        "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true verbose true }\n"
        "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" realtime true verbose true clock_ppm %1 }\n")
                     .arg(playbackPpm));
    if (compensated) {
        AudioThread thread(QStringLiteral("cap"));
        thread.start();
        QThread::msleep(static_cast<unsigned long>(seconds * 1000));
        thread.stop();
        thread.wait();
    } else {
        // Outlives the loop thread that holds a reference to it, since the join comes before the
        // end of this block.
        std::atomic<bool> running {true};
        std::thread loop(plainLoop, std::cref(running));
        QThread::msleep(static_cast<unsigned long>(seconds * 1000));
        running = false;
        loop.join();
    }
    const QStringList lines = alsa.eventLines();
    run.delay = korvane::test::passThroughDelays(lines, 48000, 0, 48000);
    // Each line begins with the tag given to the device above, then the event's name.
    for (const QString& l : lines) {
        if (l.startsWith(QLatin1String("pb underrun")))
            ++run.underruns;
        if (l.startsWith(QLatin1String("cap overrun")))
            ++run.overruns;
    }
    return run;
}

// Mean delay over [from, to) seconds, or -1.
double meanIn(const Run& r, double from, double to)
{
    double s = 0;
    int n = 0;
    // The end is left out. The marks in main are at least 1 s apart with windows of 1 s, so no
    // point counts in two columns.
    for (const DelayPoint& p : r.delay)
        if (p.t >= from && p.t < to) {
            s += p.ms;
            ++n;
        }
    return n ? s / n : -1;
}

// Turns the playback clock's offset into the capture clock's. For 1000 ppm, 1 / 1.001 - 1 is
// -0.000999, shown as -999 ppm; for -1000 ppm it is 1001 ppm.
QString label(const Run& r)
{
    // The capture clock against the playback clock, as the program states it.
    const double capture = (1 / (1 + r.ppm * 1e-6) - 1) * 1e6;
    return QStringLiteral("%1 %2 ppm").arg(r.compensated ? "AudioThread" : "unkompensiert").arg(capture, 0, 'f', 0);
}

// Goes through the points twice: first for the range of the vertical axis, then to draw. `seconds`
// must be above zero, as the horizontal scale divides by it.
void plot(const std::vector<Run>& runs, double seconds, const QString& path)
{
    const int w = 900, h = 480, left = 60, right = 230, top = 20, bottom = 40;
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    double lo = 1e9, hi = -1e9;
    for (const Run& r : runs)
        for (const DelayPoint& d : r.delay) {
            lo = std::min(lo, d.ms);
            hi = std::max(hi, d.ms);
        }
    // The axis ends on tens within 0 to 200 ms: delays from 37.2 to 64.8 ms give an axis from 30
    // to 70.
    lo = std::floor(std::max(0.0, lo) / 10) * 10;
    hi = std::ceil(std::min(200.0, hi) / 10) * 10;
    // Without points, or with all of them on the same ten, the range would be empty or inverted
    // and at() would divide by zero or flip the axis.
    if (hi <= lo)
        hi = lo + 10;
    const QRectF area(left, top, w - left - right, h - top - bottom);
    // Image rows count downwards, so a longer delay is subtracted from the bottom edge.
    auto at = [&](double t, double ms) {
        return QPointF(area.left() + t / seconds * area.width(), area.bottom() - (ms - lo) / (hi - lo) * area.height());
    };
    p.setPen(QColor(200, 200, 200));
    // The small allowance keeps rounding in the sum from losing the last grid line.
    for (double ms = lo; ms <= hi + 1e-9; ms += 10) {
        p.drawLine(at(0, ms), at(seconds, ms));
        p.setPen(Qt::black);
        p.drawText(QRectF(0, at(0, ms).y() - 8, left - 6, 16), Qt::AlignRight | Qt::AlignVCenter, QString::number(ms));
        p.setPen(QColor(200, 200, 200));
    }
    p.setPen(Qt::black);
    for (double t = 0; t <= seconds + 1e-9; t += std::max(1.0, std::round(seconds / 10)))
        p.drawText(QRectF(at(t, lo).x() - 20, area.bottom() + 4, 40, 16), Qt::AlignCenter, QString::number(t));
    p.drawRect(area);
    p.drawText(QRectF(left, h - 18, area.width(), 16), Qt::AlignCenter, QStringLiteral("Zeit (s)"));
    p.save();
    p.translate(14, area.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-80, -10, 160, 20), Qt::AlignCenter, QStringLiteral("Verzögerung (ms)"));
    p.restore();
    const QColor colours[] = {QColor(0, 90, 200), QColor(200, 40, 40), QColor(0, 150, 70), QColor(200, 120, 0),
        QColor(120, 60, 170), QColor(80, 80, 80)};
    int legend = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& r = runs[i];
        // main pushes two runs per offset, compensated first, so i / 2 gives both the same colour.
        // After six offsets the colours repeat.
        QPen pen(colours[(i / 2) % 6], r.compensated ? 2.0 : 1.2);
        if (!r.compensated)
            pen.setStyle(Qt::DashLine);
        p.setPen(pen);
        QPolygonF line;
        // Delays beyond the axis are drawn along its edge and do not leave the plot area.
        for (const DelayPoint& d : r.delay)
            line << at(d.t, std::clamp(d.ms, lo, hi));
        p.drawPolyline(line);
        const double y = top + 10 + 20 * legend++;
        p.drawLine(QPointF(w - right + 12, y), QPointF(w - right + 40, y));
        p.setPen(Qt::black);
        p.drawText(QRectF(w - right + 46, y - 8, right - 50, 16), Qt::AlignLeft | Qt::AlignVCenter, label(r));
    }
    // Painting has to be finished before the image is saved.
    p.end();
    img.save(path);
}

} // namespace

int main(int argc, char** argv)
{
    // Drawing text into an image needs the GUI application for its fonts, although no window is
    // shown.
    QGuiApplication app(argc, argv);
    double seconds = 20, cpuSeconds = 120;
    QString outDir = QStringLiteral(".");
    std::vector<double> offsets {1000, -1000, 100, -100};
    // Stops one short of the end, so an option always has a value after it; an option in last
    // place is passed over.
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--seconds")
            seconds = QByteArray(argv[i + 1]).toDouble();
        else if (a == "--cpu-seconds")
            cpuSeconds = QByteArray(argv[i + 1]).toDouble();
        else if (a == "--out")
            outDir = QString::fromLocal8Bit(argv[i + 1]);
        else if (a == "--offsets") {
            // The given list replaces the default one. "500,-500" makes four runs, two per offset.
            offsets.clear();
            for (const QByteArray& o : QByteArray(argv[i + 1]).split(','))
                offsets.push_back(o.toDouble());
        }
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        std::fprintf(stderr, "  log: %s\n", qPrintable(text));
    });

    cpuTable(cpuSeconds);

    std::printf(
        "\nDelay over time, %.0f s per run: the playback clock runs the given ppm off the capture clock\n", seconds);
    // plot() relies on this order: the compensated run of an offset, directly followed by its
    // plain one.
    std::vector<Run> runs;
    for (const double ppm : offsets)
        for (const bool compensated : {true, false})
            runs.push_back(measure(ppm, compensated, seconds));

    std::printf("  %-28s", "mean delay (ms) at t =");
    std::vector<double> marks;
    // About eight columns. For 20 s the step is 2.5 rounded to 3, which gives 1, 4, 7, 10, 13, 16
    // and 19 s.
    for (double t = 1; t < seconds; t += std::max(1.0, std::round(seconds / 8)))
        marks.push_back(t);
    for (const double t : marks)
        std::printf(" %6.0fs", t);
    std::printf(" %9s %9s\n", "underruns", "overruns");
    bool ok = true;
    for (const Run& r : runs) {
        std::printf("  %-28s", qPrintable(label(r)));
        for (const double t : marks)
            std::printf(" %7.1f", meanIn(r, t - 0.5, t + 0.5));
        std::printf(" %9d %9d\n", r.underruns, r.overruns);
        // A run without a single delay point makes the exit status 1, but the table and the plot
        // are still completed.
        ok = ok && !r.delay.empty();
    }
    QDir().mkpath(outDir);
    const QString png = QDir(outDir).absoluteFilePath(QStringLiteral("audio_drift.png"));
    plot(runs, seconds, png);
    std::printf("\n  plot: %s\n", qPrintable(png));
    return ok ? 0 : 1;
}
