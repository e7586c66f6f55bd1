#pragma once

#include <QString>
#include <QThread>

#include <atomic>

// Passes the sound of an ALSA capture device unchanged to the playback
// device "default" until stopped.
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
