// Proof, in the ThreadSanitizer build, that its setup (tsan.supp and
// TsanQtSync.cpp) hides no race of the program's own: a worker thread that
// writes a member after emitting a queued signal, read by the slot in the
// GUI thread, must be reported; the same program reading only what was
// written before the emission, or after the join, must pass clean.
//
// Usage: tsan_probe before|after|joined

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>

class Worker : public QThread
{
    Q_OBJECT

public:
    int before = 0;
    int after = 0;
    std::atomic<bool> stop {false};

signals:
    void tick();

protected:
    void run() override
    {
        before = 1;
        emit tick();
        QThread::msleep(5);
        after = 1; // unsynchronised with the slot
        while (!stop)
            QThread::msleep(1);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const char* mode = argc > 1 ? argv[1] : "";
    Worker worker;
    int seen = 0;
    QObject::connect(
        &worker, &Worker::tick, &app,
        [&] {
            seen = worker.before;
            if (!std::strcmp(mode, "after")) {
                QThread::msleep(30);
                seen += worker.after; // the race
            }
            worker.stop = true;
            worker.wait();
            if (!std::strcmp(mode, "joined"))
                seen += worker.after;
            app.quit();
        },
        Qt::QueuedConnection);
    worker.start();
    app.exec();
    std::printf("tsan_probe %s: %d\n", mode, seen);
    return 0;
}

#include "tsan_probe.moc"
