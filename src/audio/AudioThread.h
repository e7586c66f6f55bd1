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

signals:
    void errorOccurred(const QString& message);

protected:
    void run() override;

private:
    // One read of a block into `buffer`, with the repair of what went wrong;
    // the frames read, or 0. A repair restarts the drift measurement.
    snd_pcm_sframes_t readBlock(
        snd_pcm_t* pcm, std::vector<int16_t>& buffer, StreamHealth& health, DriftCompensator& drift);
    // Writes the `frames` frames of `samples`, as far as the device lets it;
    // false when it gave up before the last of them.
    bool writeBlock(snd_pcm_t* pcm, const int16_t* samples, snd_pcm_sframes_t frames, unsigned channels,
        StreamHealth& health, DriftCompensator& drift);
    // Closes both streams and opens them again until they work; false when a
    // stop came first.
    bool reopen(korvane::alsa::Streams& streams);
    // Sleeps for `ms`, or until a stop comes; false for the stop.
    bool pause(int ms);

    QString captureDevice;
    std::atomic<bool> running {false};
    // Set by stop() and never cleared: a stop that comes before run() has
    // raised the flag still ends the run.
    std::atomic<bool> stopRequested {false};
};
