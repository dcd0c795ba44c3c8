// The least a Qt window like Melodin's needs: the reference its start-up is
// measured against. A fixed-size main window with four menus and a status bar.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Floor 0.1"));
    for (const char* menu : {"&File", "Control", "View", "Help"})
        window.menuBar()->addMenu(QString::fromLatin1(menu))->addAction(QStringLiteral("Item"));
    window.statusBar()->addWidget(new QLabel(QStringLiteral("File Name")));
    window.setCentralWidget(new QWidget);
    window.setFixedSize(253, 124);
    window.show();
    return app.exec();
}
