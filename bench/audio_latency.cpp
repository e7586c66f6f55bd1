// Measures the sound pass-through at 48000 Hz with the program's period (1024
// frames) and buffer (4096 frames): AudioThread runs between two real-time
// devices (the test device of tests/audio in its clocked mode) that stamp
// every transfer. The capture device delivers a frame counter, so the frames
// that reach the playback device show what was lost; the playback device's
// underruns show how much silence a sound card would have played meanwhile.
// For each block the event log gives
//   read -> write:   from the moment ALSA hands the block to the thread until
//                    the thread hands it to the playback device;
//   capture -> read: from the first frame's sampling instant until the read;
//   pass-through:    from a frame's sampling instant until it is played.
//
// Side by side in one run, as the reference: the plain blocking loop that
// the pass-through once was (readi of 1024 frames, writei, ALSA's default
// start threshold, the rest of a block dropped after an underrun). Each runs
// idle and loaded; loaded means the process is held to two CPUs and a busy
// loop spins on each of them.
//
//   audio_latency [--seconds N] [--cpus N]

#include "audio/AudioThread.h"

#include "AlsaSandbox.h"

#include <QCoreApplication>
#include <QThread>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sched.h>
#include <thread>
#include <vector>

using korvane::test::AlsaSandbox;

namespace {

constexpr double kRate = 48000;
constexpr snd_pcm_uframes_t kBlock = 1024;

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
        std::printf("    %-34s n=%-5zu min %8.3f  median %8.3f  p95 %8.3f  max %8.3f %s\n", name, v.size(),
            at(0) * scale, at(0.5) * scale, at(0.95) * scale, at(1.0) * scale, unit);
    }
};

long long field(const QString& line, const char* name)
{
    const QString key = QLatin1Char(' ') + QLatin1String(name) + QLatin1Char('=');
    const qsizetype at = line.indexOf(key);
    return at < 0 ? -1 : line.mid(at + key.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
}

// The pass-through as it was first written: blocking reads of a whole
// block, ALSA's default software parameters, an underrun drops the rest of
// the block.
void referenceLoop(const std::atomic<bool>& running)
{
    snd_pcm_t* cap = nullptr;
    snd_pcm_t* pb = nullptr;
    if (snd_pcm_open(&cap, "cap", SND_PCM_STREAM_CAPTURE, 0) < 0)
        return;
    if (snd_pcm_open(&pb, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        snd_pcm_close(cap);
        return;
    }
    for (snd_pcm_t* pcm : {cap, pb}) {
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(pcm, hw);
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
        snd_pcm_hw_params_set_channels(pcm, hw, 2);
        unsigned rate = unsigned(kRate);
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
        snd_pcm_uframes_t buffer = 4 * kBlock, period = kBlock;
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
        snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
        snd_pcm_hw_params(pcm, hw);
        snd_pcm_prepare(pcm);
    }
    std::vector<int16_t> buf(kBlock * 2);
    while (running) {
        const snd_pcm_sframes_t n = snd_pcm_readi(cap, buf.data(), kBlock);
        if (n == -EPIPE) {
            snd_pcm_prepare(cap);
            continue;
        }
        if (n <= 0)
            continue;
        snd_pcm_sframes_t done = 0;
        while (done < n && running) {
            const snd_pcm_sframes_t w = snd_pcm_writei(pb, buf.data() + done * 2, snd_pcm_uframes_t(n - done));
            if (w == -EPIPE) {
                snd_pcm_prepare(pb);
                break;
            }
            if (w < 0)
                break;
            done += w;
        }
    }
    snd_pcm_drain(pb);
    snd_pcm_close(cap);
    snd_pcm_close(pb);
}

struct Outcome {
    double passMedianMs = 0;
    long lost = 0;
    long inserted = 0;
};

Outcome measure(bool reference, int loadThreads, double seconds)
{
    AlsaSandbox alsa;
    if (!alsa.install(QStringLiteral(
            "pcm.cap { type korvanetest tag cap log \"@DIR@/events.log\" realtime true verbose true }\n"
            "pcm.default { type korvanetest tag pb log \"@DIR@/events.log\" data \"@DIR@/out.raw\" realtime true "
            "verbose true }\n"))) {
        std::fprintf(stderr, "cannot write the ALSA configuration\n");
        return {};
    }

    std::atomic<bool> spinning {true};
    std::vector<std::thread> load;
    for (int i = 0; i < loadThreads; ++i)
        load.emplace_back([&spinning] {
            volatile unsigned long x = 0;
            while (spinning.load(std::memory_order_relaxed))
                x = x + 1;
        });

    if (reference) {
        std::atomic<bool> running {true};
        std::thread loop(referenceLoop, std::cref(running));
        QThread::msleep(static_cast<unsigned long>(seconds * 1000));
        running = false;
        loop.join();
    } else {
        AudioThread thread(QStringLiteral("cap"));
        thread.start();
        QThread::msleep(static_cast<unsigned long>(seconds * 1000));
        thread.stop();
        thread.wait();
    }
    spinning = false;
    for (std::thread& t : load)
        t.join();

    // Sampling instant of every captured frame: each start of the capture
    // device begins a run whose frames follow its clock.
    struct Run {
        long long startNs, firstFrame;
    };
    std::vector<Run> runs;
    std::map<long long, long long> readAt; // first frame of a block -> read time
    Stats readToWrite, captureToRead, passThrough;
    int underruns = 0, overruns = 0, blocksRead = 0, blocksWritten = 0;
    long long dryNs = -1;
    double insertedFrames = 0;

    for (const QString& line : alsa.eventLines()) {
        const bool cap = line.startsWith(QLatin1String("cap "));
        const QString what = line.section(QLatin1Char(' '), 1, 1);
        if (what == QLatin1String("start") && cap) {
            runs.push_back({field(line, "t"), field(line, "total")});
        } else if (what == QLatin1String("start")) {
            if (dryNs >= 0)
                insertedFrames += double(field(line, "t") - dryNs) * 1e-9 * kRate;
            dryNs = -1;
        } else if (what == QLatin1String("underrun")) {
            ++underruns;
            dryNs = field(line, "dry");
        } else if (what == QLatin1String("overrun")) {
            ++overruns;
        } else if (what == QLatin1String("xfer") && cap) {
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

    // The counter as it reached the playback device: every gap is lost sound.
    const QByteArray out = alsa.data(QStringLiteral("out.raw"));
    const auto* s = reinterpret_cast<const uint16_t*>(out.constData());
    long lost = 0, played = long(out.size() / 4);
    for (long i = 1; i < played; ++i) {
        const long prev = long(s[2 * i - 2]) | long(s[2 * i - 1]) << 16;
        const long now = long(s[2 * i]) | long(s[2 * i + 1]) << 16;
        if (now > prev + 1)
            lost += now - prev - 1;
    }

    std::printf("  %s, %s\n",
        reference ? "reference (blocking loop, default start, drop after underrun)" : "AudioThread",
        loadThreads ? "loaded" : "idle");
    readToWrite.print("read -> write", "us", 1e6);
    captureToRead.print("capture -> read", "ms", 1e3);
    passThrough.print("pass-through (sampled -> played)", "ms", 1e3);
    std::printf("    frames lost %ld of %ld (%.2f %%), silence inserted %.0f frames (%.1f ms), playback underruns %d, "
                "capture overruns %d\n",
        lost, played + lost, played + lost ? 100.0 * double(lost) / double(played + lost) : 0.0, insertedFrames,
        insertedFrames / kRate * 1e3, underruns, overruns);
    (void)blocksRead;
    (void)blocksWritten;
    return {passThrough.at(0.5) * 1e3, lost, long(insertedFrames)};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double seconds = 5;
    int cpus = 2;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--seconds")
            seconds = QByteArray(argv[i + 1]).toDouble();
        if (QByteArray(argv[i]) == "--cpus")
            cpus = QByteArray(argv[i + 1]).toInt();
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    // Held to the first `cpus` CPUs this process may use, so that the load
    // below fills them without touching the rest of the machine.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < cpus; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &mine);
                ++taken;
            }
        cpus = taken;
        sched_setaffinity(0, sizeof mine, &mine);
    }

    std::printf("Audio pass-through, %.1f s per run between two clocked 48000 Hz devices, %d CPUs\n", seconds, cpus);
    std::printf("  one period: %.2f ms, one buffer: %.2f ms\n", 1024 / kRate * 1e3, 4096 / kRate * 1e3);
    bool ok = true;
    std::vector<std::pair<const char*, Outcome>> rows;
    for (const bool reference : {true, false})
        for (const int load : {0, cpus}) {
            const Outcome o = measure(reference, load, seconds);
            rows.push_back({reference ? (load ? "reference, loaded" : "reference, idle")
                                      : (load ? "AudioThread, loaded" : "AudioThread, idle"),
                o});
            ok = ok && o.passMedianMs > 0;
        }
    std::printf("\n  %-22s %12s %12s %18s\n", "summary", "lost", "inserted", "latency median");
    for (const auto& [name, o] : rows)
        std::printf("  %-22s %12ld %12ld %15.1f ms\n", name, o.lost, o.inserted, o.passMedianMs);
    return ok ? 0 : 1;
}
