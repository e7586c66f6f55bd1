// Many video windows in one process, each streaming video and passing sound
// through, ended in each of the ways a window ends (close, Esc, destruction
// alone). Afterwards the process holds exactly the threads, descriptors and
// memory mappings it held before: nothing of any window is left behind.

#include "AlsaSandbox.h"
#include "FakeV4L2.h"
#include "ProcStats.h"
#include "StreamingDevice.h"
#include "app/MainWindow.h"
#include "capture/CaptureThread.h"

#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>

using korvane::test::AlsaSandbox;
using korvane::test::FakeV4L2;
using korvane::test::ProcStats;

namespace {

const char* const kDevice = "/dev/video-cycles";

QByteArray yuyvFrame(int w, int h)
{
    QByteArray f(2 * w * h, Qt::Uninitialized);
    for (qsizetype i = 0; i < f.size(); ++i)
        f[i] = char(i % 4 == 1 || i % 4 == 3 ? 128 : (i / 2) % 256);
    return f;
}

// The threads that belong to the program. Qt scales and converts images
// for painting on thread pools of its own ("Thread (pooled)"), whose threads
// come and go with the load and after 30 idle seconds; they are never
// Korvane's.
QStringList ownThreads()
{
    QStringList out;
    for (const QString& t : ProcStats::threadNames())
        if (!t.endsWith(QLatin1String(" Thread (pooled)")))
            out << t;
    return out;
}

qsizetype pooledThreads()
{
    return ProcStats::threadNames().filter(QStringLiteral(" Thread (pooled)")).size();
}

// A QThread's event dispatcher holds an eventfd; so does every fake node.
qsizetype eventDescriptors(const QStringList& fds)
{
    return fds.filter(QStringLiteral("anon_inode:[eventfd]")).size();
}

// A file that a package upgrade replaces on disk stays mapped (and open) as
// it was; /proc then names it with this mark. That is not something the
// program left behind.
QString withoutDeletedMark(QString path)
{
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    return path;
}

// Every other descriptor by what it refers to (numbers may be reused).
QStringList otherDescriptors(const QStringList& fds)
{
    QStringList out;
    for (const QString& fd : fds)
        if (!fd.contains(QLatin1String("anon_inode:[eventfd]")))
            out << withoutDeletedMark(fd.section(QStringLiteral(" -> "), 1));
    out.sort();
    return out;
}

// Mappings of files and devices (inode not 0): libraries, mapped files, and
// on a real machine the V4L2 and ALSA buffers, each by the file it maps
// (device and inode, which a replacement on disk does not change), its
// permissions and offset. Anonymous memory is counted apart: glibc's arenas
// and thread stack cache, and the stacks of Qt's pool threads, come and go
// with timing, not with what the program holds.
QStringList fileMappings(int* anonymous = nullptr)
{
    QStringList out;
    int anon = 0;
    for (const QString& line : ProcStats::mappings()) {
        const QStringList f = line.split(u' ', Qt::SkipEmptyParts);
        if (f.size() >= 6 && f[4] != QLatin1String("0"))
            out << withoutDeletedMark(f.mid(5).join(u' ')) + u' ' + f[1] + u' ' + f[2] + u' ' + f[3] + u':' + f[4];
        else
            ++anon;
    }
    out.sort();
    if (anonymous)
        *anonymous = anon;
    return out;
}

// Differences between two listings, for the failure message.
QString diff(const QStringList& before, const QStringList& after)
{
    QStringList out;
    for (const QString& s : after)
        if (!before.contains(s))
            out << QStringLiteral("+ ") + s;
    for (const QString& s : before)
        if (!after.contains(s))
            out << QStringLiteral("- ") + s;
    return out.join(u'\n');
}

} // namespace

class WindowCyclesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mappingsCompared();
    void leavesNothingBehind();

private:
    enum class End { Close, Escape, Destroy };
    void cycle(End how);

    AlsaSandbox alsa;
    std::unique_ptr<FakeV4L2> fake;
};

void WindowCyclesTest::initTestCase()
{
    QVERIFY(alsa.isValid());
    // A capture device that delivers at its rate and a playback device that
    // takes at its rate: both threads block in ALSA as with a sound card.
    QVERIFY(alsa.install(
        QStringLiteral("pcm.cap { type korvanetest tag \"cap\" log \"@DIR@/events.log\" realtime true }\n"
                       "pcm.default { type korvanetest tag \"play\" log \"@DIR@/events.log\" realtime true }\n")));
    fake = std::make_unique<FakeV4L2>();
    // Small frames keep each cycle short; the endurance test streams
    // full-size ones.
    fake->addDevice(kDevice, korvane::test::streamingDevice({160, 120}, 60, yuyvFrame(160, 120)));
}

void WindowCyclesTest::cycle(End how)
{
    const QStringList threadsBefore = ownThreads();
    auto window = std::make_unique<MainWindow>(QString::fromLatin1(kDevice), QStringLiteral("cap"), 30);
    window->show();
    const int before = fake->framesDelivered();
    // Streaming for real, and the sound device opened, before the window ends.
    QTRY_VERIFY_WITH_TIMEOUT(fake->framesDelivered() >= before + 3, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(alsa.events().contains(QStringLiteral("play open")), 5000);
    switch (how) {
    case End::Close:
        window->close();
        break;
    case End::Escape:
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QVERIFY(window->backToSettings);
        break;
    case End::Destroy:
        break;
    }
    window.reset();
    // The about-to-be-deleted objects of the window go with the next pass.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(fake->openDescriptors(), 0);
    QCOMPARE(fake->liveMappings(), 0);
    QVERIFY(!fake->streaming());
    // Joined threads leave /proc a moment after the join.
    for (int waited = 0; ownThreads() != threadsBefore && waited < 3000; waited += 10)
        QTest::qWait(10);
    QVERIFY2(ownThreads() == threadsBefore, qPrintable(diff(threadsBefore, ownThreads())));
    // A fresh event log per window, so that "play open" means this window's.
    QFile::remove(alsa.logPath());
}

// The comparison itself, on real mappings of this process: a file left
// mapped is seen, a mapped file replaced on disk is not taken for one.
void WindowCyclesTest::mappingsCompared()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("libkorvane-upgraded.so.1"));
    auto write = [](const QString& p, char fill) {
        QFile f(p);
        return f.open(QIODevice::WriteOnly) && f.write(QByteArray(8192, fill)) == 8192;
    };
    QVERIFY(write(path, 'a'));
    const QStringList before = fileMappings();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    uchar* mapped = file.map(4096, 4096);
    QVERIFY(mapped);
    file.close(); // the mapping outlives the descriptor, as a library's does
    const QStringList leftover = fileMappings();
    QVERIFY2(leftover != before, "a mapping left behind went unseen");
    QVERIFY(diff(before, leftover).contains(path));

    // An upgrade writes the new file beside the old one and renames it over.
    QVERIFY(write(path + QStringLiteral(".new"), 'b'));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(path + QStringLiteral(".new"), path));
    bool marked = false;
    for (const QString& line : ProcStats::mappings())
        marked |= line.endsWith(path + QStringLiteral(" (deleted)"));
    QVERIFY2(marked, "the kernel no longer marks a replaced file; the case below tests nothing");
    QVERIFY2(fileMappings() == leftover, qPrintable(diff(leftover, fileMappings())));

    // The same name mapped again is the new file: another mapping.
    QFile again(path);
    QVERIFY(again.open(QIODevice::ReadOnly));
    uchar* second = again.map(4096, 4096);
    QVERIFY(second);
    QVERIFY(fileMappings() != leftover);
    QVERIFY(again.unmap(second));

    QVERIFY(file.unmap(mapped));
    QVERIFY2(fileMappings() == before, qPrintable(diff(before, fileMappings())));
}

void WindowCyclesTest::leavesNothingBehind()
{
    // Two windows first: the toolkit loads plug-ins and fonts, glibc makes its
    // per-thread arenas and caches thread stacks once per process.
    cycle(End::Close);
    if (QTest::currentTestFailed())
        return;
    cycle(End::Escape);
    if (QTest::currentTestFailed())
        return;

    const QStringList threads = ownThreads();
    const QStringList fds = ProcStats::descriptors();
    const qsizetype pooledBefore = pooledThreads();
    int anonBefore = 0;
    const QStringList maps = fileMappings(&anonBefore);

    const int cycles = qEnvironmentVariableIsSet("KORVANE_WINDOW_CYCLES")
        ? qEnvironmentVariableIntValue("KORVANE_WINDOW_CYCLES")
        : 30;
    for (int i = 0; i < cycles; ++i) {
        cycle(End(i % 3));
        if (QTest::currentTestFailed())
            return;
    }

    QVERIFY2(ownThreads() == threads, qPrintable(diff(threads, ownThreads())));
    const QStringList fdsAfter = ProcStats::descriptors();
    QVERIFY2(otherDescriptors(fdsAfter) == otherDescriptors(fds), qPrintable(diff(fds, fdsAfter)));
    // Every thread of the toolkit's has one event descriptor for its event
    // dispatcher, so those follow the pool's threads and nothing else.
    QCOMPARE(eventDescriptors(fdsAfter) - eventDescriptors(fds), pooledThreads() - pooledBefore);
    int anonAfter = 0;
    const QStringList mapsAfter = fileMappings(&anonAfter);
    QVERIFY2(mapsAfter == maps, qPrintable(diff(maps, mapsAfter)));
    // Anonymous mappings are reported, not compared (see fileMappings()).
    qInfo("%d windows: %lld threads, %lld descriptors, %lld file mappings before and after; "
          "anonymous mappings %d before, %d after",
        cycles, qlonglong(threads.size()), qlonglong(fds.size()), qlonglong(maps.size()), anonBefore, anonAfter);
}

QTEST_MAIN(WindowCyclesTest)
#include "tst_window_cycles.moc"
