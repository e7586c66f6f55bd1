#include "CaptureThread.h"

CaptureThread::CaptureThread(const QString& path, int fps, QObject* parent)
    : QThread(parent)
    , devicePath(path)
    , requestedFps(fps)
{ }
CaptureThread::~CaptureThread()
{
    running = false;
    wait();
}
void CaptureThread::stopAndWait()
{
    running = false;
    wait();
}
void CaptureThread::run() { }
