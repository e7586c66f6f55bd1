#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <vector>

#include <alsa/asoundlib.h>

class DriftCompensator;
class StreamHealth;
namespace korvane::alsa {
struct Streams;
}

// Passes the sound of an ALSA capture device to the playback device
// "default" until stopped: unchanged while both devices run from one clock
// at one rate, resampled to hold the delay where their clocks or rates differ.
class AudioThread : public QThread
{
    Q_OBJECT

public:
    AudioThread(const QString& captureDevice, QObject* parent = nullptr);
    ~AudioThread() override;

    // Asks the loop to end; returns at once. Callable from any thread.
    void stop();

    // Milliseconds since the loop last showed a sign of life, while it runs:
    // every call it makes returns within about kDeviceWaitMs, so a figure of
    // seconds means a plug-in call that does not return. 0 when not running.
    // Callable from any thread.
    qint64 silentForMs() const;

signals:
    // A set-up failure: the capture device cannot be opened (the opening is
    // tried again every second, quietly), or a device refuses the
    // configuration (the thread ends).
    void errorOccurred(const QString& message);
    // The sound flows (true) or is gone until the devices can be opened
    // again (false). Sent on each change, from the audio thread.
    void soundAvailable(bool available);

protected:
    void run() override;

private:
    // One read into `buffer` of what the device holds (at least a period
    // unless it waited in vain), with the repair of what went wrong; the
    // frames read, or 0. A repair restarts the drift measurement.
    snd_pcm_sframes_t readBlock(snd_pcm_t* pcm, std::vector<int16_t>& buffer, unsigned channels,
        StreamHealth& health, DriftCompensator& drift);
    // Writes the `frames` frames of `samples`, as far as the device lets it;
    // false when it gave up before the last of them. A device that has
    // played (taken more than its buffer of `bufferFrames`) and then takes
    // nothing counts as broken after StreamHealth::kReopenMs.
    bool writeBlock(snd_pcm_t* pcm, const int16_t* samples, snd_pcm_sframes_t frames, unsigned channels,
        snd_pcm_uframes_t bufferFrames, StreamHealth& health, DriftCompensator& drift);
    // Opens both streams, again every kReopenMs until they work; false when
    // a stop came first, or, on the first opening, when a device refused its
    // configuration (reported through errorOccurred).
    bool openUntilReady(korvane::alsa::Streams& streams, bool first);
    // Closes both streams and opens them again until they work; false when a
    // stop came first.
    bool reopen(korvane::alsa::Streams& streams);
    // Sleeps for `ms`, or until a stop comes; false for the stop.
    bool pause(int ms);
    void beat();
    void setSoundAvailable(bool available);

    QString captureDevice;
    std::atomic<bool> running {false};
    // Set by stop() and never cleared: a stop that comes before run() has
    // raised the flag still ends the run.
    std::atomic<bool> stopRequested {false};
    // Milliseconds on a monotonic clock when the loop last showed a sign of
    // life; 0 while not running.
    std::atomic<qint64> lastBeat {0};
    // As last sent by soundAvailable(), -1 before the first; the thread's own.
    int soundShown = -1;
};
