#pragma once

#include <QString>
#include <QThread>

#include <atomic>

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
    QString captureDevice;
    std::atomic<bool> running {false};
    // Set by stop() and never cleared: a stop that comes before run() has
    // raised the flag still ends the run.
    std::atomic<bool> stopRequested {false};
};
