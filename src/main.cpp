#include "DeviceDialog.h"
#include "MainWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QSettings>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.2"));
    QApplication::setOrganizationName(QStringLiteral("korvane"));

    // One settings object for the whole run; it takes the identity set above.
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
