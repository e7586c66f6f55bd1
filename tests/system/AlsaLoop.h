#pragma once

// The play-and-record loop under the system probe's sound measurements: a
// signal played into one device while another is recorded, both from this
// one process and with room enough that this process is never what breaks up.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <unistd.h>
#include <vector>

namespace korvane::probe {

constexpr unsigned kLoopRate = 48000;
constexpr int kLoopChannels = 2;

// Both devices, non-blocking, S16 stereo at 48 kHz with 200 ms of buffer,
// capture started. Closed when the object goes.
struct LoopDevices {
    snd_pcm_t* play = nullptr;
    snd_pcm_t* rec = nullptr;

    LoopDevices() = default;
    LoopDevices(const LoopDevices&) = delete;
    LoopDevices& operator=(const LoopDevices&) = delete;
    ~LoopDevices()
    {
        if (play)
            snd_pcm_close(play);
        if (rec)
            snd_pcm_close(rec);
    }

    // `configure(pcm)` may set more on each before capture starts; it returns
    // false when it could not. A negative ALSA code on failure.
    template <class Configure> int open(const char* playName, const char* recName, Configure configure)
    {
        int err = snd_pcm_open(&play, playName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (err >= 0)
            err = snd_pcm_open(&rec, recName, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        for (snd_pcm_t* pcm : {play, rec})
            if (err >= 0)
                err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kLoopChannels,
                    kLoopRate, 0, 200000);
        if (err >= 0 && (!configure(play) || !configure(rec)))
            err = -EINVAL;
        if (err >= 0)
            err = snd_pcm_start(rec);
        return err;
    }
    int open(const char* playName, const char* recName)
    {
        return open(playName, recName, [](snd_pcm_t*) { return true; });
    }
};

struct LoopCounts {
    long written = 0;
    long playXruns = 0;
    long recXruns = 0;
};

// Plays frames [0, total) made by sample(k, channel), 480 at a time while
// there is room, and records into `recorded` until it holds `readLimit`
// frames; an xrun on either side is counted and repaired. afterWrite() runs
// after each pass's writes; afterRead(r, frames, before) after each pass's
// read, with r <= 0 when nothing came, and `before` the frames recorded
// until then.
template <class Sample, class AfterWrite, class AfterRead>
void playAndRecord(LoopDevices& d, long total, long readLimit, std::vector<int16_t>& recorded, LoopCounts& counts,
    Sample sample, AfterWrite afterWrite, AfterRead afterRead)
{
    constexpr long kChunk = 480;
    std::vector<int16_t> out(size_t(kChunk) * kLoopChannels);
    std::vector<int16_t> in(size_t(8192) * kLoopChannels);
    recorded.reserve(size_t(total + kLoopRate) * kLoopChannels);
    while (long(recorded.size() / kLoopChannels) < readLimit) {
        bool idle = true;
        while (counts.written < total) {
            const snd_pcm_sframes_t room = snd_pcm_avail(d.play);
            if (room == -EPIPE) {
                ++counts.playXruns;
                snd_pcm_prepare(d.play);
                continue;
            }
            if (room < kChunk)
                break;
            for (long f = 0; f < kChunk; ++f)
                for (int c = 0; c < kLoopChannels; ++c)
                    out[size_t(f * kLoopChannels + c)] = sample(counts.written + f, c);
            const snd_pcm_sframes_t w = snd_pcm_writei(d.play, out.data(), kChunk);
            if (w == -EPIPE) {
                ++counts.playXruns;
                snd_pcm_prepare(d.play);
                continue;
            }
            if (w <= 0)
                break;
            counts.written += w;
            idle = false;
        }
        afterWrite();
        const long before = long(recorded.size() / kLoopChannels);
        const snd_pcm_sframes_t r = snd_pcm_readi(d.rec, in.data(), 8192);
        if (r == -EPIPE) {
            ++counts.recXruns;
            snd_pcm_prepare(d.rec);
            snd_pcm_start(d.rec);
        } else if (r > 0) {
            idle = false;
            recorded.insert(recorded.end(), in.begin(), in.begin() + r * kLoopChannels);
        }
        afterRead(r, in.data(), before);
        if (idle)
            usleep(2000);
    }
}

} // namespace korvane::probe
