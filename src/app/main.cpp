#include "app/DeviceDialog.h"
#include "app/MainWindow.h"
#include "app/UsbSoundPairing.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {

// QSettings opens and reads its files with blocking calls: a FIFO in their
// place would hang the start forever, a device such as /dev/zero would feed it
// without end. Such a file is left alone and its scope is pointed at a
// directory that can never exist, so that scope reads as empty and writes go
// nowhere. Regular files, directories and absent files stay QSettings' business.
void avoidSpecialSettingsFiles()
{
    const QString org = QApplication::organizationName();
    const QString app = QApplication::applicationName();
    QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    dirs.removeAll(user);
    dirs.prepend(user);

    bool userOdd = false;
    bool systemOdd = false;
    for (const QString& dir : dirs) {
        for (const QString& file :
            {dir + u'/' + org + u'/' + app + QStringLiteral(".conf"), dir + u'/' + org + QStringLiteral(".conf")}) {
            const QFileInfo info(file);
            if (!info.exists() || info.isFile() || info.isDir())
                continue;
            qWarning() << "Einstellungsdatei ist keine reguläre Datei und wird nicht verwendet:" << file;
            (dir == user ? userOdd : systemOdd) = true;
        }
    }
    if (userOdd)
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    if (systemOdd)
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("/dev/null"));
}

// Without a graphical session the toolkit cannot start: it aborts with its
// own advice to reinstall the program. Say in one line what is missing and how
// to give it instead, and end with status 1.
constexpr char kNoSession[] = "korvane: Keine grafische Sitzung erreichbar. Korvane braucht eine: DISPLAY "
                              "setzen (z. B. DISPLAY=:0) oder mit -platform xcb bzw. -platform offscreen "
                              "starten.\n";

// A platform or display named in the environment or on the command line, as
// the toolkit reads them (its options may start with one dash or two).
bool sessionNamed(int argc, char** argv)
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView arg(argv[i]);
        for (const char* option : {"-platform", "--platform", "-display", "--display"})
            if (arg == option)
                return true;
    }
    return false;
}

QtMessageHandler toolkitHandler = nullptr;

// Installed only while the application object is built: a fatal message then
// means that no platform could be started, such as a display that is named
// but not there. The toolkit's warnings before it say which one.
void startFailure(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fputs(kNoSession, stderr);
        std::_Exit(1);
    }
    if (toolkitHandler)
        toolkitHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    if (!sessionNamed(argc, argv)) {
        std::fputs(kNoSession, stderr);
        return 1;
    }
    toolkitHandler = qInstallMessageHandler(startFailure);
    QApplication app(argc, argv);
    qInstallMessageHandler(toolkitHandler);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.2"));
    QApplication::setOrganizationName(QStringLiteral("korvane"));

    // One settings object for the whole run; it takes the identity set above.
    avoidSpecialSettingsFiles();
    QSettings settings;

    for (;;) {
        DeviceDialog dialog;
        dialog.setPreselectedVideo(settings.value(QStringLiteral("device/video")).toString(),
            settings.value(QStringLiteral("device/videoBusInfo")).toString(),
            settings.value(QStringLiteral("device/videoCard")).toString());
        // Nothing stored for the sound (a first start): the grabber's own
        // sound card rather than the system default, which on a laptop is
        // its microphone. Any stored choice wins, "default" and none too.
        if (settings.contains(QStringLiteral("device/audio")))
            dialog.setPreselectedAudio(settings.value(QStringLiteral("device/audio")).toString());
        else
            dialog.preselectPairedAudio(UsbSoundPairing());
        dialog.setPreselectedFps(settings.value(QStringLiteral("device/fps"), 30).toInt());
        if (dialog.exec() != QDialog::Accepted)
            break;

        const QString video = dialog.selectedVideoDevice();
        const QString audio = dialog.selectedAudioDevice();
        const int fps = dialog.selectedFps();
        const QString busInfo = dialog.selectedVideoBusInfo();
        const QString card = dialog.selectedVideoCard();
        if (video.isEmpty()) {
            // Nothing is stored, so the next dialog comes up with the earlier choice.
            QMessageBox::critical(nullptr, QStringLiteral("Fehler"),
                QStringLiteral("Kein gültiges Video-Gerät ausgewählt."), QMessageBox::Ok, QMessageBox::NoButton);
            continue;
        }

        settings.setValue(QStringLiteral("device/video"), video);
        // What the next start finds the device by when its node has another
        // number by then. A node that states nothing leaves no identity, so
        // that an older one cannot lead away from the path just chosen.
        if (busInfo.isEmpty() && card.isEmpty()) {
            settings.remove(QStringLiteral("device/videoBusInfo"));
            settings.remove(QStringLiteral("device/videoCard"));
        } else {
            settings.setValue(QStringLiteral("device/videoBusInfo"), busInfo);
            settings.setValue(QStringLiteral("device/videoCard"), card);
        }
        settings.setValue(QStringLiteral("device/audio"), audio);
        settings.setValue(QStringLiteral("device/fps"), fps);
        settings.sync();

        bool backToSettings = false;
        {
            MainWindow window(video, audio, fps);
            window.show();
            QApplication::exec();
            backToSettings = window.backToSettings;
        }
        if (!backToSettings)
            break;
    }

    // The toolkit's Wayland client (Qt 6.4) can hang for ever in its own
    // clean-up: the display's destructor joins its event thread, which waits
    // inside wl_display_read_events for a read the GUI thread prepared and
    // never made. Every window and thread of ours has ended and the settings
    // are written by now, so on Wayland the process ends here.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        settings.sync();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
