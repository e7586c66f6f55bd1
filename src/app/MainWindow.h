#pragma once

#include <QMainWindow>
#include <QString>
#include <QTimer>

#include <memory>

class AudioThread;
class CaptureThread;
class QLabel;
class VideoWidget;

// The video window of one pass of the start-up loop.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(const QString& videoDevice, const QString& audioDevice, int targetFps, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Set by Esc outside full screen; read by main() after the event loop.
    bool backToSettings = false;

private slots:
    void onError(const QString& msg);
    void onCaptureInfo(int width, int height, int fps, const QString& format);
    void onSoundAvailable(bool available);
    void showAbout();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class MainWindowTest;
    // Tests that follow the capture thread's frames.
    friend class BadInputTest;
    friend class EnduranceTest;
    friend class CaptureResizeTest;

    void stopAll();
    void startAudio();
    void watchAudio();
    void toggleFullscreen();
    void updateStatusBar();
    void setupMenuBar();
    void setupStatusText();

    VideoWidget* videoWidget = nullptr;
    // Held here alone, without an object parent: the stop sequence ends them.
    std::unique_ptr<CaptureThread> captureThread;
    std::unique_ptr<AudioThread> audioThread;
    QString videoDevice;
    QString audioDevice;
    bool fullscreen = false;
    int width = 0;
    int height = 0;
    int fps = 0;
    QString format;
    // The status line's text. A label in the status bar, not a temporary
    // message: the toolkit clears temporary messages whenever a menu shows
    // its entries' status tips, empty ones included.
    QLabel* statusText = nullptr;
    QTimer errorTimeout;
    // Looks for an audio thread held by a call that does not return.
    QTimer audioWatch;
    // The audio thread said the sound is away, or it had to be started afresh.
    bool soundLost = false;
};
