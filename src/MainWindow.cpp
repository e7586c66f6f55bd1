/*
 * Stores two device strings in a main window whose handlers have empty bodies, so signals and key
 * presses change nothing here.
 */
#include "MainWindow.h"

MainWindow::MainWindow(const QString& v, const QString& a, int, QWidget* parent)
    : QMainWindow(parent)
    , videoDevice(v)
    , audioDevice(a)
{ }
MainWindow::~MainWindow() = default;
void MainWindow::onError(const QString&) { }
void MainWindow::onCaptureInfo(int, int, int, const QString&) { }
void MainWindow::showAbout() { }
void MainWindow::keyPressEvent(QKeyEvent*) { }
// Qt delivers the event already accepted, so the window still closes.
void MainWindow::closeEvent(QCloseEvent*) { }
void MainWindow::stopAll() { }
void MainWindow::toggleFullscreen() { }
void MainWindow::updateStatusBar() { }
void MainWindow::setupMenuBar() { }
