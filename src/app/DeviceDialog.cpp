#include "app/DeviceDialog.h"

#include "capture/SysCalls.h"
#include "capture/UniqueFd.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <alsa/asoundlib.h>
#include <linux/videodev2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>

namespace {

constexpr std::array<int, 8> kFrameRates = {10, 15, 20, 24, 25, 30, 50, 60};
// Beside the path, each video entry carries the node's identity.
constexpr int kBusInfoRole = Qt::UserRole + 1;
constexpr int kCardRole = Qt::UserRole + 2;
constexpr qsizetype kMaxDescriptionLength = 60;

// Kernel drivers and ALSA hand out raw bytes. Nearly always they are ASCII;
// USB product strings and user-written ALSA configurations are UTF-8, which a
// plain Latin-1 reading would garble (and a garbled PCM name could never be
// opened again). Bytes that are not valid UTF-8 are taken as Latin-1, so every
// byte string still gives some text.
QString deviceText(const char* bytes, qsizetype length)
{
    QStringDecoder utf8(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(QByteArrayView(bytes, length));
    if (utf8.hasError())
        return QString::fromLatin1(bytes, length);
    return text;
}

QString deviceText(const char* bytes)
{
    return deviceText(bytes, qsizetype(std::strlen(bytes)));
}

// The first `count` characters, without splitting a surrogate pair.
QString leftCharacters(const QString& text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    if (count > 0 && text.at(count - 1).isHighSurrogate())
        --count;
    return text.left(count);
}

// ALSA's name hints: the array of one query, and each string taken from it.
struct HintArrayFree {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};
struct StringFree {
    void operator()(char* text) const { std::free(text); }
};
using HintArray = std::unique_ptr<void*, HintArrayFree>;
using HintString = std::unique_ptr<char, StringFree>;

HintString hintField(const void* hint, const char* id)
{
    return HintString(snd_device_name_get_hint(hint, id));
}

// Hints without a direction are devices that do both.
bool isCaptureHint(const void* hint)
{
    const HintString ioid = hintField(hint, "IOID");
    return !ioid || std::strcmp(ioid.get(), "Input") == 0;
}

// A fixed-size field of a driver's record: its bytes up to the first NUL.
QByteArrayView field(const __u8* bytes, size_t size)
{
    const char* text = reinterpret_cast<const char*>(bytes);
    return QByteArrayView(text, qsizetype(qstrnlen(text, size)));
}

struct VideoEntry {
    QString label;
    QString busInfo;
    QString card;
};

// The list entry of a node, or nothing when it cannot capture video.
std::optional<VideoEntry> videoNodeEntry(const QString& path)
{
    // Non-blocking, so that a busy or odd node cannot stall the dialog.
    const korvane::UniqueFd fd(korvane::sys().open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK));
    if (!fd.isValid())
        return std::nullopt;

    v4l2_capability cap;
    std::memset(&cap, 0, sizeof cap);
    // A failed query still lists the node: capture start reports why it is unusable.
    if (korvane::xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0)
        return VideoEntry {path, {}, {}};
    // Judge the node, not the device: a grabber's metadata node and a
    // device's output node share the device's capabilities.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE))
        return std::nullopt;
    const QByteArrayView card = field(cap.card, sizeof cap.card);
    const QString cardName = deviceText(card.data(), card.size()).trimmed();
    VideoEntry entry;
    entry.label = cardName.isEmpty() ? path : QStringLiteral("%1  [%2]").arg(path, cardName);
    // Stored in the settings and compared with what later scans find, so
    // read the same way every time, whatever the bytes.
    entry.busInfo = QString::fromLatin1(field(cap.bus_info, sizeof cap.bus_info)).trimmed();
    entry.card = QString::fromLatin1(card).trimmed();
    return entry;
}

} // namespace

DeviceDialog::DeviceDialog(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Korvane – Gerät auswählen"));
    setMinimumWidth(520);

    auto* form = new QFormLayout;

    videoCombo = new QComboBox(this);
    audioCombo = new QComboBox(this);
    fpsCombo = new QComboBox(this);
    videoCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    audioCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);

    populateVideoDevices();
    populateAudioDevices();

    for (int rate : kFrameRates)
        fpsCombo->addItem(QString::number(rate) + QStringLiteral(" fps"), rate);
    selectByData(fpsCombo, QStringLiteral("30"));

    form->addRow(QStringLiteral("Video-Gerät (V4L2):"), videoCombo);
    form->addRow(QStringLiteral("Audio-Gerät (ALSA):"), audioCombo);
    form->addRow(QStringLiteral("Ziel-Framerate:"), fpsCombo);

    auto* hint
        = new QLabel(QStringLiteral("<small><b>Hinweis:</b> Der Grabber liefert die gewünschte FPS-Zahl nur wenn "
                                    "genug USB-Bandbreite vorhanden ist. Die tatsächliche Rate wird in der "
                                    "Titelleiste angezeigt.<br><b>F</b> = Vollbild &nbsp;·&nbsp; "
                                    "<b>Esc</b> = zurück hierher</small>"),
            this);
    hint->setWordWrap(true);

    auto* buttons = new QHBoxLayout;
    auto* start = new QPushButton(QStringLiteral("Starten"), this);
    auto* quit = new QPushButton(QStringLiteral("Beenden"), this);
    start->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(quit);
    buttons->addWidget(start);

    connect(start, &QPushButton::clicked, this, &QDialog::accept);
    connect(quit, &QPushButton::clicked, this, &QDialog::reject);

    // Return and Enter start from every list. Under some platform themes
    // (GTK's among them) Return on a focused combo box opens its list instead
    // and never reaches the default button, so the dialog takes the two keys
    // before the list does. An open list is a popup of its own and still
    // takes Return to pick its entry.
    for (QComboBox* combo : {videoCombo, audioCombo, fpsCombo})
        combo->installEventFilter(this);

    connect(videoCombo, &QComboBox::currentIndexChanged, this, &DeviceDialog::followVideoWithAudio);
    // A sound source the user picks stays, whatever video device follows.
    connect(audioCombo, &QComboBox::activated, this, [this] { audioPairing.reset(); });

    auto* outer = new QVBoxLayout(this);
    outer->addLayout(form);
    outer->addSpacing(8);
    outer->addWidget(hint);
    outer->addSpacing(12);
    outer->addLayout(buttons);
}

DeviceDialog::~DeviceDialog() = default;

bool DeviceDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && qobject_cast<QComboBox*>(watched)) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The keys and modifiers that the dialog base answers with its default button.
        const bool plain = key->modifiers() == Qt::NoModifier
            || (key->key() == Qt::Key_Enter && (key->modifiers() & Qt::KeypadModifier));
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && plain) {
            keyPressEvent(key);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QString DeviceDialog::selectedVideoDevice() const
{
    return videoCombo->currentData(Qt::UserRole).toString();
}

QString DeviceDialog::selectedVideoBusInfo() const
{
    return videoCombo->currentData(kBusInfoRole).toString();
}

QString DeviceDialog::selectedVideoCard() const
{
    return videoCombo->currentData(kCardRole).toString();
}

QString DeviceDialog::selectedAudioDevice() const
{
    return audioCombo->currentData(Qt::UserRole).toString();
}

int DeviceDialog::selectedFps() const
{
    return fpsCombo->currentData(Qt::UserRole).toInt();
}

void DeviceDialog::setPreselectedVideo(const QString& path)
{
    selectByData(videoCombo, path);
}

void DeviceDialog::setPreselectedVideo(const QString& path, const QString& busInfo, const QString& card)
{
    if (busInfo.isEmpty() && card.isEmpty()) {
        selectByData(videoCombo, path);
        return;
    }
    auto identical = [&](int i) {
        return videoCombo->itemData(i, kBusInfoRole).toString() == busInfo
            && videoCombo->itemData(i, kCardRole).toString() == card;
    };
    int atPath = -1;
    for (int i = 0; i < videoCombo->count() && atPath < 0; ++i)
        if (videoCombo->itemData(i, Qt::UserRole).toString() == path)
            atPath = i;
    if (atPath >= 0 && identical(atPath)) {
        videoCombo->setCurrentIndex(atPath);
        return;
    }
    for (int i = 0; i < videoCombo->count(); ++i)
        if (identical(i)) {
            videoCombo->setCurrentIndex(i);
            return;
        }
    // Plugged into another port, the device has another bus_info: its card
    // name still tells it, where no other listed node has that name.
    if (!card.isEmpty() && (atPath < 0 || videoCombo->itemData(atPath, kCardRole).toString() != card)) {
        int named = -1;
        int count = 0;
        for (int i = 0; i < videoCombo->count(); ++i)
            if (videoCombo->itemData(i, kCardRole).toString() == card) {
                named = i;
                ++count;
            }
        if (count == 1) {
            videoCombo->setCurrentIndex(named);
            return;
        }
    }
    selectByData(videoCombo, path);
}

void DeviceDialog::setPreselectedAudio(const QString& name)
{
    selectByData(audioCombo, name);
}

void DeviceDialog::preselectPairedAudio(const UsbSoundPairing& pairing)
{
    audioPairing = pairing;
    followVideoWithAudio();
}

void DeviceDialog::followVideoWithAudio()
{
    if (!audioPairing)
        return;
    const QString paired = audioPairing->captureDeviceFor(selectedVideoDevice());
    // A paired device that ALSA does not list, like no pairing at all,
    // leaves the system default.
    audioCombo->setCurrentIndex(0);
    if (!paired.isEmpty())
        selectByData(audioCombo, paired);
}

void DeviceDialog::setPreselectedFps(int fps)
{
    selectByData(fpsCombo, QString::number(fps));
}

void DeviceDialog::selectByData(QComboBox* combo, const QString& data)
{
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i, Qt::UserRole).toString() == data) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

void DeviceDialog::populateVideoDevices()
{
    const QStringList names
        = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString path = QStringLiteral("/dev/") + name;
        if (const std::optional<VideoEntry> entry = videoNodeEntry(path)) {
            videoCombo->addItem(entry->label, path);
            videoCombo->setItemData(videoCombo->count() - 1, entry->busInfo, kBusInfoRole);
            videoCombo->setItemData(videoCombo->count() - 1, entry->card, kCardRole);
        }
    }
    if (videoCombo->count() == 0)
        videoCombo->addItem(QStringLiteral("Kein V4L2-Gerät gefunden"), QString());
}

void DeviceDialog::populateAudioDevices()
{
    audioCombo->addItem(QStringLiteral("default  [System-Standard]"), QStringLiteral("default"));

    void** queried = nullptr;
    // On failure ALSA may leave anything in queried; nothing is owned then.
    const HintArray hints(snd_device_name_hint(-1, "pcm", &queried) < 0 ? nullptr : queried);
    for (void** hint = hints.get(); hint && *hint; ++hint) {
        if (!isCaptureHint(*hint))
            continue; // playback-only device
        const HintString name = hintField(*hint, "NAME");
        const HintString desc = hintField(*hint, "DESC");
        if (!name)
            continue;
        const QString pcm = deviceText(name.get());
        const QString description = desc ? deviceText(desc.get()).replace(QLatin1Char('\n'), QLatin1Char(' ')) : pcm;
        // The system default already heads the list.
        if (pcm != QLatin1String("default"))
            audioCombo->addItem(
                QStringLiteral("%1  [%2]").arg(pcm, leftCharacters(description, kMaxDescriptionLength)), pcm);
    }

    // A way to choose no sound at all; the empty name is what the settings
    // store and what the main window takes for no audio pass-through.
    audioCombo->addItem(QStringLiteral("Kein Ton"), QString());
}
