// The comparison for the start-to-first-frame benchmark: an empty Qt Widgets window of
// the same size, shown at once.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("empty_qt_window"));
    window.move(10, 10);
    window.resize(1280, 720);
    window.show();
    return application.exec();
}
