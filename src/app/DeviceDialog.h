#pragma once

#include <QDialog>
#include <QString>

class QComboBox;

// The start dialog: video device, ALSA capture device and target frame rate.
class DeviceDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DeviceDialog(QWidget* parent = nullptr);
    ~DeviceDialog() override;

    QString selectedVideoDevice() const;
    QString selectedAudioDevice() const;
    int selectedFps() const;

    void setPreselectedVideo(const QString& path);
    void setPreselectedAudio(const QString& name);
    void setPreselectedFps(int fps);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DeviceDialogTest;

    void selectByData(QComboBox* combo, const QString& data);
    void populateVideoDevices();
    void populateAudioDevices();

    QComboBox* videoCombo = nullptr;
    QComboBox* audioCombo = nullptr;
    QComboBox* fpsCombo = nullptr;
};
