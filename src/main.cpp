#include "DeviceDialog.h"
#include "MainWindow.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>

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

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.2"));
    QApplication::setOrganizationName(QStringLiteral("korvane"));

    // One settings object for the whole run; it takes the identity set above.
    avoidSpecialSettingsFiles();
    QSettings settings;

    for (;;) {
        DeviceDialog dialog;
        dialog.setPreselectedVideo(settings.value(QStringLiteral("device/video")).toString());
        dialog.setPreselectedAudio(
            settings.value(QStringLiteral("device/audio"), QStringLiteral("default")).toString());
        dialog.setPreselectedFps(settings.value(QStringLiteral("device/fps"), 30).toInt());
        if (dialog.exec() != QDialog::Accepted)
            break;

        const QString video = dialog.selectedVideoDevice();
        const QString audio = dialog.selectedAudioDevice();
        const int fps = dialog.selectedFps();
        if (video.isEmpty()) {
            // Nothing is stored, so the next dialog comes up with the earlier choice.
            QMessageBox::critical(nullptr, QStringLiteral("Fehler"),
                QStringLiteral("Kein gültiges Video-Gerät ausgewählt."), QMessageBox::Ok, QMessageBox::NoButton);
            continue;
        }

        settings.setValue(QStringLiteral("device/video"), video);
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
    return 0;
}
