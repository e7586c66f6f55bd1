#pragma once

// Helpers shared by the capture thread suites: a thread-safe recorder of the
// thread's signals, a capture of the debug log, and the checks for an
// orderly release of the device. Signals are emitted on the capture thread,
// so the recorder connects directly and locks; every signal and every log
// line is also noted in the fake driver's call log, which puts them in
// order with the system calls.

#include "FakeV4L2.h"
#include "capture/CaptureThread.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace capture_test {

using korvane::test::FakeV4L2;
using namespace std::chrono_literals;

inline const char* const kPath = "/fake/video0";
inline QString path()
{
    return QString::fromLatin1(kPath);
}

inline QString errorText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// --- Debug log capture ------------------------------------------------------

struct LogCapture {
    std::mutex mutex;
    QStringList lines;
    std::atomic<FakeV4L2*> fake {nullptr};
    QtMessageHandler previous = nullptr;

    static LogCapture& instance()
    {
        static LogCapture capture;
        return capture;
    }

    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
    {
        LogCapture& self = instance();
        {
            std::lock_guard lock(self.mutex);
            self.lines << msg;
        }
        if (FakeV4L2* f = self.fake.load())
            f->note("log:" + msg.toStdString());
        if (type != QtDebugMsg && self.previous)
            self.previous(type, context, msg);
    }

    void install() { previous = qInstallMessageHandler(handler); }
    void reset(FakeV4L2* f)
    {
        std::lock_guard lock(mutex);
        lines.clear();
        fake.store(f);
    }
    QStringList all()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    QStringList starting(const QString& prefix)
    {
        QStringList found;
        for (const QString& l : all())
            if (l.startsWith(prefix))
                found << l;
        return found;
    }
};

// One fake driver for one test, with the log capture pointed at it. Declare
// it before the thread, so the thread is gone before the fake.
struct Session {
    FakeV4L2 fake;
    Session() { LogCapture::instance().reset(&fake); }
    ~Session() { LogCapture::instance().reset(nullptr); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

inline QString releaseLine()
{
    return QStringLiteral("V4L2 freigegeben: \"%1\"").arg(path());
}

inline QString rgbText(const QImage& img, int x, int y)
{
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height() || img.format() != QImage::Format_RGB888)
        return QStringLiteral("(none)");
    const uchar* p = img.constScanLine(y) + 3 * x;
    return QStringLiteral("(%1, %2, %3)").arg(p[0]).arg(p[1]).arg(p[2]);
}

// --- Signal recorder ------------------------------------------------------------

struct Event {
    enum Kind { Info, Frame, Error } kind = Info;
    int width = 0, height = 0, fps = 0;
    QString text; // format of Info, message of Error
    QImage image; // Frame: a copy, or the emitted image itself when kept; null once dropped
    QString firstPixel, lastPixel; // Frame: pixels (0, 0) and (w - 1, h - 1), taken on arrival
    QImage::Format emittedFormat = QImage::Format_Invalid;
    std::thread::id thread;
};

class Recorder
{
public:
    // keepEmitted: hold on to the emitted images themselves (they then count
    // against the thread's frame backlog) instead of private copies.
    Recorder(CaptureThread& t, FakeV4L2& fake, bool keepEmitted = false)
        : fake(fake)
        , keep(keepEmitted)
    {
        QObject::connect(
            &t, &CaptureThread::captureInfo, &context,
            [this](int w, int h, int fps, const QString& format) {
                Event e;
                e.kind = Event::Info;
                e.width = w;
                e.height = h;
                e.fps = fps;
                e.text = format;
                add(std::move(e), "signal:captureInfo");
            },
            Qt::DirectConnection);
        QObject::connect(
            &t, &CaptureThread::frameReady, &context,
            [this](const QImage& image) {
                Event e;
                e.kind = Event::Frame;
                e.width = image.width();
                e.height = image.height();
                e.emittedFormat = image.format();
                e.firstPixel = rgbText(image, 0, 0);
                e.lastPixel = rgbText(image, image.width() - 1, image.height() - 1);
                e.image = keep ? image : image.copy();
                add(std::move(e), "signal:frameReady");
            },
            Qt::DirectConnection);
        QObject::connect(
            &t, &CaptureThread::errorOccurred, &context,
            [this](const QString& message) {
                Event e;
                e.kind = Event::Error;
                e.text = message;
                add(std::move(e), "signal:errorOccurred");
            },
            Qt::DirectConnection);
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(mutex);
        return log;
    }
    std::vector<Event> of(Event::Kind kind) const
    {
        std::vector<Event> found;
        for (const Event& e : events())
            if (e.kind == kind)
                found.push_back(e);
        return found;
    }
    int count(Event::Kind kind) const { return int(of(kind).size()); }
    QStringList errors() const
    {
        QStringList texts;
        for (const Event& e : of(Event::Error))
            texts << e.text;
        return texts;
    }
    bool waitFor(Event::Kind kind, int n, std::chrono::milliseconds timeout = 5s) const
    {
        return fake.waitFor([&] { return count(kind) >= n; }, timeout);
    }
    // Drops the images this recorder holds, as a GUI does once it painted.
    void dropImages()
    {
        std::lock_guard lock(mutex);
        for (Event& e : log)
            e.image = QImage();
    }

private:
    void add(Event e, const char* note)
    {
        e.thread = std::this_thread::get_id();
        {
            std::lock_guard lock(mutex);
            log.push_back(std::move(e));
        }
        fake.note(note);
    }

    FakeV4L2& fake;
    bool keep;
    QObject context;
    mutable std::mutex mutex;
    std::vector<Event> log;
};

// --- Running and stopping -------------------------------------------------------

// Stops a streaming thread without waiting out the select() timeout: while
// the stop is pending, waiting select() calls are interrupted (EINTR), which
// the loop must treat as "look again".
inline void stopNow(CaptureThread& t, FakeV4L2& fake)
{
    std::atomic<bool> done {false};
    std::thread stopper([&] {
        t.stopAndWait();
        done.store(true);
    });
    while (!done.load()) {
        fake.interruptSelect();
        std::this_thread::sleep_for(2ms);
    }
    stopper.join();
}

// The cable is pulled right after the next dequeue: the loop's next
// select() finds the device gone while the frame it took is still on its
// way. The test clears the hook when it is done.
inline void pullCableAfterNextDequeue(FakeV4L2& fake)
{
    auto dequeued = std::make_shared<std::atomic<bool>>(false);
    fake.setCallHook([&fake, dequeued](const std::string& what) {
        if (what == "VIDIOC_DQBUF")
            dequeued->store(true);
        else if (what == "select" && dequeued->load())
            fake.disconnect();
    });
}

inline bool waitStreaming(FakeV4L2& fake)
{
    return fake.waitFor([&] { return fake.streaming(); }, 5s);
}

// One capture thread on one fake node, with its recorder: the set-up of a
// capture run. Declared in the order that takes it down safely: the recorder
// lets go of the signals, the thread is stopped and joined, the fake goes
// last. Construction touches no device, so the node may also be added, or
// hooks set, after it.
struct CaptureRun {
    Session session;
    FakeV4L2& fake = session.fake;
    CaptureThread thread;
    Recorder rec;

    // Without a device the node is missing until the test adds it.
    explicit CaptureRun(std::optional<FakeV4L2::Device> device, int fps = 30, bool keepEmitted = false)
        : thread(path(), fps)
        , rec(thread, fake, keepEmitted)
    {
        if (device)
            fake.addDevice(kPath, *device);
    }

    // Starts the thread; true once it streams.
    bool start()
    {
        thread.start();
        return waitStreaming(fake);
    }
    void stop() { stopNow(thread, fake); }
    // Sends a frame and waits until the n-th frame of the run is out.
    bool frame(const QByteArray& data, int n = 1, std::chrono::milliseconds timeout = 5s)
    {
        fake.pushFrame(data);
        return rec.waitFor(Event::Frame, n, timeout);
    }
};

// Names of the calls and notes from the first entry named `from` on.
inline QStringList namesFrom(const FakeV4L2& fake, const QString& from, int skip = 0)
{
    const QStringList names = fake.callNames();
    int at = -1;
    for (int i = 0, seen = 0; i < names.size(); ++i)
        if (names[i] == from && seen++ == skip) {
            at = i;
            break;
        }
    return at < 0 ? QStringList() : names.mid(at);
}

// The system calls alone, in order, without the notes of signals and log
// lines.
inline QStringList deviceCalls(const FakeV4L2& fake)
{
    QStringList names;
    for (const QString& name : fake.callNames())
        if (!name.startsWith(QLatin1String("signal:")) && !name.startsWith(QLatin1String("log:")))
            names << name;
    return names;
}

inline int countOk(const FakeV4L2& fake, const std::string& what)
{
    int n = 0;
    for (const FakeV4L2::Call& c : fake.calls())
        n += c.what == what && c.result >= 0;
    return n;
}

// The device is given back completely and in order, as the driver saw it:
// streaming switched off where it was switched on, then every mapping that
// succeeded unmapped, then the one close, which happens only when the open
// succeeded; no call after it, nothing left.
inline void checkReleased(const FakeV4L2& fake, bool opened)
{
    const QStringList calls = deviceCalls(fake);
    const int mapped = countOk(fake, "mmap");
    QCOMPARE(calls.count(QStringLiteral("munmap")), mapped);
    QCOMPARE(calls.count(QStringLiteral("close")), opened ? 1 : 0);
    if (opened) {
        QStringList release = QStringList(mapped, QStringLiteral("munmap")) << QStringLiteral("close");
        if (countOk(fake, "VIDIOC_STREAMON") > 0)
            release.prepend(QStringLiteral("VIDIOC_STREAMOFF"));
        QCOMPARE(calls.mid(calls.size() - release.size()), release);
    }
    QCOMPARE(fake.openDescriptors(), 0);
    QCOMPARE(fake.liveMappings(), 0);
}

// Every system call on the device came from one thread, the capture thread.
inline void checkOneThread(const FakeV4L2& fake, std::thread::id captureThread)
{
    QVERIFY(captureThread != std::this_thread::get_id());
    for (const FakeV4L2::Call& c : fake.calls())
        if (c.what.rfind("signal:", 0) != 0 && c.what.rfind("log:", 0) != 0)
            QVERIFY2(c.thread == captureThread, c.what.c_str());
}

// A small YUYV-only device, so frames are cheap.
inline FakeV4L2::Device yuyvDevice(int w, int h, uint32_t answer = V4L2_PIX_FMT_YUYV)
{
    FakeV4L2::Device d;
    d.formats = {{V4L2_PIX_FMT_YUYV, answer}};
    d.answerWidth = w;
    d.answerHeight = h;
    return d;
}

// A YUYV frame of w x h (w even) in one grey level.
inline QByteArray greyYuyv(int w, int h, uint8_t y)
{
    QByteArray f;
    for (int i = 0; i < w * h / 2; ++i)
        f.append(char(y)).append(char(128)).append(char(y)).append(char(128));
    return f;
}

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(uint8_t(v)));
    return b;
}

} // namespace capture_test
