// The video list against real directory entries. The process gets a mount
// namespace of its own with a tmpfs over /dev, so every row builds exactly
// the /dev it needs: FIFOs, device nodes without a driver, sockets, regular
// files, directories and links named video*, and nodes answered by the fake
// V4L2 driver where a capability answer is needed. Needs root; otherwise
// every test is skipped with the reason.

#include "CiSkip.h"
#include "FakeV4L2.h"
#include "app/DeviceDialog.h"
#include "capture/SysCalls.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using korvane::test::FakeV4L2;

namespace {

// Proof that /dev is the private tmpfs: isolateDev() writes it as its last step, and init()
// empties /dev only while it exists. init() spares the marker itself, so the proof carries over
// from one row to the next. Its name does not begin with video, so the dialog's list is not
// affected.
constexpr char kMarker[] = "/dev/.korvane-private-dev";
QString g_skipReason; // empty when /dev is this process's own tmpfs

// Runs before the first thread exists: the mount namespace belongs to the
// calling thread, and only threads started afterwards inherit it.
QString isolateDev()
{
    if (geteuid() != 0)
        return QStringLiteral("needs root to mount a private /dev");
    // Gives the calling thread its own copy of the mount table. The copy alone is not enough:
    // mounts keep their propagation type, so the next step has to come before anything is mounted.
    if (unshare(CLONE_NEWNS) != 0)
        return QStringLiteral("unshare(CLONE_NEWNS) failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    // Where / is a shared mount, as systemd sets it up, a mount made in the new namespace would
    // still propagate back to the system. Making the whole tree private first keeps the tmpfs from
    // covering the real /dev for everybody else. Source and type are ignored for this kind of
    // call.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("making mounts private failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    // MS_NODEV is left out on purpose of the node kinds: with it, opening a device node would fail
    // with EACCES before the kernel looked for a driver.
    if (mount("korvane-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        return QStringLiteral("tmpfs over /dev failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    // Reached only when all the steps above succeeded; a marker written earlier could end up in
    // the real /dev and let init() empty it.
    const int fd = ::open(kMarker, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot write into the private /dev");
    ::close(fd);
    return {};
}

// Records what the dialog asks of the system, in front of the fake driver.
struct Recorder {
    // One call as the dialog made it, with its result: fd is negative when the open failed, and
    // such an entry needs no matching close.
    struct Open {
        QString path;
        int flags;
        int fd;
    };
    // The table that was in force before the recorder, to which both functions below pass their
    // calls on. Everything here is static because the table takes plain functions without an
    // object, so there can be one recording at a time. The lists outlive the RecordingScope, which
    // lets videoList() read them after the dialog is gone.
    static inline korvane::SysCalls inner {};
    static inline QList<Open> opens;
    static inline QList<int> closes;

    static int open(const char* path, int flags)
    {
        const int fd = inner.open(path, flags);
        opens.append({QFile::decodeName(path), flags, fd});
        return fd;
    }
    static int close(int fd)
    {
        closes.append(fd);
        return inner.close(fd);
    }
};

// Installs the recorder over whatever table is in force, and puts that back.
class RecordingScope
{
public:
    RecordingScope()
    {
        // Taken from the table in force at this moment, so a fake driver has to be set up before
        // the scope. Scopes must not be nested: inner.open would then be Recorder::open itself,
        // and the first open would recurse without end.
        Recorder::inner = korvane::sys();
        // The lists are static and still hold the calls of the row before.
        Recorder::opens.clear();
        Recorder::closes.clear();
        // Starting from a full copy leaves all entries but open and close as they were, so
        // capability queries reach the earlier table directly.
        table = Recorder::inner;
        table.open = Recorder::open;
        table.close = Recorder::close;
        korvane::setSysCalls(&table);
    }
    // Puts back the saved copy, not the earlier pointer. The copy is static, so its address stays
    // valid after the scope has ended, which that of the member table would not.
    ~RecordingScope() { korvane::setSysCalls(&Recorder::inner); }
    // A second scope object made by copying would hold a table at another address than the
    // installed one and would restore the calls a second time.
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;

private:
    korvane::SysCalls table {};
};

} // namespace

// One entry that build() creates in /dev. Fields from caps to openErrno matter for the kind "fake"
// alone, and target for "link" alone; the other kinds ignore them.
struct Node {
    QString name;
    QString kind; // fifo, nodriver, socket, file, dir, link, fake
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING; // of the whole device
    // Unset and 0 are different cases: unset gives the node the capabilities of the device, while
    // 0 is a value of its own, used in the row where device_caps is not announced.
    std::optional<uint32_t> nodeCaps; // device_caps; unset: as caps
    bool announced = true; // V4L2_CAP_DEVICE_CAPS set
    QByteArray card = "Fake Grabber";
    QByteArray busInfo = "platform:fake";
    // With 0 the open succeeds; any other value is the errno with which the fake driver refuses
    // it.
    int openErrno = 0;
    QString target; // of a link, relative to /dev
};
using Nodes = QList<Node>;

// A failure for the capability query: error is the errno, after the number of queries let through
// first, times how many fail in a row. {EINTR, 0, 1} with {EINVAL, 1, 1} makes the first query
// fail with EINTR and the second with EINVAL.
struct Injection {
    int error;
    int after;
    int times;
};
using Injections = QList<Injection>;

Q_DECLARE_METATYPE(Nodes)
Q_DECLARE_METATYPE(Injections)

class DeviceDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // QTest calls this before each data row, so a row starts from an empty /dev whatever the last
    // one left there, even after a failure.
    void init();
    void videoList_data();
    void videoList();
    void renumberedNodeFoundAgain_data();
    void renumberedNodeFoundAgain();

private:
    static void build(const Node& node, FakeV4L2& fake);

    QTemporaryDir dir;
};

void DeviceDialogTest::initTestCase()
{
    // A skip in initTestCase() makes QTest skip the test functions too, so init() is not reached
    // with a /dev that is not private.
    if (!g_skipReason.isEmpty())
        KORVANE_SKIP_UNLESS_CI(g_skipReason);
    QVERIFY(dir.isValid());
    // alsa-lib takes its configuration from the file named in ALSA_CONFIG_PATH instead of the
    // system's. An empty one keeps the machine's sound setup out of the dialog, and it has to be
    // in place before the first dialog is created.
    const QString alsa = dir.filePath(QStringLiteral("empty-alsa.conf"));
    QFile file(alsa);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(alsa));
}

void DeviceDialogTest::init()
{
    // Only ever empty the private tmpfs, never a real /dev.
    QVERIFY(g_skipReason.isEmpty() && QFile::exists(QString::fromLatin1(kMarker)));
    // remove_all() takes directories as well as single entries and removes a link itself, not what
    // it points to. Leftovers would make mkfifo(), mknod() or bind() of the next row fail because
    // the name is taken.
    for (const auto& entry : std::filesystem::directory_iterator("/dev"))
        if (entry.path() != kMarker)
            std::filesystem::remove_all(entry.path());
}

// The QTest macros return from the function they stand in, so a failure here does not end the test
// by itself. Callers have to look at QTest::currentTestFailed() after each call.
void DeviceDialogTest::build(const Node& node, FakeV4L2& fake)
{
    const QByteArray path = QFile::encodeName(QStringLiteral("/dev/") + node.name);
    // Kept across rows and not reset by init(), so each node without a driver gets a device number
    // of its own.
    static unsigned minor = 0;
    // A fake node needs a real directory entry too, since the dialog finds its candidates in /dev
    // and does not probe regular files. The FIFO provides one; the answers come from the device
    // registered at the end of this function.
    if (node.kind == u"fifo" || node.kind == u"fake") {
        QCOMPARE(mkfifo(path.constData(), 0600), 0);
    } else if (node.kind == u"nodriver") {
        // 240-254 is the local/experimental major range: nothing answers.
        QCOMPARE(mknod(path.constData(), S_IFCHR | 0600, makedev(240, minor++)), 0);
    } else if (node.kind == u"socket") {
        // bind() is what creates the socket file. Opening such a file with open() fails with
        // ENXIO, which makes it an entry that exists but cannot be opened.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated even if
        // it had to be cut.
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd); // the socket file stays
    } else if (node.kind == u"file") {
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a device");
    } else if (node.kind == u"dir") {
        QCOMPARE(mkdir(path.constData(), 0755), 0);
    } else if (node.kind == u"link") {
        // The target is not checked, so a link may dangle. A relative target is resolved from the
        // link's own directory, /dev.
        QCOMPARE(symlink(QFile::encodeName(node.target).constData(), path.constData()), 0);
    } else {
        QFAIL("unknown node kind");
    }
    // Other kinds stay unknown to the fake driver, which therefore counts no capability query for
    // them; the rows with FIFOs expect 0.
    if (node.kind == u"fake") {
        FakeV4L2::Device device;
        device.capabilities = node.caps;
        device.deviceCaps = node.nodeCaps;
        device.announceDeviceCaps = node.announced;
        device.card = node.card;
        device.busInfo = node.busInfo;
        device.openErrno = node.openErrno;
        fake.addDevice(path.toStdString(), device);
    }
}

void DeviceDialogTest::videoList_data()
{
    QTest::addColumn<Nodes>("nodes");
    QTest::addColumn<Injections>("injections");
    QTest::addColumn<QStringList>("expected"); // text|data of each entry
    QTest::addColumn<QStringList>("probed"); // paths opened, in order
    QTest::addColumn<int>("queries"); // capability queries the fake answered or refused

    // The placeholder's data is an empty string, hence nothing after the bar.
    const QString none = QStringLiteral("Kein V4L2-Ger\u00e4t gefunden|");
    auto fake = [](const QString& name, const QByteArray& card = "Fake Grabber",
                    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) {
        Node n;
        n.name = name;
        n.kind = QStringLiteral("fake");
        n.card = card;
        n.caps = caps;
        return n;
    };
    auto node = [](const QString& name, const QString& kind, const QString& target = {}) {
        Node n;
        n.name = name;
        n.kind = kind;
        n.target = target;
        return n;
    };
    // A node of a device whose nodes do different things.
    const uint32_t grabber
        = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    // The device always has capture, metadata and output together; nodeCaps says which of them
    // this one node offers. That way a row shows whether the dialog goes by the node or by the
    // device.
    auto part = [&](const QString& name, uint32_t nodeCaps, bool announced = true) {
        Node n = fake(name, "Grabber", grabber);
        n.nodeCaps = nodeCaps;
        n.announced = announced;
        return n;
    };
    auto refused = [](const QString& name, int error) {
        Node n;
        n.name = name;
        n.kind = QStringLiteral("fake");
        n.openErrno = error;
        return n;
    };

    QTest::newRow("empty /dev") << Nodes {} << Injections {} << QStringList {none} << QStringList {} << 0;
    QTest::newRow("names not starting with video")
        << Nodes {node("vid0", "fifo"), node("xvideo0", "fifo"), node("v4l-subdev0", "fifo")} << Injections {}
        << QStringList {none} << QStringList {} << 0;

    // Names are compared character by character, not by number: "video10" comes before "video2"
    // because '1' is less than '2'. The nodes are created in another order, so creation order
    // would not pass.
    QTest::newRow("plain character order")
        << Nodes {fake("video2", "Zwei"), fake("video10", "Zehn"), fake("video0", "Null"), fake("video1", "Eins")}
        << Injections {}
        << QStringList {"/dev/video0  [Null]|/dev/video0", "/dev/video1  [Eins]|/dev/video1",
               "/dev/video10  [Zehn]|/dev/video10", "/dev/video2  [Zwei]|/dev/video2"}
        << QStringList {"/dev/video0", "/dev/video1", "/dev/video10", "/dev/video2"} << 4;

    // A FIFO can be opened but has no answer to VIDIOC_QUERYCAP. A failed query costs the entry
    // its card name, not its place in the list; a failed open, as in the next row, drops it.
    QTest::newRow("FIFO: query fails, bare path")
        << Nodes {node("video0", "fifo")} << Injections {} << QStringList {"/dev/video0|/dev/video0"}
        << QStringList {"/dev/video0"} << 0;
    QTest::newRow("device node without driver")
        << Nodes {node("video0", "nodriver"), node("video1", "fifo")} << Injections {}
        << QStringList {"/dev/video1|/dev/video1"} << QStringList {"/dev/video0", "/dev/video1"} << 0;
    QTest::newRow("only unopenable nodes")
        << Nodes {node("video0", "nodriver"), node("video1", "socket")} << Injections {} << QStringList {none}
        << QStringList {"/dev/video0", "/dev/video1"} << 0;
    QTest::newRow("regular file and directory not probed")
        << Nodes {node("video0", "file"), node("video1", "dir"), node("video2", "fifo")} << Injections {}
        << QStringList {"/dev/video2|/dev/video2"} << QStringList {"/dev/video2"} << 0;
    // A link counts as what it leads to but is listed under its own path. video0 leads to a FIFO
    // and is listed, video1 to a regular file and is not even opened, and video2 to nothing, so
    // its open is tried and fails.
    QTest::newRow("links") << Nodes {node("target0", "fifo"), node("plain", "file"), node("video0", "link", "target0"),
        node("video1", "link", "plain"), node("video2", "link", "missing")}
                           << Injections {} << QStringList {"/dev/video0|/dev/video0"}
                           << QStringList {"/dev/video0", "/dev/video2"} << 0;
    // Capitals sort before small letters: "VIDEO2" precedes "Video9" because 'I' is less than 'i',
    // and both precede "video10" because 'V' is less than 'v'.
    QTest::newRow("pattern ignores case, order does not")
        << Nodes {node("video10", "fifo"), node("Video9", "fifo"), node("VIDEO2", "fifo")} << Injections {}
        << QStringList {"/dev/VIDEO2|/dev/VIDEO2", "/dev/Video9|/dev/Video9", "/dev/video10|/dev/video10"}
        << QStringList {"/dev/VIDEO2", "/dev/Video9", "/dev/video10"} << 0;

    QTest::newRow("card trimmed at both ends only")
        << Nodes {fake("video0", "  USB  Video \t")} << Injections {}
        << QStringList {"/dev/video0  [USB  Video]|/dev/video0"} << QStringList {"/dev/video0"} << 1;
    // The card field of v4l2_capability is 32 bytes, and 26 letters with 6 digits fill it
    // completely. Reading has to stop at the end of the field, since no NUL is there to stop it.
    QTest::newRow("card of 32 bytes without NUL")
        << Nodes {fake("video0", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")} << Injections {}
        << QStringList {"/dev/video0  [ABCDEFGHIJKLMNOPQRSTUVWXYZ012345]|/dev/video0"} << QStringList {"/dev/video0"}
        << 1;
    // The length is given because a QByteArray made from the literal alone would end at the NUL: 3
    // + 1 + 4 = 8 bytes.
    QTest::newRow("card ends at the first NUL")
        << Nodes {fake("video0", QByteArray("Cam\0Rest", 8))} << Injections {}
        << QStringList {"/dev/video0  [Cam]|/dev/video0"} << QStringList {"/dev/video0"} << 1;
    // In video3 the cut at the NUL leaves a single blank, which trimming removes, so "Hidden" must
    // not show up and the bare path remains.
    QTest::newRow("empty or blank card: bare path")
        << Nodes {fake("video0", ""), fake("video1", "    "), fake("video2", "\t\n "),
               fake("video3", QByteArray(" \0Hidden", 8))}
        << Injections {}
        << QStringList {"/dev/video0|/dev/video0", "/dev/video1|/dev/video1", "/dev/video2|/dev/video2",
               "/dev/video3|/dev/video3"}
        << QStringList {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"} << 4;
    // The lone byte C9 is not valid UTF-8 and is expected in its Latin-1 reading, while C3 A1 is
    // expected as the one character it encodes in UTF-8. The first literal is split because the
    // hex escape would otherwise take the following c as another digit.
    QTest::newRow("card bytes beyond ASCII") << Nodes {fake("video0",
                                                           "\xc9"
                                                           "cran"),
        fake("video1", "C\xc3\xa1mara")} << Injections {}
                                             << QStringList {QStringLiteral("/dev/video0  [\u00c9cran]|/dev/video0"),
                                                    QStringLiteral("/dev/video1  [C\u00e1mara]|/dev/video1")}
                                             << QStringList {"/dev/video0", "/dev/video1"} << 2;
    // Filling in the path first and the card afterwards would also replace the %2 that came in
    // with the path: "/dev/video%2" with the card "Cam" would turn into "/dev/videoCam  [Cam]".
    QTest::newRow("placeholders filled in one pass")
        << Nodes {fake("video%2", "Cam"), fake("video%1", "%2")} << Injections {}
        << QStringList {"/dev/video%1  [%2]|/dev/video%1", "/dev/video%2  [Cam]|/dev/video%2"}
        << QStringList {"/dev/video%1", "/dev/video%2"} << 2;

    // V4L2_CAP_VIDEO_CAPTURE alone decides: video5 is listed without streaming, while multiplanar
    // capture and memory-to-memory nodes are not. Six queries, because a node has to be asked
    // before it can be left out.
    QTest::newRow("capabilities of the whole device")
        << Nodes {fake("video0", "Out", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING),
               fake("video1", "Meta", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING),
               fake("video2", "Mplane", V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING),
               fake("video3", "M2M", V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING),
               fake("video4", "CapMeta", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE),
               fake("video5", "NoStream", V4L2_CAP_VIDEO_CAPTURE)}
        << Injections {} << QStringList {"/dev/video4  [CapMeta]|/dev/video4", "/dev/video5  [NoStream]|/dev/video5"}
        << QStringList {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3", "/dev/video4", "/dev/video5"} << 6;
    QTest::newRow("the node decides: capture listed, metadata and output not")
        << Nodes {part("video0", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING),
               part("video1", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING),
               part("video2", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING)}
        << Injections {} << QStringList {"/dev/video0  [Grabber]|/dev/video0"}
        << QStringList {"/dev/video0", "/dev/video1", "/dev/video2"} << 3;
    QTest::newRow("metadata node alone: placeholder")
        << Nodes {part("video1", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING)} << Injections {} << QStringList {none}
        << QStringList {"/dev/video1"} << 1;
    // Without the flag device_caps means nothing: the device's capabilities
    // decide, as before the field existed.
    QTest::newRow("device_caps not announced: the device decides")
        << Nodes {part("video0", 0, false), part("video1", V4L2_CAP_META_CAPTURE, false)} << Injections {}
        << QStringList {"/dev/video0  [Grabber]|/dev/video0", "/dev/video1  [Grabber]|/dev/video1"}
        << QStringList {"/dev/video0", "/dev/video1"} << 2;
    QTest::newRow("output only: placeholder") << Nodes {fake("video0", "Out", V4L2_CAP_VIDEO_OUTPUT)} << Injections {}
                                              << QStringList {none} << QStringList {"/dev/video0"} << 1;
    // A node whose open failed is not asked for its capabilities, so three opens lead to one
    // query.
    QTest::newRow("open refused") << Nodes {refused("video0", EACCES), refused("video1", EBUSY), fake("video2")}
                                  << Injections {} << QStringList {"/dev/video2  [Fake Grabber]|/dev/video2"}
                                  << QStringList {"/dev/video0", "/dev/video1", "/dev/video2"} << 1;

    QTest::newRow("EINTR once") << Nodes {fake("video0")} << Injections {{EINTR, 0, 1}}
                                << QStringList {"/dev/video0  [Fake Grabber]|/dev/video0"}
                                << QStringList {"/dev/video0"} << 2;
    // Each interrupted query is repeated and counted: 25 failures and the answer make 26. A retry
    // limit of 25 attempts or fewer would fail here.
    QTest::newRow("EINTR many times") << Nodes {fake("video0")} << Injections {{EINTR, 0, 25}}
                                      << QStringList {"/dev/video0  [Fake Grabber]|/dev/video0"}
                                      << QStringList {"/dev/video0"} << 26;
    QTest::newRow("EINTR then another error")
        << Nodes {fake("video0")} << Injections {{EINTR, 0, 1}, {EINVAL, 1, 1}}
        << QStringList {"/dev/video0|/dev/video0"} << QStringList {"/dev/video0"} << 2;
    // The count for after runs over the nodes in list order: query 1 is video0 and gets ENOTTY,
    // query 2 is video1 and gets EIO, query 3 is video2 and is answered. Neither error is retried.
    QTest::newRow("query fails: bare path")
        << Nodes {fake("video0", "A"), fake("video1", "B"), fake("video2", "C")}
        << Injections {{ENOTTY, 0, 1}, {EIO, 1, 1}}
        << QStringList {"/dev/video0|/dev/video0", "/dev/video1|/dev/video1", "/dev/video2  [C]|/dev/video2"}
        << QStringList {"/dev/video0", "/dev/video1", "/dev/video2"} << 3;

    // Four opens but two queries at the fake driver, for video1 and video4: the FIFO is not its
    // node, video2 cannot be opened, and the regular file video3 is not opened at all.
    QTest::newRow("mixed") << Nodes {node("video0", "fifo"), fake("video1", "Out", V4L2_CAP_VIDEO_OUTPUT),
        node("video2", "nodriver"), node("video3", "file"), fake("video4", "Grabber")}
                           << Injections {}
                           << QStringList {"/dev/video0|/dev/video0", "/dev/video4  [Grabber]|/dev/video4"}
                           << QStringList {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video4"} << 2;
}

void DeviceDialogTest::videoList()
{
    QFETCH(Nodes, nodes);
    QFETCH(Injections, injections);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, probed);
    QFETCH(int, queries);

    FakeV4L2 fake;
    for (const Node& node : nodes) {
        build(node, fake);
        if (QTest::currentTestFailed())
            return;
    }
    for (const Injection& injection : injections)
        fake.inject("VIDIOC_QUERYCAP", injection.error, injection.after, injection.times);

    QStringList entries;
    {
        // Declared before the dialog and so destroyed after it: closes made while the dialog goes
        // away are still recorded, and the checks below see the complete lists.
        RecordingScope recording;
        DeviceDialog dialog;
        for (int i = 0; i < dialog.videoCombo->count(); ++i)
            entries << dialog.videoCombo->itemText(i) + u'|' + dialog.videoCombo->itemData(i, Qt::UserRole).toString();
        QCOMPARE(dialog.videoCombo->currentIndex(), 0);
        // A QVariant without a value also turns into an empty string, so the comparison of the
        // entries could not tell it from the placeholder's empty QString.
        QCOMPARE(dialog.videoCombo->itemData(0, Qt::UserRole).typeId(), QMetaType::QString);
    }
    QCOMPARE(entries, expected);

    QStringList opened;
    QList<int> descriptors;
    for (const Recorder::Open& open : Recorder::opens) {
        opened << open.path;
        // O_NONBLOCK keeps the open from waiting, which matters for an entry in /dev that may be
        // anything.
        QCOMPARE(open.flags, O_RDWR | O_NONBLOCK);
        if (open.fd >= 0)
            descriptors << open.fd;
    }
    QCOMPARE(opened, probed);
    // Every descriptor closed once, and nothing else closed.
    std::sort(descriptors.begin(), descriptors.end());
    // The system hands out a closed number again, so one descriptor may appear several times.
    // Sorted lists compare how often each occurs as well: 7 opened twice has to be closed twice.
    QList<int> closed = Recorder::closes;
    std::sort(closed.begin(), closed.end());
    QCOMPARE(closed, descriptors);
    QCOMPARE(fake.openDescriptors(), 0);
    QCOMPARE(fake.count("VIDIOC_QUERYCAP"), queries);
}

// The rows set an order of preference: a node matching both stored bus_info and card, then one
// with the stored card if no other node has it, then the stored path, and last the first node.
// Without a stored identity, the choice starts at the path.
void DeviceDialogTest::renumberedNodeFoundAgain_data()
{
    QTest::addColumn<Nodes>("nodes");
    QTest::addColumn<QStringList>("stored"); // path, bus_info, card as the settings hold them
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("identity"); // what the dialog reports of the selected node

    auto node = [](const QString& name, const QByteArray& card, const QByteArray& bus) {
        Node n;
        n.name = name;
        n.kind = QStringLiteral("fake");
        n.card = card;
        n.busInfo = bus;
        return n;
    };
    auto fifo = [](const QString& name) {
        Node n;
        n.name = name;
        n.kind = QStringLiteral("fifo");
        return n;
    };
    const QByteArray grabberBus = "usb-0000:00:14.0-2";
    const Node camera0 = node("video0", "Integrated Camera: Integrated C", "usb-0000:00:14.0-6");
    const Node grabber2 = node("video2", "USB Video", grabberBus);
    const QStringList cameraId {"usb-0000:00:14.0-6", "Integrated Camera: Integrated C"};
    // In the order bus_info, card, so that a path with this list appended gives the three values
    // of the column "stored".
    const QStringList grabberId {QString::fromLatin1(grabberBus), "USB Video"};

    // Settings written before the identity was stored: the path decides.
    QTest::newRow("no identity stored: the path")
        << Nodes {camera0, grabber2} << QStringList {"/dev/video2", "", ""} << "/dev/video2" << grabberId;
    QTest::newRow("no identity stored: the path, whatever it is now")
        << Nodes {camera0, grabber2} << QStringList {"/dev/video0", "", ""} << "/dev/video0" << cameraId;
    QTest::newRow("no identity stored, path gone: the first node")
        << Nodes {camera0, grabber2} << QStringList {"/dev/video7", "", ""} << "/dev/video0" << cameraId;
    QTest::newRow("the device at its path: stays")
        << Nodes {camera0, grabber2} << (QStringList {"/dev/video2"} + grabberId) << "/dev/video2" << grabberId;
    // After a reboot the laptop's camera came first.
    QTest::newRow("renumbered: the stored path is now the camera")
        << Nodes {camera0, grabber2} << (QStringList {"/dev/video0"} + grabberId) << "/dev/video2" << grabberId;
    QTest::newRow("renumbered: the stored path is gone")
        << Nodes {camera0, grabber2} << (QStringList {"/dev/video4"} + grabberId) << "/dev/video2" << grabberId;
    // The FIFO exists at the stored path but reports no identity, so it does not count as the
    // grabber, and the match elsewhere wins.
    QTest::newRow("the stored path does not say what it is")
        << Nodes {fifo("video0"), grabber2} << (QStringList {"/dev/video0"} + grabberId) << "/dev/video2" << grabberId;
    // Two grabbers of one model differ in bus_info only.
    QTest::newRow("two of one model, numbers swapped")
        << Nodes {node("video2", "USB Video", "usb-0000:00:14.0-4"), node("video4", "USB Video", grabberBus)}
        << (QStringList {"/dev/video2"} + grabberId) << "/dev/video4" << grabberId;
    QTest::newRow("two of one model, the stored one at its path")
        << Nodes {grabber2, node("video4", "USB Video", "usb-0000:00:14.0-4")}
        << (QStringList {"/dev/video2"} + grabberId) << "/dev/video2" << grabberId;
    // In another port the bus_info differs: the card name still tells,
    // where it is the only one.
    QTest::newRow("another port: found by its card")
        << Nodes {camera0, node("video2", "USB Video", "usb-0000:00:14.0-5")}
        << (QStringList {"/dev/video0"} + grabberId) << "/dev/video2"
        << QStringList {"usb-0000:00:14.0-5", "USB Video"};
    // Two nodes share the card name and neither has the stored bus_info, so the card cannot
    // decide. The path is used even though it now belongs to the camera.
    QTest::newRow("another port, two with that card: the path")
        << Nodes {camera0, node("video2", "USB Video", "usb-0000:00:14.0-4"),
               node("video4", "USB Video", "usb-0000:00:14.0-5")}
        << (QStringList {"/dev/video0"} + grabberId) << "/dev/video0" << cameraId;
    QTest::newRow("another port, same number: stays")
        << Nodes {camera0, node("video2", "USB Video", "usb-0000:00:14.0-5")}
        << (QStringList {"/dev/video2"} + grabberId) << "/dev/video2"
        << QStringList {"usb-0000:00:14.0-5", "USB Video"};
    QTest::newRow("the device is not there: the path")
        << Nodes {camera0, node("video1", "Other", "usb-0000:00:14.0-9")} << (QStringList {"/dev/video1"} + grabberId)
        << "/dev/video1" << QStringList {"usb-0000:00:14.0-9", "Other"};
    // As stored: Latin-1, trimmed like the label.
    QTest::newRow("card with blanks and bytes beyond ASCII")
        << Nodes {camera0, node("video2", "  C\xc3\xa1mara HD ", grabberBus)}
        << QStringList {"/dev/video0", QString::fromLatin1(grabberBus), QStringLiteral("C\u00c3\u00a1mara HD")}
        << "/dev/video2" << QStringList {QString::fromLatin1(grabberBus), QStringLiteral("C\u00c3\u00a1mara HD")};
    // The node can still be selected by its path, but both identity values come back empty.
    QTest::newRow("a node that does not say what it is reports nothing")
        << Nodes {fifo("video0")} << QStringList {"/dev/video0", "", ""} << "/dev/video0" << QStringList {"", ""};
}

void DeviceDialogTest::renumberedNodeFoundAgain()
{
    QFETCH(Nodes, nodes);
    QFETCH(QStringList, stored);
    QFETCH(QString, selected);
    QFETCH(QStringList, identity);

    FakeV4L2 fake;
    for (const Node& node : nodes) {
        build(node, fake);
        if (QTest::currentTestFailed())
            return;
    }
    DeviceDialog dialog;
    dialog.setPreselectedVideo(stored[0], stored[1], stored[2]);
    QCOMPARE(dialog.selectedVideoDevice(), selected);
    QCOMPARE((QStringList {dialog.selectedVideoBusInfo(), dialog.selectedVideoCard()}), identity);
    // The dialog is still alive here, so this checks that descriptors of fake nodes are closed
    // after probing and not just when the dialog is destroyed.
    QCOMPARE(fake.openDescriptors(), 0);
}

int main(int argc, char** argv)
{
    // Has to come before QApplication, which may start threads: those would keep the system's
    // /dev. This order is why the test has a main() of its own. A failure does not end the program
    // but is kept as the reason for the skip.
    g_skipReason = isolateDev();
    QApplication app(argc, argv);
    DeviceDialogTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_videodiscovery.moc"
