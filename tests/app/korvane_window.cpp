// Opens the video window directly on a device, without the start dialog:
//   korvane-window DEVICE [AUDIO [FPS]]
#include "app/MainWindow.h"

#include <QApplication>

#include <cstdio>

namespace {

int usage()
{
    std::fprintf(stderr,
        "Aufruf: korvane-window GERÄT [AUDIO-GERÄT [FPS]]\n"
        "  z. B. korvane-window /dev/video0 default 30\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Before the application object, so that a wrong call needs no display.
    if (argc < 2)
        return usage();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool fpsOk = true;
    const int fps = args.size() > 3 ? args[3].toInt(&fpsOk) : 30;
    if (args.size() < 2 || args.size() > 4 || args[1].isEmpty() || !fpsOk || fps < 1 || fps > 240)
        return usage();
    MainWindow window(args[1], args.size() > 2 ? args[2] : QString(), fps);
    window.show();
    app.exec();
    return 0;
}
