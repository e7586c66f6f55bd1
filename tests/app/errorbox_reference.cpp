// A critical message box built from what the test expects, for comparing
// with the one the program shows:
//   errorbox_reference TITLE TEXT BUTTONS
// BUTTONS is "ok" (the single OK button) or "ok,cancel". Closes with its
// buttons or Esc like any message box.
#include <QApplication>
#include <QMessageBox>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    const QMessageBox::StandardButtons buttons
        = args[3] == QLatin1String("ok,cancel") ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok;
    QMessageBox::critical(nullptr, args[1], args[2], buttons, QMessageBox::NoButton);
    return 0;
}
