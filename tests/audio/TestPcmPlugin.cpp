// A small virtual sound device for the audio tests: an ALSA I/O plug-in, so
// that the program talks to libasound exactly as it does to a sound card and
// all of ALSA's parameter refinement and read/write logic runs for real. What
// a card would do in hardware this device does by configuration:
//
//   pcm.x {
//     type korvanetest
//     tag "cap"                # name in the event log
//     log "/path/events"       # one line per event (open, hw_params, start, ...)
//     data "/path/out.raw"     # playback: accepted frames are appended here (up to 16 MiB)
//     rates [44100]            # accepted rates (default 8000..192000)
//     channels [1]             # accepted channel counts (default 1..8)
//     formats ["S16_LE"]       # accepted formats (default S16_LE S32_LE)
//     access "RW_NONINTERLEAVED" # the only access offered (default: interleaved, rw and mmap)
//     periods 2                # fixed number of periods
//     period_bytes 2048        # fixed period size in bytes (512 frames of S16_LE stereo)
//     realtime true            # the position follows the clock at the rate
//     clock_ppm -1000          # realtime: the device's clock runs this many ppm
//                              # fast (negative: slow) against CLOCK_MONOTONIC
//     tone 3000                # capture delivers a sine of this many Hz (amplitude
//                              # 10000, every channel) instead of the counter
//     stalled true             # never delivers and never consumes
//     silent true              # capture delivers zeros instead of the pattern
//     short_writes true        # playback accepts at most 300 frames per write
//     xrun_at 4096             # one xrun once this many frames have been transferred
//     error_at 4096            # the transfer at this frame fails once with EIO
//     fail_from 4096           # every transfer from this frame on fails with ENODEV
//     limit 8192               # capture: no more than this many frames in all
//     stall_every 1000         # realtime capture: once this many ms, the position stands
//     stall_ms 10              # still for this long and then catches up at once, as the
//                              # transfers of an emulated USB bus do
//     step 600                 # realtime capture: the position moves this many frames at
//                              # a time and the descriptor wakes once a step, whatever the
//                              # reader's period, as dsnoop's does at its slave's period ends
//     stall_after 4096         # playback: plays this many frames in all, then no more,
//                              # with room left in its buffer
//     suspend_at 4096          # suspends (as in a system suspend) once this many frames
//                              # have been transferred
//     resume "eagain 5"        # after a suspend: "ok" (default) resumes at once,
//                              # "eagain N" answers -EAGAIN N times first,
//                              # "unsupported" cannot resume (-ENOSYS), only a prepare helps
//     sw_params_error -5       # installing software parameters fails (not the
//                              # defaults ALSA installs with the hardware parameters)
//     open_error -16           # opening fails with this code
//     hw_params_error -5       # installing the parameters fails with it
//     verbose true             # log every transfer with a timestamp
//     gone "/path/gone"        # while this file exists the device's server is gone, as a
//                              # sound server that quits or restarts: a running device that
//                              # sees it stays broken for good (its position answers -EPIPE,
//                              # also after a prepare), and opening fails with -ECONNREFUSED
//     gone_prepare -5          # what a prepare answers on a device broken by "gone" (default 0)
//     hang "poll_revents"      # this call blocks, as a plug-in that waits on a lock that is
//                              # never released: "poll_revents", "transfer", "prepare" or
//                              # "close"; until korvanetest_release() is called
//     hang_at 4096             # ... once this many frames have been transferred (default 0);
//                              # only the first device that gets there after a release
//                              # (or the start) blocks, and a device blocks only once
//   }
//
// Besides the events, "hw_params" and "sw_params" log what the device was
// asked for (period and buffer; start and stop thresholds, minimum room).
//
// korvanetest_hung() tells how many calls are blocked by "hang" right now.
//
// Capture data is a frame counter: channel 0 holds the low and channel 1 the
// high 16 bits of the frame's index since open, further channels index + c.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kMaxDataBytes = 16 << 20;

struct TestPcm {
    snd_pcm_ioplug_t io {};
    std::string tag = "pcm";
    int logFd = -1;
    int dataFd = -1;
    int timerFd = -1;
    bool realtime = false;
    double clockPpm = 0;
    double toneHz = 0;
    bool stalled = false;
    bool silent = false;
    bool shortWrites = false;
    bool verbose = false;
    long long xrunAt = -1;
    long long errorAt = -1;
    long long failFrom = -1;
    long long limit = -1;
    long long stallAfter = -1;
    long long stallEveryMs = 0;
    long long stallMs = 0;
    long long stepFrames = 0;
    long long suspendAt = -1;
    int resumeEagain = 0; // -EAGAIN answers still to give before a resume succeeds
    bool resumeUnsupported = false;
    int hwParamsError = 0;
    int swParamsError = 0;
    int swParamsCalls = 0;
    std::string gonePath;
    int gonePrepare = 0;
    bool broken = false; // saw its server go: stays broken until closed
    std::string hangCall;
    long long hangAt = 0;
    bool hung = false;

    bool started = false;
    bool drainSeen = false;
    int64_t startNs = 0;
    uint64_t hwPos = 0; // capture: frames produced, playback: frames played, since the last prepare
    uint64_t dataBytes = 0;
    uint64_t producedBefore = 0; // capture frames produced before the last prepare
    uint64_t playedBefore = 0; // playback frames played before the last prepare
    uint64_t total = 0; // frames transferred since open
    bool pendingFail = false;
    snd_pcm_uframes_t availMin = 1;
    snd_pcm_uframes_t boundary = 0;
};

int64_t nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void logLine(TestPcm* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logLine(TestPcm* t, const char* fmt, ...)
{
    if (t->logFd < 0)
        return;
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s ", t->tag.c_str());
    va_list ap;
    va_start(ap, fmt);
    n += std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    if (n > int(sizeof line) - 2)
        n = int(sizeof line) - 2;
    line[n++] = '\n';
    // One write per line: lines of several devices never interleave.
    [[maybe_unused]] ssize_t w = write(t->logFd, line, n);
}

// A device whose server went away stays broken: the connection it had is
// gone, even once a new server runs.
bool serverGone(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool brokenNow(TestPcm* t)
{
    if (!t->broken && serverGone(t->gonePath)) {
        t->broken = true;
        logLine(t, "broken total=%" PRIu64, t->total);
    }
    return t->broken;
}

// Calls blocked by "hang", and whether one has blocked since the last
// release. Never destroyed: a call may still be blocked when the process
// exits, and destroying a condition variable waits for its waiters.
struct Hang {
    std::mutex lock;
    std::condition_variable released;
    bool used = false;
    unsigned generation = 0;
    int calls = 0;
};
// Under LeakSanitizer, whose runtime the test programs bring: the plug-in is
// unloaded once its last device is closed, which takes the pointer to the
// state with it and would make the state look leaked.
extern "C" void __lsan_ignore_object(const void*) __attribute__((weak));

Hang& hang()
{
    static Hang* h = [] {
        auto* made = new Hang;
        if (__lsan_ignore_object)
            __lsan_ignore_object(made);
        return made;
    }();
    return *h;
}

// Blocks the named call of the first device that reaches hang_at, until
// korvanetest_release(). A device blocks at most once.
void maybeHang(TestPcm* t, const char* call)
{
    if (t->hangCall != call || t->hung || t->total < uint64_t(t->hangAt))
        return;
    Hang& h = hang();
    std::unique_lock<std::mutex> g(h.lock);
    if (h.used)
        return;
    h.used = true;
    t->hung = true;
    logLine(t, "hang %s total=%" PRIu64, call, t->total);
    ++h.calls;
    const unsigned generation = h.generation;
    h.released.wait(g, [&h, generation] { return h.generation != generation; });
    --h.calls;
    logLine(t, "released %s", call);
}

uint64_t appl(TestPcm* t)
{
    return uint64_t(t->io.appl_ptr);
}

// The device's own rate: its nominal rate as its clock sees it.
long double clockRate(TestPcm* t)
{
    return (long double)t->io.rate * (1 + (long double)t->clockPpm * 1e-6L);
}

// Frames the clock has let pass since the stream started.
uint64_t elapsed(TestPcm* t)
{
    return uint64_t((long double)(nowNs() - t->startNs) * clockRate(t) / 1e9L);
}

// Frames the clock had let pass at the start of the stall the stream is in
// now, or now when it is in none.
uint64_t elapsedThroughStalls(TestPcm* t)
{
    if (t->stallEveryMs <= 0 || t->stallMs <= 0)
        return elapsed(t);
    const int64_t ns = nowNs() - t->startNs;
    const int64_t into = ns % (t->stallEveryMs * 1000000);
    const int64_t upTo = into < t->stallMs * 1000000 ? ns - into : ns;
    return uint64_t((long double)upTo * clockRate(t) / 1e9L);
}

// Capture: frames the device has produced since the last prepare.
uint64_t produced(TestPcm* t)
{
    if (t->started && !t->stalled) {
        uint64_t target = t->realtime ? elapsedThroughStalls(t) : appl(t) + t->io.buffer_size;
        if (t->realtime && t->stepFrames > 0)
            target -= target % uint64_t(t->stepFrames);
        if (t->limit >= 0) {
            // Read/write access counts the frames handed over, so that frames
            // an overrun drops do not count. Memory-mapped access (the multi
            // plug-in uses it) hands nothing over through this device and
            // counts the frames produced.
            const uint64_t limit = uint64_t(t->limit);
            uint64_t cap;
            if (t->io.access == SND_PCM_ACCESS_RW_INTERLEAVED || t->io.access == SND_PCM_ACCESS_RW_NONINTERLEAVED)
                cap = appl(t) + (limit > t->total ? limit - t->total : 0);
            else
                cap = limit > t->producedBefore ? limit - t->producedBefore : 0;
            if (target > cap)
                target = cap;
        }
        if (target > t->hwPos)
            t->hwPos = target;
    }
    return t->hwPos;
}

// Playback: frames the device has played since the last prepare.
uint64_t played(TestPcm* t)
{
    if (t->started && !t->stalled) {
        uint64_t target = appl(t);
        if (t->realtime && elapsed(t) < target)
            target = elapsed(t);
        if (t->stallAfter >= 0) {
            const uint64_t cap
                = uint64_t(t->stallAfter) > t->playedBefore ? uint64_t(t->stallAfter) - t->playedBefore : 0;
            if (target > cap)
                target = cap;
        }
        if (target > t->hwPos)
            t->hwPos = target;
    }
    return t->hwPos;
}

bool stalledPlayback(TestPcm* t)
{
    return t->stallAfter >= 0 && t->playedBefore + t->hwPos >= uint64_t(t->stallAfter);
}

bool underrun(TestPcm* t)
{
    return t->realtime && t->started && !t->stalled && t->io.state == SND_PCM_STATE_RUNNING && elapsed(t) > appl(t)
        && !stalledPlayback(t);
}

snd_pcm_sframes_t wrap(TestPcm* t, uint64_t frames)
{
    return snd_pcm_sframes_t(t->boundary ? frames % t->boundary : frames % t->io.buffer_size);
}

void armTimer(TestPcm* t, bool on)
{
    itimerspec timer {};
    if (on && !t->stalled) {
        if (t->realtime && t->stepFrames > 0 && t->io.stream == SND_PCM_STREAM_CAPTURE) {
            // Rounded up, so that each wake-up finds its step complete.
            const long long ns = (long long)std::ceil((long double)t->stepFrames * 1e9L / clockRate(t));
            timer.it_value.tv_sec = timer.it_interval.tv_sec = ns / 1000000000LL;
            timer.it_value.tv_nsec = timer.it_interval.tv_nsec = ns % 1000000000LL;
        } else if (t->realtime) {
            timer.it_value.tv_nsec = 1000000;
            timer.it_interval.tv_nsec = 1000000;
        } else {
            timer.it_value.tv_nsec = 1; // expires once and stays readable
        }
    }
    timerfd_settime(t->timerFd, 0, &timer, nullptr);
}

int tpStart(snd_pcm_ioplug_t* io)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    t->started = true;
    t->startNs = nowNs();
    armTimer(t, true);
    logLine(t, "start t=%" PRId64 " total=%" PRIu64, t->startNs, t->total);
    return 0;
}

int tpStop(snd_pcm_ioplug_t* io)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    if (io->stream == SND_PCM_STREAM_PLAYBACK)
        logLine(t, "stop played=%" PRIu64 " appl=%" PRIu64, played(t), appl(t));
    else
        logLine(t, "stop appl=%" PRIu64, appl(t));
    t->started = false;
    armTimer(t, false);
    return 0;
}

snd_pcm_sframes_t tpPointer(snd_pcm_ioplug_t* io)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    if (brokenNow(t))
        return -EPIPE;
    if (t->xrunAt >= 0 && t->total >= uint64_t(t->xrunAt) && t->started) {
        t->xrunAt = -1;
        logLine(t, "xrun total=%" PRIu64, t->total);
        return -EPIPE;
    }
    if (t->suspendAt >= 0 && t->total >= uint64_t(t->suspendAt) && t->started) {
        t->suspendAt = -1;
        logLine(t, "suspend total=%" PRIu64, t->total);
        // As a sound card's descriptor does, it polls as an error from now on.
        itimerspec timer {};
        timer.it_value.tv_nsec = 1;
        timerfd_settime(t->timerFd, 0, &timer, nullptr);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        return wrap(t, t->hwPos);
    }
    if (io->state == SND_PCM_STATE_SUSPENDED)
        return wrap(t, t->hwPos);
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        const uint64_t p = produced(t);
        if (p > appl(t) + io->buffer_size) {
            logLine(t, "overrun total=%" PRIu64, t->total);
            return -EPIPE;
        }
        return wrap(t, p);
    }
    if (io->state == SND_PCM_STATE_DRAINING && !t->drainSeen) {
        t->drainSeen = true;
        logLine(t, "drain appl=%" PRIu64, appl(t));
    }
    if (underrun(t)) {
        // When it ran dry: from then on a sound card plays silence.
        const int64_t dry = t->startNs + int64_t((long double)appl(t) * 1e9L / clockRate(t));
        logLine(t, "underrun total=%" PRIu64 " dry=%" PRId64, t->total, dry);
        return -EPIPE;
    }
    return wrap(t, played(t));
}

void fillPattern(TestPcm* t, char* dst, snd_pcm_uframes_t frames)
{
    const unsigned ch = t->io.channels;
    const size_t bytes = snd_pcm_frames_to_bytes(t->io.pcm, frames);
    if (t->silent || t->io.format != SND_PCM_FORMAT_S16_LE) {
        std::memset(dst, 0, bytes);
        return;
    }
    auto* s = reinterpret_cast<int16_t*>(dst);
    if (t->toneHz > 0) {
        for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
            const double phase
                = 2 * M_PI * t->toneHz * double((t->total + f) % (uint64_t(t->io.rate) * 1000)) / t->io.rate;
            const int16_t v = int16_t(std::lround(10000 * std::sin(phase)));
            for (unsigned c = 0; c < ch; ++c)
                s[f * ch + c] = v;
        }
        return;
    }
    for (snd_pcm_uframes_t f = 0; f < frames; ++f) {
        const uint64_t index = t->total + f;
        for (unsigned c = 0; c < ch; ++c) {
            const uint64_t v = c == 0 ? index : c == 1 ? index >> 16 : index + c;
            s[f * ch + c] = int16_t(uint16_t(v & 0xffff));
        }
    }
}

snd_pcm_sframes_t tpTransfer(
    snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    maybeHang(t, "transfer");
    if (t->failFrom >= 0 && t->total >= uint64_t(t->failFrom)) {
        logLine(t, "fail total=%" PRIu64, t->total);
        return -ENODEV;
    }
    if (t->errorAt >= 0 && t->total >= uint64_t(t->errorAt)) {
        t->errorAt = -1;
        logLine(t, "error total=%" PRIu64, t->total);
        return -EIO;
    }
    if (t->pendingFail) {
        // Ends the write call that the last partial transfer belonged to, so
        // that snd_pcm_writei returns the frames taken so far.
        t->pendingFail = false;
        return -EIO;
    }
    if (t->shortWrites && io->stream == SND_PCM_STREAM_PLAYBACK && size > 300) {
        size = 300;
        t->pendingFail = true;
    }
    char* base = static_cast<char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
    const size_t bytes = snd_pcm_frames_to_bytes(io->pcm, size);
    if (t->verbose) {
        const uint64_t queued = io->stream == SND_PCM_STREAM_PLAYBACK ? appl(t) - played(t) : 0;
        uint64_t first = 0;
        if (io->stream == SND_PCM_STREAM_PLAYBACK && io->format == SND_PCM_FORMAT_S16_LE && io->channels >= 2) {
            auto* s = reinterpret_cast<const uint16_t*>(base);
            first = uint64_t(s[0]) | uint64_t(s[1]) << 16;
        }
        logLine(t, "xfer t=%" PRId64 " total=%" PRIu64 " n=%lu queued=%" PRIu64 " first=%" PRIu64, nowNs(), t->total,
            static_cast<unsigned long>(size), queued, first);
    }
    if (io->stream == SND_PCM_STREAM_CAPTURE)
        fillPattern(t, base, size);
    else if (t->dataFd >= 0 && t->dataBytes < kMaxDataBytes) {
        // Capped, so that a test that runs away cannot fill the disk.
        if (write(t->dataFd, base, bytes) != ssize_t(bytes))
            return -EIO;
        t->dataBytes += bytes;
    }
    t->total += size;
    return snd_pcm_sframes_t(size);
}

int tpPrepare(snd_pcm_ioplug_t* io)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    maybeHang(t, "prepare");
    if (t->broken) {
        logLine(t, "prepare broken=%d", t->gonePrepare);
        return t->gonePrepare;
    }
    if (io->stream == SND_PCM_STREAM_CAPTURE)
        t->producedBefore += t->hwPos;
    else
        t->playedBefore += t->hwPos;
    t->hwPos = 0;
    t->started = false;
    t->drainSeen = false;
    armTimer(t, false);
    logLine(t, "prepare");
    return 0;
}

int tpHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    logLine(t, "hw_params rate=%u channels=%u format=%s period=%lu buffer=%lu", io->rate, io->channels,
        snd_pcm_format_name(io->format), static_cast<unsigned long>(io->period_size),
        static_cast<unsigned long>(io->buffer_size));
    return t->hwParamsError;
}

int tpSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    snd_pcm_uframes_t start = 0, stop = 0;
    snd_pcm_sw_params_get_start_threshold(params, &start);
    snd_pcm_sw_params_get_stop_threshold(params, &stop);
    snd_pcm_uframes_t availMin = 0;
    snd_pcm_sw_params_get_avail_min(params, &availMin);
    logLine(t, "sw_params start=%lu stop=%lu avail_min=%lu", static_cast<unsigned long>(start),
        static_cast<unsigned long>(stop), static_cast<unsigned long>(availMin));
    // The first call installs ALSA's defaults along with the hardware parameters.
    if (++t->swParamsCalls > 1 && t->swParamsError)
        return t->swParamsError;
    t->availMin = availMin ? availMin : 1;
    snd_pcm_sw_params_get_boundary(params, &t->boundary);
    return 0;
}

int tpResume(snd_pcm_ioplug_t* io)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    if (io->state != SND_PCM_STATE_SUSPENDED) {
        logLine(t, "resume not-suspended");
        return 0;
    }
    if (t->resumeUnsupported) {
        logLine(t, "resume unsupported");
        return -ENOSYS;
    }
    if (t->resumeEagain > 0) {
        --t->resumeEagain;
        logLine(t, "resume eagain");
        return -EAGAIN;
    }
    logLine(t, "resume");
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    armTimer(t, true);
    return 0;
}

// The I/O plug-in layer reports every resume as a success, whatever the
// device answered; the answer is kept here for korvanetest_resume_answer.
std::mutex resumeLock;
std::map<snd_pcm_t*, int> resumeAnswers;

int tpResumeRecorded(snd_pcm_ioplug_t* io)
{
    const int answer = tpResume(io);
    std::lock_guard<std::mutex> g(resumeLock);
    resumeAnswers[io->pcm] = answer;
    return answer;
}

int tpPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    maybeHang(t, "poll_revents");
    *revents = 0;
    if (nfds >= 1 && io->state == SND_PCM_STATE_SUSPENDED) {
        *revents = POLLERR;
        return 0;
    }
    if (nfds < 1 || !(pfd[0].revents & POLLIN) || t->stalled)
        return 0;
    if (t->realtime) {
        uint64_t ticks;
        [[maybe_unused]] ssize_t r = read(t->timerFd, &ticks, sizeof ticks);
    }
    const bool capture = io->stream == SND_PCM_STREAM_CAPTURE;
    bool ready;
    if (io->state != SND_PCM_STATE_RUNNING)
        ready = true; // draining, xrun: let ALSA look at the position
    else if (capture)
        ready = produced(t) >= appl(t) + t->availMin;
    else
        ready = io->buffer_size - (appl(t) - played(t)) >= t->availMin || underrun(t);
    if (ready)
        *revents = capture ? POLLIN : POLLOUT;
    else if (!t->realtime)
        armTimer(t, false); // an instant device that is not ready now never will be
    return 0;
}

int tpClose(snd_pcm_ioplug_t* io)
{
    auto* t = static_cast<TestPcm*>(io->private_data);
    maybeHang(t, "close");
    logLine(t, "close total=%" PRIu64, t->total);
    {
        std::lock_guard<std::mutex> g(resumeLock);
        resumeAnswers.erase(io->pcm);
    }
    if (t->logFd >= 0)
        close(t->logFd);
    if (t->dataFd >= 0)
        close(t->dataFd);
    if (t->timerFd >= 0)
        close(t->timerFd);
    delete t;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb {};
    cb.start = tpStart;
    cb.stop = tpStop;
    cb.pointer = tpPointer;
    cb.transfer = tpTransfer;
    cb.close = tpClose;
    cb.hw_params = tpHwParams;
    cb.sw_params = tpSwParams;
    cb.prepare = tpPrepare;
    cb.resume = tpResumeRecorded;
    cb.poll_revents = tpPollRevents;
    return cb;
}();

std::vector<unsigned> readList(snd_config_t* n, bool formats)
{
    std::vector<unsigned> out;
    auto one = [&](snd_config_t* v) {
        long l;
        const char* s;
        if (snd_config_get_integer(v, &l) == 0)
            out.push_back(unsigned(l));
        else if (snd_config_get_string(v, &s) == 0)
            out.push_back(formats ? unsigned(snd_pcm_format_value(s)) : unsigned(std::strtoul(s, nullptr, 10)));
    };
    if (snd_config_get_type(n) == SND_CONFIG_TYPE_COMPOUND) {
        snd_config_iterator_t i, next;
        snd_config_for_each(i, next, n) one(snd_config_iterator_entry(i));
    } else {
        one(n);
    }
    return out;
}

} // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(korvanetest)
{
    (void)root;
    auto* t = new TestPcm;
    std::vector<unsigned> rates, channels, formats, periods;
    long periodBytes = 0;
    std::vector<unsigned> access {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    int openError = 0;
    const char* logPath = nullptr;
    const char* dataPath = nullptr;

    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        const std::string key = id;
        long l = 0;
        double real = 0;
        const char* s = nullptr;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        if (key == "tag" && snd_config_get_string(n, &s) == 0)
            t->tag = s;
        else if (key == "log" && snd_config_get_string(n, &s) == 0)
            logPath = s;
        else if (key == "data" && snd_config_get_string(n, &s) == 0)
            dataPath = s;
        else if (key == "rates")
            rates = readList(n, false);
        else if (key == "channels")
            channels = readList(n, false);
        else if (key == "formats")
            formats = readList(n, true);
        else if (key == "periods")
            periods = readList(n, false);
        else if (key == "access" && snd_config_get_string(n, &s) == 0)
            access = {unsigned(std::strcmp(s, "RW_NONINTERLEAVED") == 0 ? SND_PCM_ACCESS_RW_NONINTERLEAVED
                                                                        : SND_PCM_ACCESS_RW_INTERLEAVED)};
        else if (key == "realtime")
            t->realtime = snd_config_get_bool(n) > 0;
        else if (key == "clock_ppm" && snd_config_get_ireal(n, &real) == 0)
            t->clockPpm = real;
        else if (key == "tone" && snd_config_get_integer(n, &l) == 0)
            t->toneHz = double(l);
        else if (key == "stalled")
            t->stalled = snd_config_get_bool(n) > 0;
        else if (key == "silent")
            t->silent = snd_config_get_bool(n) > 0;
        else if (key == "short_writes")
            t->shortWrites = snd_config_get_bool(n) > 0;
        else if (key == "verbose")
            t->verbose = snd_config_get_bool(n) > 0;
        else if (snd_config_get_integer(n, &l) == 0 && key == "xrun_at")
            t->xrunAt = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "error_at")
            t->errorAt = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "fail_from")
            t->failFrom = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "limit")
            t->limit = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "step")
            t->stepFrames = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "stall_every")
            t->stallEveryMs = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "stall_ms")
            t->stallMs = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "stall_after")
            t->stallAfter = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "suspend_at")
            t->suspendAt = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "period_bytes")
            periodBytes = l;
        else if (snd_config_get_integer(n, &l) == 0 && key == "sw_params_error")
            t->swParamsError = int(l);
        else if (key == "resume" && snd_config_get_string(n, &s) == 0 && std::strcmp(s, "ok") == 0)
            t->resumeEagain = 0;
        else if (key == "resume" && snd_config_get_string(n, &s) == 0 && std::strcmp(s, "unsupported") == 0)
            t->resumeUnsupported = true;
        else if (key == "resume" && snd_config_get_string(n, &s) == 0 && std::strncmp(s, "eagain ", 7) == 0)
            t->resumeEagain = std::atoi(s + 7);
        else if (snd_config_get_integer(n, &l) == 0 && key == "open_error")
            openError = int(l);
        else if (snd_config_get_integer(n, &l) == 0 && key == "hw_params_error")
            t->hwParamsError = int(l);
        else if (key == "gone" && snd_config_get_string(n, &s) == 0)
            t->gonePath = s;
        else if (snd_config_get_integer(n, &l) == 0 && key == "gone_prepare")
            t->gonePrepare = int(l);
        else if (key == "hang" && snd_config_get_string(n, &s) == 0)
            t->hangCall = s;
        else if (snd_config_get_integer(n, &l) == 0 && key == "hang_at")
            t->hangAt = l;
        else {
            SNDERR("korvanetest: unknown field %s", id);
            delete t;
            return -EINVAL;
        }
    }

    if (logPath)
        t->logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    logLine(t, "open %s", stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback");
    if (openError == 0 && serverGone(t->gonePath)) {
        logLine(t, "refused");
        openError = -ECONNREFUSED;
    }
    if (openError < 0) {
        if (t->logFd >= 0)
            close(t->logFd);
        delete t;
        return openError;
    }
    if (dataPath && stream == SND_PCM_STREAM_PLAYBACK)
        t->dataFd = open(dataPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    t->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);

    t->io.version = SND_PCM_IOPLUG_VERSION;
    t->io.name = "Korvane test device";
    t->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    t->io.poll_fd = t->timerFd;
    t->io.poll_events = POLLIN;
    t->io.mmap_rw = 0;
    t->io.callback = &kCallbacks;
    t->io.private_data = t;

    int err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
    if (err < 0) {
        close(t->timerFd);
        if (t->logFd >= 0)
            close(t->logFd);
        if (t->dataFd >= 0)
            close(t->dataFd);
        delete t;
        return err;
    }
    if (formats.empty())
        formats = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_ACCESS, unsigned(access.size()), access.data());
    snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_FORMAT, unsigned(formats.size()), formats.data());
    if (channels.empty())
        snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8);
    else
        snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_CHANNELS, unsigned(channels.size()), channels.data());
    if (rates.empty())
        snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    else
        snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_RATE, unsigned(rates.size()), rates.data());
    if (periodBytes > 0)
        snd_pcm_ioplug_set_param_minmax(
            &t->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, unsigned(periodBytes), unsigned(periodBytes));
    else
        snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22);
    if (periods.empty())
        snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    else
        snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_PERIODS, unsigned(periods.size()), periods.data());

    *pcmp = t->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(korvanetest)

// What the device answered to its last resume, as a sound card's driver
// gives it to snd_pcm_resume (-EAGAIN while it wakes up, -ENOSYS when it
// cannot resume); 1 for a PCM that is no test device or was never resumed.
__attribute__((visibility("default"))) int korvanetest_resume_answer(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(resumeLock);
    const auto it = resumeAnswers.find(pcm);
    return it == resumeAnswers.end() ? 1 : it->second;
}

__attribute__((visibility("default"))) int korvanetest_hung()
{
    std::lock_guard<std::mutex> g(hang().lock);
    return hang().calls;
}

// Lets every call blocked by "hang" return; the next device that gets to
// its hang point blocks again.
__attribute__((visibility("default"))) void korvanetest_release()
{
    Hang& h = hang();
    std::lock_guard<std::mutex> g(h.lock);
    ++h.generation;
    h.used = false;
    h.released.notify_all();
}
}
