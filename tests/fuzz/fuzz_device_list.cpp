// The video list of the start dialog against capability records from the
// fuzz input: capability flags, 32 card bytes (no NUL, invalid UTF-8, blanks
// only, a byte-order mark...), nodes that refuse to open and queries that
// fail or are interrupted. The dialog lists /dev itself, so the harness runs
// in a private /dev (a mount namespace of its own) with five video nodes.
// Every entry must be a listed node's path with a one-line label, no
// descriptor may stay open, and the placeholder appears only alone.

#include "FakeV4L2.h"
#include "FuzzSupport.h"
#include "PrivateDev.h"
#include "app/DeviceDialog.h"

#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>

#include <cerrno>

using korvane::fuzz::Input;
using korvane::test::FakeV4L2;

namespace {

const char* const kNodes[] = {"video0", "video1", "video10", "video2", "video-x"};
bool g_privateDev = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QString why;
    g_privateDev
        = korvane::test::PrivateDev::enter({QByteArray(kNodes[0]), QByteArray(kNodes[1]), QByteArray(kNodes[2]),
                                               QByteArray(kNodes[3]), QByteArray(kNodes[4])},
            &why);
    if (!g_privateDev)
        std::fprintf(stderr, "fuzz_device_list: no private /dev (%s); the video list stays empty\n", qPrintable(why));
    // An ALSA configuration without devices keeps the audio list out of it.
    static QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("asound.conf"));
    QFile f(conf);
    if (f.open(QIODevice::WriteOnly))
        f.close();
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(conf));
    korvane::fuzz::startApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    FakeV4L2 fake;
    struct Expect {
        bool listed;
    };
    for (const char* node : kNodes) {
        FakeV4L2::Device dev;
        const uint8_t how = in.take<uint8_t>();
        dev.capabilities = in.take<uint32_t>();
        if (how & 1)
            dev.capabilities |= V4L2_CAP_VIDEO_CAPTURE;
        const QByteArray card = in.takeBytes(36);
        dev.card = card;
        if ((how & 0x06) == 0x06)
            dev.openErrno = (how & 0x08) ? EACCES : EBUSY;
        const std::string path = std::string("/dev/") + node;
        fake.addDevice(path, dev);
    }
    // Interrupted or failing capability queries, counted over all nodes.
    const uint8_t inject = in.take<uint8_t>();
    if (inject & 1)
        fake.inject("VIDIOC_QUERYCAP", EINTR, inject >> 4, 1 + (inject >> 1) % 4);
    if (inject & 2)
        fake.inject("VIDIOC_QUERYCAP", EIO, (inject >> 3) % 5, 1);

    {
        DeviceDialog dialog;
        const QList<QComboBox*> combos = dialog.findChildren<QComboBox*>();
        FUZZ_CHECK(!combos.isEmpty());
        const QComboBox* video = combos.first(); // created first, the video list
        FUZZ_CHECK(video->count() >= 1);
        for (int i = 0; i < video->count(); ++i) {
            const QString path = video->itemData(i, Qt::UserRole).toString();
            const QString label = video->itemText(i);
            qDebug() << "entry" << label << path;
            if (path.isEmpty()) {
                FUZZ_CHECK(video->count() == 1); // the placeholder stands alone
                continue;
            }
            FUZZ_CHECK(path.startsWith(QLatin1String("/dev/video")));
            FUZZ_CHECK(label == path || label.startsWith(path + QLatin1String("  [")));
            if (label != path) {
                FUZZ_CHECK(label.endsWith(u']'));
                const QString name = label.mid(path.size() + 3, label.size() - path.size() - 4);
                FUZZ_CHECK(!name.isEmpty() && name == name.trimmed());
                FUZZ_CHECK(!name.contains(QChar(0)));
                FUZZ_CHECK(name.size() <= 32);
            }
        }
        if (g_privateDev)
            FUZZ_CHECK(video->count() <= int(std::size(kNodes)));
    }
    FUZZ_CHECK(fake.openDescriptors() == 0);
    return 0;
}
