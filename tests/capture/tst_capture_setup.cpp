// Device setup and release of the capture thread against the fake driver:
// every setup failure with its message and a complete, ordered release;
// format, size and frame-rate negotiation; buffer counts.

#include "CaptureHarness.h"

#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace capture_test;

namespace {
constexpr uint kSameCaps = ~0u;
const QString kBusyHint = QStringLiteral(" – das Gerät wird schon von einem anderen Programm benutzt");
const QString kBandwidthHint = QStringLiteral(
    " – die USB-Bandbreite reicht nicht; einen anderen USB-Anschluss oder eine niedrigere Framerate versuchen");
const QString kNoFormat = QStringLiteral("Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12)");
}

class CaptureThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { LogCapture::instance().install(); }

    void setupFailure_data();
    void setupFailure();
    void croppingIsReset_data();
    void croppingIsReset();
    void formatNegotiation_data();
    void formatNegotiation();
    void frameRate_data();
    void frameRate();
    void bufferCounts_data();
    void bufferCounts();
    void neverStartedTouchesNothing();
    void stopThenDestroy();
    void closeDeviceTwice_data();
    void closeDeviceTwice();
    void deviceBusyWithAnotherStream_data();
    void deviceBusyWithAnotherStream();
    void busyUntilTheOwnerCloses();
    void usbBandwidth_data();
    void usbBandwidth();
    void nodeCapabilitiesDecide_data();
    void nodeCapabilitiesDecide();
    void stopWhileTheDriverHasNothing();
    void progressivePicturesWhole();
    void stallAsLongAsTheBuffersLosesNothing();
    void fieldAnswerTaken();
};

void CaptureThreadTest::setupFailure_data()
{
    QTest::addColumn<int>("openErrno");
    QTest::addColumn<uint>("capabilities");
    QTest::addColumn<bool>("noFormats");
    QTest::addColumn<uint>("granted");
    QTest::addColumn<QString>("inject"); // call that fails
    QTest::addColumn<int>("injectErrno");
    QTest::addColumn<int>("injectAfter");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("info"); // captureInfo precedes the message
    QTest::addColumn<bool>("opened");
    QTest::addColumn<uint>("deviceCaps"); // of the node; kSameCaps: as the device's

    const uint both = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    const QString p = path();
    QTest::newRow("open fails: missing") << ENOENT << both << false << 4u << QString() << 0 << 0
                                         << QStringLiteral("Kann %1 nicht öffnen: %2").arg(p, errorText(ENOENT))
                                         << false << false << kSameCaps;
    QTest::newRow("open fails: no permission")
        << EACCES << both << false << 4u << QString() << 0 << 0
        << QStringLiteral("Kann %1 nicht öffnen: %2").arg(p, errorText(EACCES)) << false << false << kSameCaps;
    QTest::newRow("QUERYCAP fails") << 0 << both << false << 4u << "VIDIOC_QUERYCAP" << EIO << 0
                                    << "VIDIOC_QUERYCAP fehlgeschlagen" << false << true << kSameCaps;
    QTest::newRow("no capture capability") << 0 << uint(V4L2_CAP_STREAMING) << false << 4u << QString() << 0 << 0
                                           << p + " ist kein Video-Capture-Gerät" << false << true << kSameCaps;
    QTest::newRow("no streaming capability") << 0 << uint(V4L2_CAP_VIDEO_CAPTURE) << false << 4u << QString() << 0 << 0
                                             << p + " unterstützt kein Streaming" << false << true << kSameCaps;
    QTest::newRow("all formats refused") << 0 << both << true << 4u << QString() << 0 << 0
                                         << "Kein unterstütztes Pixelformat (MJPEG, YUYV, NV12)" << false << true
                                         << kSameCaps;
    QTest::newRow("REQBUFS fails") << 0 << both << false << 4u << "VIDIOC_REQBUFS" << ENOMEM << 0
                                   << "VIDIOC_REQBUFS fehlgeschlagen" << false << true << kSameCaps;
    QTest::newRow("1 buffer granted") << 0 << both << false << 1u << QString() << 0 << 0 << "Zu wenig Buffer-Speicher"
                                      << false << true << kSameCaps;
    QTest::newRow("0 buffers granted") << 0 << both << false << 0u << QString() << 0 << 0 << "Zu wenig Buffer-Speicher"
                                       << false << true << kSameCaps;
    QTest::newRow("QUERYBUF fails for the 2nd buffer")
        << 0 << both << false << 4u << "VIDIOC_QUERYBUF" << EINVAL << 1 << "VIDIOC_QUERYBUF fehlgeschlagen" << false
        << true << kSameCaps;
    QTest::newRow("mmap fails for the 3rd buffer") << 0 << both << false << 4u << "mmap" << ENOMEM << 2
                                                   << "mmap: " + errorText(ENOMEM) << false << true << kSameCaps;
    QTest::newRow("QBUF (init) fails for the 3rd buffer")
        << 0 << both << false << 4u << "VIDIOC_QBUF" << EINVAL << 2 << "VIDIOC_QBUF (init) fehlgeschlagen" << true
        << true << kSameCaps;
    QTest::newRow("STREAMON fails") << 0 << both << false << 4u << "VIDIOC_STREAMON" << EIO << 0
                                    << "VIDIOC_STREAMON: " + errorText(EIO) << true << true << kSameCaps;
    // What a host controller answers when the stream's bandwidth cannot be
    // reserved: the system's text, and what to do about it.
    QTest::newRow("STREAMON: no USB bandwidth")
        << 0 << both << false << 4u << "VIDIOC_STREAMON" << ENOSPC << 0
        << "VIDIOC_STREAMON: " + errorText(ENOSPC) + kBandwidthHint << true << true << kSameCaps;
    // Only EINVAL refuses a format; anything else is the device's state and
    // ends the negotiation with what the system says.
    QTest::newRow("S_FMT: busy") << 0 << both << false << 4u << "VIDIOC_S_FMT" << EBUSY << 0
                                 << "VIDIOC_S_FMT: " + errorText(EBUSY) + kBusyHint << false << true << kSameCaps;
    QTest::newRow("S_FMT: device gone") << 0 << both << false << 4u << "VIDIOC_S_FMT" << ENODEV << 0
                                        << "VIDIOC_S_FMT: " + errorText(ENODEV) << false << true << kSameCaps;
    // The device can capture; the node opened is another part of it.
    QTest::newRow("metadata node of a capture device")
        << 0 << (both | V4L2_CAP_META_CAPTURE) << false << 4u << QString() << 0 << 0
        << p + " ist kein Video-Capture-Gerät" << false << true << uint(V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING);
    QTest::newRow("output node of a capture device")
        << 0 << (both | V4L2_CAP_VIDEO_OUTPUT) << false << 4u << QString() << 0 << 0
        << p + " ist kein Video-Capture-Gerät" << false << true << uint(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING);
    QTest::newRow("capture node that does not stream")
        << 0 << both << false << 4u << QString() << 0 << 0 << p + " unterstützt kein Streaming" << false << true
        << uint(V4L2_CAP_VIDEO_CAPTURE);
}

// Each failure: exactly its message (after captureInfo only when the failing
// step comes after the frame rate), no frames, no streaming, and the device
// released completely on the capture thread.
void CaptureThreadTest::setupFailure()
{
    QFETCH(int, openErrno);
    QFETCH(uint, capabilities);
    QFETCH(bool, noFormats);
    QFETCH(uint, granted);
    QFETCH(QString, inject);
    QFETCH(int, injectErrno);
    QFETCH(int, injectAfter);
    QFETCH(QString, message);
    QFETCH(bool, info);
    QFETCH(bool, opened);
    QFETCH(uint, deviceCaps);

    FakeV4L2::Device d;
    d.openErrno = openErrno;
    d.capabilities = capabilities;
    if (deviceCaps != kSameCaps)
        d.deviceCaps = deviceCaps;
    if (noFormats)
        d.formats.clear();
    d.buffersGranted = granted;
    CaptureRun r(d);
    if (!inject.isEmpty())
        r.fake.inject(inject.toStdString(), injectErrno, injectAfter);

    r.thread.start();
    QVERIFY(r.thread.wait(5000)); // a failed setup ends the thread by itself

    const std::vector<Event> events = r.rec.events();
    QCOMPARE(int(events.size()), info ? 2 : 1);
    if (info)
        QCOMPARE(events.front().kind, Event::Info);
    QCOMPARE(events.back().kind, Event::Error);
    QCOMPARE(events.back().text, message);

    const QStringList names = r.fake.callNames();
    QVERIFY(!names.contains("VIDIOC_STREAMOFF")); // never streamed
    QVERIFY(!names.contains("select"));
    // The message comes before the release.
    if (opened)
        QVERIFY(names.indexOf("signal:errorOccurred") < names.indexOf("close"));
    checkReleased(r.fake, opened);
    if (opened)
        checkOneThread(r.fake, events.back().thread);
}

void CaptureThreadTest::croppingIsReset_data()
{
    QTest::addColumn<bool>("cropcap");
    QTest::newRow("CROPCAP answered: S_CROP follows") << true;
    QTest::newRow("CROPCAP refused: cropping left alone") << false;
}

void CaptureThreadTest::croppingIsReset()
{
    QFETCH(bool, cropcap);
    FakeV4L2::Device d;
    d.cropcap = cropcap;
    CaptureRun r(d);
    r.thread.start();
    QVERIFY(r.rec.waitFor(Event::Info, 1));
    QVERIFY(waitStreaming(r.fake));
    r.stop();
    QCOMPARE(r.fake.count("VIDIOC_S_CROP"), cropcap ? 1 : 0);
    QVERIFY(r.rec.errors().isEmpty());
    const QStringList names = r.fake.callNames();
    if (cropcap)
        QVERIFY(names.indexOf("VIDIOC_S_CROP") < names.indexOf("VIDIOC_S_FMT"));
}

using Codes = QList<uint>;

void CaptureThreadTest::formatNegotiation_data()
{
    QTest::addColumn<Codes>("accepted"); // requested code, answered code, ...
    QTest::addColumn<uint>("substitute"); // answer to any other request; 0: EINVAL
    QTest::addColumn<Codes>("listed"); // what VIDIOC_ENUM_FMT lists; empty: what S_FMT answers with
    QTest::addColumn<int>("answerWidth");
    QTest::addColumn<int>("answerHeight");
    QTest::addColumn<QStringList>("inject"); // call:errno:after
    QTest::addColumn<Codes>("requested"); // what VIDIOC_S_FMT was asked for, in order
    QTest::addColumn<QString>("formatLine"); // empty: none
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("format"); // of captureInfo; empty: setup fails
    QTest::addColumn<QString>("error"); // empty: none

    const uint mjpg = V4L2_PIX_FMT_MJPEG, yuyv = V4L2_PIX_FMT_YUYV, nv12 = V4L2_PIX_FMT_NV12;
    const uint jpeg = V4L2_PIX_FMT_JPEG, uyvy = V4L2_PIX_FMT_UYVY, grey = V4L2_PIX_FMT_GREY;
    const uint y16 = v4l2_fourcc('Y', '1', '6', ' ');
    const Codes all {mjpg, yuyv, nv12};
    const QStringList none;
    QTest::newRow("MJPEG first") << Codes {mjpg, mjpg, yuyv, yuyv, nv12, nv12} << 0u << Codes {} << 0 << 0 << none
                                 << Codes {mjpg} << "Format: 1920 x 1080 MJPG" << 1920 << 1080 << "MJPG"
                                 << "";
    QTest::newRow("YUYV when MJPEG is refused")
        << Codes {yuyv, yuyv, nv12, nv12} << 0u << Codes {} << 0 << 0 << none << Codes {mjpg, yuyv}
        << "Format: 1920 x 1080 YUYV" << 1920 << 1080 << "YUYV"
        << "";
    QTest::newRow("NV12 as the last choice") << Codes {nv12, nv12} << 0u << Codes {} << 0 << 0 << none << all
                                             << "Format: 1920 x 1080 NV12" << 1920 << 1080 << "NV12"
                                             << "";
    QTest::newRow("driver's size taken") << Codes {mjpg, mjpg} << 0u << Codes {} << 1280 << 720 << none << Codes {mjpg}
                                         << "Format: 1280 x 720 MJPG" << 1280 << 720 << "MJPG"
                                         << "";
    // The line names what the driver gave, not what was asked for.
    QTest::newRow("MJPEG answered with YUYV") << Codes {mjpg, yuyv} << 0u << Codes {} << 0 << 0 << none << Codes {mjpg}
                                              << "Format: 1920 x 1080 YUYV" << 1920 << 1080 << "YUYV"
                                              << "";
    QTest::newRow("MJPEG answered with JPEG") << Codes {mjpg, jpeg} << 0u << Codes {} << 0 << 0 << none << Codes {mjpg}
                                              << "Format: 1920 x 1080 JPEG" << 1920 << 1080 << "JPEG"
                                              << "";

    // As uvcvideo does: a request for a format the device lacks is answered
    // with the device's first format. What cannot be converted is never
    // streamed; the next candidate is tried.
    QTest::newRow("UYVY only: every request answered with it")
        << Codes {uyvy, uyvy} << uyvy << Codes {uyvy} << 640 << 480 << none << all << "" << 0 << 0 << ""
        << kNoFormat + "; das Gerät liefert UYVY";
    QTest::newRow("UYVY and NV12: NV12 streams")
        << Codes {uyvy, uyvy, nv12, nv12} << uyvy << Codes {uyvy, nv12} << 640 << 480 << none << all
        << "Format: 640 x 480 NV12" << 640 << 480 << "NV12"
        << "";
    QTest::newRow("UYVY and YUYV: YUYV streams")
        << Codes {uyvy, uyvy, yuyv, yuyv} << uyvy << Codes {uyvy, yuyv} << 0 << 0 << none << Codes {mjpg, yuyv}
        << "Format: 1920 x 1080 YUYV" << 1920 << 1080 << "YUYV"
        << "";
    QTest::newRow("several offered, each named once")
        << Codes {} << uyvy << Codes {uyvy, y16, uyvy, grey} << 0 << 0 << none << all << "" << 0 << 0 << ""
        << kNoFormat + "; das Gerät liefert UYVY, Y16, GREY";
    QTest::newRow("a listed code without characters is left out")
        << Codes {} << uyvy << Codes {v4l2_fourcc(0, 'A', 'B', 'C'), uyvy} << 0 << 0 << none << all << "" << 0 << 0
        << "" << kNoFormat + "; das Gerät liefert UYVY";
    QTest::newRow("the list refused: the message alone")
        << Codes {} << uyvy << Codes {} << 0 << 0 << QStringList {"VIDIOC_ENUM_FMT:25:0"} << all << "" << 0 << 0 << ""
        << kNoFormat;
    // The four characters as text: cut at the first zero byte, blanks
    // trimmed, Latin-1.
    QTest::newRow("unknown code, blank trimmed") << Codes {mjpg, y16} << 0u << Codes {} << 640 << 480 << none << all
                                                 << "" << 0 << 0 << "" << kNoFormat + "; das Gerät liefert Y16";
    QTest::newRow("unknown code, cut at the zero byte")
        << Codes {mjpg, v4l2_fourcc('G', 'R', 0, 'X')} << 0u << Codes {} << 0 << 0 << none << all << "" << 0 << 0 << ""
        << kNoFormat + "; das Gerät liefert GR";
    QTest::newRow("unknown code, leading blank trimmed")
        << Codes {mjpg, v4l2_fourcc(' ', 'A', 'B', 'C')} << 0u << Codes {} << 0 << 0 << none << all << "" << 0 << 0
        << "" << kNoFormat + "; das Gerät liefert ABC";
    QTest::newRow("Latin-1 characters") << Codes {yuyv, v4l2_fourcc(0xe4, 'b', 'c', 'd')} << 0u << Codes {} << 0 << 0
                                        << none << all << "" << 0 << 0 << ""
                                        << kNoFormat + QString::fromUtf8("; das Gerät liefert äbcd");
    // A refusal, then the device turns out busy: that is what is reported.
    QTest::newRow("refused, then busy") << Codes {yuyv, yuyv} << 0u << Codes {} << 0 << 0
                                        << QStringList {"VIDIOC_S_FMT:16:1"} << Codes {mjpg, yuyv} << "" << 0 << 0 << ""
                                        << "VIDIOC_S_FMT: " + errorText(EBUSY) + kBusyHint;
}

// The driver's answer to VIDIOC_S_FMT decides size and code, as long as the
// code is one the program converts; otherwise the next candidate is asked
// for, and when none is left, the message names what the driver lists. The
// debug line names the format obtained; captureInfo shows the code's text.
void CaptureThreadTest::formatNegotiation()
{
    QFETCH(Codes, accepted);
    QFETCH(uint, substitute);
    QFETCH(Codes, listed);
    QFETCH(int, answerWidth);
    QFETCH(int, answerHeight);
    QFETCH(QStringList, inject);
    QFETCH(Codes, requested);
    QFETCH(QString, formatLine);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, format);
    QFETCH(QString, error);

    FakeV4L2::Device d;
    d.formats.clear();
    for (int i = 0; i + 1 < accepted.size(); i += 2)
        d.formats[accepted[i]] = accepted[i + 1];
    d.substituteFormat = substitute;
    d.enumerated.assign(listed.begin(), listed.end());
    d.answerWidth = answerWidth;
    d.answerHeight = answerHeight;
    CaptureRun r(d);
    for (const QString& i : inject)
        r.fake.inject(
            i.section(u':', 0, 0).toStdString(), i.section(u':', 1, 1).toInt(), i.section(u':', 2, 2).toInt());

    if (format.isEmpty()) {
        r.thread.start();
        QVERIFY(r.thread.wait(5000)); // a failed setup ends the thread by itself
    } else {
        QVERIFY(r.start());
        r.stop();
    }

    const std::vector<uint32_t> asked = r.fake.requestedFormats();
    QCOMPARE(Codes(asked.begin(), asked.end()), requested);
    QCOMPARE(
        LogCapture::instance().starting("Format:"), formatLine.isEmpty() ? QStringList() : QStringList {formatLine});
    const std::vector<Event> infos = r.rec.of(Event::Info);
    QCOMPARE(r.rec.errors(), error.isEmpty() ? QStringList() : QStringList {error});
    if (format.isEmpty()) {
        // Nothing is set up past the format: no buffers, no stream, no window
        // that waits for frames that cannot come.
        QCOMPARE(int(infos.size()), 0);
        QCOMPARE(r.fake.count("VIDIOC_REQBUFS"), 0);
        QCOMPARE(r.fake.count("VIDIOC_STREAMON"), 0);
    } else {
        QCOMPARE(int(infos.size()), 1);
        QCOMPARE(infos[0].width, width);
        QCOMPARE(infos[0].height, height);
        QCOMPARE(infos[0].text, format);
    }
    checkReleased(r.fake, true);
}

void CaptureThreadTest::frameRate_data()
{
    QTest::addColumn<bool>("timePerFrame");
    QTest::addColumn<int>("stateNum"); // interval the driver states after S_PARM; 0/0: as asked
    QTest::addColumn<int>("stateDen");
    QTest::addColumn<QString>("inject");
    QTest::addColumn<int>("injectAfter");
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("fps");
    QTest::addColumn<int>("sParmCalls");

    QTest::newRow("driver takes the request") << true << 0 << 0 << QString() << 0 << 60 << 60 << 1;
    QTest::newRow("no TIMEPERFRAME: requested rate, no S_PARM") << false << 0 << 0 << QString() << 0 << 25 << 25 << 0;
    QTest::newRow("first G_PARM fails: requested rate, no S_PARM")
        << true << 0 << 0 << "VIDIOC_G_PARM" << 0 << 25 << 25 << 0;
    QTest::newRow("2/59 s truncates to 29") << true << 2 << 59 << QString() << 0 << 30 << 29 << 1;
    QTest::newRow("1001/60000 s truncates to 59") << true << 1001 << 60000 << QString() << 0 << 60 << 59 << 1;
    QTest::newRow("second G_PARM fails: 30") << true << 0 << 0 << "VIDIOC_G_PARM" << 1 << 60 << 30 << 1;
    QTest::newRow("numerator 0: 30") << true << 0 << 60 << QString() << 0 << 15 << 30 << 1;
    QTest::newRow("S_PARM fails: the rate the driver states")
        << true << 1 << 25 << "VIDIOC_S_PARM" << 0 << 60 << 25 << 1;
}

void CaptureThreadTest::frameRate()
{
    QFETCH(bool, timePerFrame);
    QFETCH(int, stateNum);
    QFETCH(int, stateDen);
    QFETCH(QString, inject);
    QFETCH(int, injectAfter);
    QFETCH(int, requested);
    QFETCH(int, fps);
    QFETCH(int, sParmCalls);

    FakeV4L2::Device d;
    d.timePerFrame = timePerFrame;
    d.interval = {1, 30};
    std::vector<v4l2_fract> asked;
    std::mutex askedMutex;
    if (inject == "VIDIOC_S_PARM")
        d.interval = {uint32_t(stateNum), uint32_t(stateDen)};
    else if (stateNum || stateDen)
        d.onSetInterval = [=, &asked, &askedMutex](v4l2_fract a) {
            std::lock_guard lock(askedMutex);
            asked.push_back(a);
            return v4l2_fract {uint32_t(stateNum), uint32_t(stateDen)};
        };
    else
        d.onSetInterval = [&](v4l2_fract a) {
            std::lock_guard lock(askedMutex);
            asked.push_back(a);
            return a;
        };
    CaptureRun r(d, requested);
    if (!inject.isEmpty())
        r.fake.inject(inject.toStdString(), EIO, injectAfter);

    r.thread.start();
    QVERIFY(r.rec.waitFor(Event::Info, 1));
    QVERIFY(waitStreaming(r.fake));
    r.stop();

    const std::vector<Event> infos = r.rec.of(Event::Info);
    QCOMPARE(int(infos.size()), 1);
    QCOMPARE(infos[0].fps, fps);
    QCOMPARE(r.fake.count("VIDIOC_S_PARM"), sParmCalls);
    {
        std::lock_guard lock(askedMutex);
        for (const v4l2_fract& a : asked) {
            QCOMPARE(a.numerator, 1u);
            QCOMPARE(a.denominator, uint32_t(requested));
        }
    }
    QCOMPARE(LogCapture::instance().starting("Framerate:"),
        QStringList {QStringLiteral("Framerate: %1 fps (gewünscht: %2 )").arg(fps).arg(requested)});
    // The rate is set up after the buffers and before streaming starts.
    const QStringList names = r.fake.callNames();
    QVERIFY(names.indexOf("signal:captureInfo") > names.lastIndexOf("mmap"));
    QVERIFY(names.indexOf("signal:captureInfo") < names.indexOf("VIDIOC_QBUF"));
    QVERIFY(r.rec.errors().isEmpty());
}

void CaptureThreadTest::bufferCounts_data()
{
    QTest::addColumn<uint>("granted");
    QTest::newRow("2") << 2u;
    QTest::newRow("3") << 3u;
    QTest::newRow("6") << 6u;
}

// Whatever the driver grants from two up is mapped and queued in full, and
// frames flow through all of the buffers.
void CaptureThreadTest::bufferCounts()
{
    QFETCH(uint, granted);
    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.buffersGranted = granted;
    CaptureRun r(d);
    QVERIFY(r.start());

    const int frames = int(granted) * 2 + 1;
    for (int i = 0; i < frames; ++i) {
        QVERIFY(r.frame(greyYuyv(4, 2, uint8_t(10 + i)), i + 1));
        r.rec.dropImages();
    }
    r.stop();

    const QStringList beforeStream = r.fake.callNames().mid(0, r.fake.callNames().indexOf("VIDIOC_STREAMON"));
    QCOMPARE(countOk(r.fake, "mmap"), int(granted));
    QCOMPARE(beforeStream.count("VIDIOC_QUERYBUF"), int(granted));
    QCOMPARE(beforeStream.count("VIDIOC_QBUF"), int(granted));
    QCOMPARE(r.rec.count(Event::Frame), frames);
    QVERIFY(r.rec.errors().isEmpty());
    checkReleased(r.fake, true);
}

void CaptureThreadTest::neverStartedTouchesNothing()
{
    Session s;
    s.fake.addDevice(kPath);
    {
        CaptureThread t(path(), 30);
        t.stopAndWait(); // returns at once: nothing runs
    }
    {
        CaptureThread t(path(), 30);
    }
    QVERIFY(s.fake.calls().empty());
    QVERIFY(LogCapture::instance().all().isEmpty());
}

// stopAndWait() and then the destructor: the second wait returns at once and
// the device is released once.
void CaptureThreadTest::stopThenDestroy()
{
    Session s;
    s.fake.addDevice(kPath, yuyvDevice(4, 2));
    {
        CaptureThread t(path(), 30);
        t.start();
        QVERIFY(waitStreaming(s.fake));
        stopNow(t, s.fake);
        QVERIFY(t.isFinished());
    }
    QCOMPARE(s.fake.count("VIDIOC_STREAMOFF"), 1);
    checkReleased(s.fake, true);
}

void CaptureThreadTest::closeDeviceTwice_data()
{
    QTest::addColumn<int>("openErrno");
    QTest::newRow("a run that streamed") << 0;
    QTest::newRow("a node that did not open") << ENOENT;
}

// A second closeDevice() finds nothing to release: no call reaches the
// system, and a descriptor that has the old number by now, as the next one
// the process opens would, is left alone. The release line stands once per
// run that had the node open, after its close.
void CaptureThreadTest::closeDeviceTwice()
{
    QFETCH(int, openErrno);
    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.openErrno = openErrno;
    CaptureRun r(d);
    if (openErrno) {
        r.thread.start();
        QVERIFY(r.thread.wait(5000));
    } else {
        QVERIFY(r.start());
        r.stop();
    }

    const int number = openErrno ? -1 : r.fake.calls().front().result;
    if (number >= 0) {
        const int other = eventfd(0, EFD_CLOEXEC);
        QVERIFY(other >= 0 && other != number);
        QCOMPARE(dup2(other, number), number);
        ::close(other);
    }
    const size_t calls = r.fake.calls().size();
    r.thread.closeDevice();
    QCOMPARE(r.fake.calls().size(), calls);
    if (number >= 0) {
        QVERIFY(fcntl(number, F_GETFD) != -1);
        ::close(number);
    }

    const QStringList lines = LogCapture::instance().starting("V4L2 freigegeben:");
    QCOMPARE(lines, openErrno ? QStringList() : QStringList {releaseLine()});
    if (!openErrno) {
        const QStringList names = r.fake.callNames();
        QVERIFY(names.indexOf("log:" + releaseLine()) > names.indexOf("close"));
    }
}

void CaptureThreadTest::deviceBusyWithAnotherStream_data()
{
    QTest::addColumn<bool>("uvc");
    // vivid and every videobuf2 driver: the queue belongs to whoever got buffers.
    QTest::newRow("another reader holds buffers") << false;
    // uvcvideo: the node belongs to the first reader that set a format.
    QTest::newRow("another reader set a format (uvcvideo)") << true;
}

// A node that another program is streaming from: the driver refuses the
// format request with EBUSY, and the second capture ends with a message that
// says so, after one request, while the first one keeps streaming.
void CaptureThreadTest::deviceBusyWithAnotherStream()
{
    QFETCH(bool, uvc);
    Session s;
    FakeV4L2::Device device = uvc ? FakeV4L2::uvc({V4L2_PIX_FMT_YUYV}) : yuyvDevice(4, 2);
    device.answerWidth = 4;
    device.answerHeight = 2;
    s.fake.addDevice(kPath, device);
    CaptureThread first(path(), 30);
    first.start();
    QVERIFY(waitStreaming(s.fake));
    const size_t formatsBefore = s.fake.requestedFormats().size();

    CaptureThread second(path(), 30);
    Recorder rec(second, s.fake);
    second.start();
    QVERIFY(second.wait(QDeadlineTimer(5000)));
    QCOMPARE(rec.errors(), QStringList {"VIDIOC_S_FMT: " + errorText(EBUSY) + kBusyHint});
    QCOMPARE(rec.count(Event::Info), 0);
    QCOMPARE(s.fake.requestedFormats().size(), formatsBefore + 1);
    QVERIFY(s.fake.streaming());
    QCOMPARE(s.fake.openDescriptors(), 1);

    stopNow(first, s.fake);
    QCOMPARE(s.fake.openDescriptors(), 0);
    QCOMPARE(s.fake.liveMappings(), 0);
    // The second closed its descriptor while the first still streamed; the
    // first then gave everything back in order.
    const QStringList calls = deviceCalls(s.fake);
    QCOMPARE(calls.count("close"), 2);
    QVERIFY(calls.indexOf("close") < calls.indexOf("VIDIOC_STREAMOFF"));
    QCOMPARE(calls.mid(calls.size() - 6),
        (QStringList {"VIDIOC_STREAMOFF", "munmap", "munmap", "munmap", "munmap", "close"}));
}

// uvcvideo gives the node to the first reader that sets a format, before it
// has any buffers: a second capture is refused as busy even then, and once
// the first reader has closed, the node is free again.
void CaptureThreadTest::busyUntilTheOwnerCloses()
{
    Session s;
    FakeV4L2::Device device = FakeV4L2::uvc({V4L2_PIX_FMT_YUYV});
    device.answerWidth = 4;
    device.answerHeight = 2;
    s.fake.addDevice(kPath, device);
    const int owner = korvane::sys().open(kPath, O_RDWR | O_NONBLOCK);
    QVERIFY(owner >= 0);
    v4l2_format format {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    QCOMPARE(korvane::sys().ioctl(owner, VIDIOC_S_FMT, &format), 0);

    {
        CaptureThread busy(path(), 30);
        Recorder rec(busy, s.fake);
        busy.start();
        QVERIFY(busy.wait(QDeadlineTimer(5000)));
        QCOMPARE(rec.errors(), QStringList {"VIDIOC_S_FMT: " + errorText(EBUSY) + kBusyHint});
    }
    QCOMPARE(korvane::sys().close(owner), 0);

    CaptureThread later(path(), 30);
    Recorder rec(later, s.fake);
    later.start();
    QVERIFY(waitStreaming(s.fake));
    stopNow(later, s.fake);
    QVERIFY(rec.errors().isEmpty());
    QCOMPARE(s.fake.openDescriptors(), 0);
}

void CaptureThreadTest::usbBandwidth_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<QString>("error"); // empty: streams
    // 640 x 480 YUYV is 614400 bytes a frame; the port reserves 10 MB/s.
    QTest::newRow("30 fps need 18.4 MB/s") << 30 << "VIDIOC_STREAMON: " + errorText(ENOSPC) + kBandwidthHint;
    QTest::newRow("a lower rate fits: 15 fps need 9.2 MB/s") << 15 << QString();
}

// A port that cannot reserve the stream's bandwidth: streaming is refused
// with ENOSPC, which the message explains; the lower rate it suggests works.
void CaptureThreadTest::usbBandwidth()
{
    QFETCH(int, fps);
    QFETCH(QString, error);
    FakeV4L2::Device d = FakeV4L2::uvc({V4L2_PIX_FMT_YUYV});
    d.answerWidth = 640;
    d.answerHeight = 480;
    d.busBytesPerSecond = 10'000'000;
    CaptureRun r(d, fps);
    if (error.isEmpty()) {
        QVERIFY(r.start());
        r.stop();
        QVERIFY(r.rec.errors().isEmpty());
    } else {
        r.thread.start();
        QVERIFY(r.thread.wait(5000));
        QCOMPARE(r.rec.errors(), QStringList {error});
        // The rate was stated before streaming was asked for.
        QCOMPARE(r.rec.count(Event::Info), 1);
        QCOMPARE(r.rec.of(Event::Info)[0].fps, fps);
    }
    checkReleased(r.fake, true);
}

void CaptureThreadTest::nodeCapabilitiesDecide_data()
{
    QTest::addColumn<uint>("capabilities"); // of the whole device
    QTest::addColumn<bool>("announced"); // V4L2_CAP_DEVICE_CAPS set
    QTest::addColumn<uint>("deviceCaps");

    const uint both = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    QTest::newRow("capture node of a device with metadata and output nodes")
        << (both | V4L2_CAP_META_CAPTURE | V4L2_CAP_VIDEO_OUTPUT) << true << both;
    // Without the flag, device_caps means nothing (older drivers leave it 0).
    QTest::newRow("no device_caps: the device's capabilities") << both << false << 0u;
}

// Where the driver says what the opened node can do, that decides; where it
// does not, the device's capabilities do. Both capture here.
void CaptureThreadTest::nodeCapabilitiesDecide()
{
    QFETCH(uint, capabilities);
    QFETCH(bool, announced);
    QFETCH(uint, deviceCaps);

    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.capabilities = capabilities;
    d.announceDeviceCaps = announced;
    d.deviceCaps = deviceCaps;
    CaptureRun r(d);
    QVERIFY(r.start());
    QVERIFY(r.frame(greyYuyv(4, 2, 77)));
    r.stop();
    QVERIFY(r.rec.errors().isEmpty());
    checkReleased(r.fake, true);
}

// A source that stops sending (the HDMI source switched off) right after a
// frame: the frame is shown without waiting for another, and a stop while
// the driver has no buffer filled still ends the run within the select()
// timeout. On a descriptor opened blocking, a driver waits in VIDIOC_DQBUF
// for the next frame, for ever if none comes.
void CaptureThreadTest::stopWhileTheDriverHasNothing()
{
    CaptureRun r(yuyvDevice(4, 2));
    // A failed check must not leave the run waiting in the driver.
    auto release = qScopeGuard([&] {
        if (!r.thread.isFinished())
            r.fake.disconnect();
    });
    QVERIFY(r.start());
    QVERIFY(r.frame(greyYuyv(4, 2, 50)));

    std::atomic<bool> done {false};
    std::thread stopper([&] {
        r.thread.stopAndWait();
        done.store(true);
    });
    const bool ended = r.fake.waitFor([&] { return done.load(); }, 3s);
    if (!ended)
        r.fake.disconnect();
    stopper.join();
    QVERIFY(ended);
    QVERIFY(r.rec.errors().isEmpty());
    checkReleased(r.fake, true);
}

// A source that sends interlaced pictures: asked for any field order, a
// driver answers with fields in separate buffers, each half a picture. Every
// frame shown is the whole picture, every row in its place.
void CaptureThreadTest::progressivePicturesWhole()
{
    FakeV4L2::Device d = yuyvDevice(4, 4);
    d.fieldForAny = V4L2_FIELD_ALTERNATE;
    CaptureRun r(d);
    QVERIFY(r.start());
    const int rows[] = {20, 60, 100, 140};
    QByteArray picture;
    for (int y : rows)
        picture += greyYuyv(4, 1, uint8_t(y));
    for (int n = 1; n <= 2; ++n) {
        QVERIFY(r.frame(picture, n));
    }
    r.stop();

    QCOMPARE(r.rec.of(Event::Info)[0].height, 4);
    QCOMPARE(r.rec.count(Event::Frame), 2);
    for (const Event& e : r.rec.of(Event::Frame)) {
        QCOMPARE(e.image.size(), QSize(4, 4));
        for (int y = 0; y < 4; ++y)
            QCOMPARE(rgbText(e.image, 3, y), QStringLiteral("(%1, %1, %1)").arg(rows[y]));
    }
    QVERIFY(r.rec.errors().isEmpty());
}

// A live source sends on while the loop is held up (a busy machine): the
// driver fills the buffers it was given and loses what finds none. A hold-up
// of four frames loses none of them, and the newest is shown.
void CaptureThreadTest::stallAsLongAsTheBuffersLosesNothing()
{
    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.live = true;
    CaptureRun r(d); // grants what it is asked for
    std::atomic<bool> held {true};
    r.fake.setCallHook([&](const std::string& what) {
        while (what == "select" && held.load())
            std::this_thread::sleep_for(1ms);
    });
    auto release = qScopeGuard([&] { held.store(false); });
    r.thread.start();
    QVERIFY(r.fake.waitFor([&] { return r.fake.count("VIDIOC_STREAMON") == 1; }, 5s));
    for (int n = 1; n <= 4; ++n)
        r.fake.pushFrame(greyYuyv(4, 2, uint8_t(10 * n)));
    held.store(false);
    QVERIFY(r.rec.waitFor(Event::Frame, 1));
    QVERIFY(r.fake.waitFor([&] { return countOk(r.fake, "VIDIOC_DQBUF") == 4; }, 5s));
    r.stop();
    r.fake.setCallHook({});

    QCOMPARE(r.fake.framesLost(), 0);
    QCOMPARE(r.rec.count(Event::Frame), 1);
    QCOMPARE(r.rec.of(Event::Frame)[0].lastPixel, QStringLiteral("(40, 40, 40)"));
    QVERIFY(r.rec.errors().isEmpty());
}

// A driver that answers with another field order: its answer is taken as it
// comes, and its frames are shown at the size it stated.
void CaptureThreadTest::fieldAnswerTaken()
{
    FakeV4L2::Device d = yuyvDevice(4, 2);
    d.answerField = V4L2_FIELD_INTERLACED;
    CaptureRun r(d);
    QVERIFY(r.start());
    QVERIFY(r.frame(greyYuyv(4, 2, 66)));
    r.stop();

    const Event e = r.rec.of(Event::Frame)[0];
    QCOMPARE(e.image.size(), QSize(4, 2));
    QCOMPARE(e.lastPixel, QStringLiteral("(66, 66, 66)"));
    QVERIFY(r.rec.errors().isEmpty());
    checkReleased(r.fake, true);
}

QTEST_GUILESS_MAIN(CaptureThreadTest)
#include "tst_capture_setup.moc"
