#pragma once

#include "app/UsbSoundPairing.h"

#include <QDialog>
#include <QString>

#include <optional>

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

    // The identity of the chosen node as its driver states it (VIDIOC_QUERYCAP
    // bus_info and card, Latin-1, trimmed); empty where the node did not say.
    QString selectedVideoBusInfo() const;
    QString selectedVideoCard() const;

    void setPreselectedVideo(const QString& path);
    // The stored path, unless it now names another device and a listed node
    // is the stored one: numbering can change with a replug or a reboot.
    void setPreselectedVideo(const QString& path, const QString& busInfo, const QString& card);
    void setPreselectedAudio(const QString& name);
    void setPreselectedFps(int fps);
    // For a first start, with no sound source stored: the capture device of
    // the chosen video device's own sound card, and again whenever the video
    // choice changes, until the user picks a sound source; "default" where
    // there is none.
    void preselectPairedAudio(const UsbSoundPairing& pairing);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DeviceDialogTest;

    void selectByData(QComboBox* combo, const QString& data);
    void populateVideoDevices();
    void populateAudioDevices();
    void followVideoWithAudio();

    QComboBox* videoCombo = nullptr;
    QComboBox* audioCombo = nullptr;
    QComboBox* fpsCombo = nullptr;
    // Set while the audio choice follows the video choice.
    std::optional<UsbSoundPairing> audioPairing;
};
