/*
 * Gives a dialog without contents: the setters and populate methods do nothing, and the getters
 * return an empty string or 0, so a preselected value does not come back as the selection.
 */
#include "DeviceDialog.h"

DeviceDialog::DeviceDialog(QWidget* parent)
    : QDialog(parent)
{ }
DeviceDialog::~DeviceDialog() = default;
QString DeviceDialog::selectedVideoDevice() const
{
    return {};
}
QString DeviceDialog::selectedAudioDevice() const
{
    return {};
}
int DeviceDialog::selectedFps() const
{
    return 0;
}
void DeviceDialog::setPreselectedVideo(const QString&) { }
void DeviceDialog::setPreselectedAudio(const QString&) { }
void DeviceDialog::setPreselectedFps(int) { }
void DeviceDialog::selectByData(QComboBox*, const QString&) { }
void DeviceDialog::populateVideoDevices() { }
void DeviceDialog::populateAudioDevices() { }
