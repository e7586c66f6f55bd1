#include "AudioThread.h"

AudioThread::AudioThread(const QString& dev, QObject* parent)
    : QThread(parent)
    , captureDevice(dev)
{ }
AudioThread::~AudioThread()
{
    running = false;
    wait();
}
void AudioThread::stop()
{
    running = false;
}
void AudioThread::run() { }
