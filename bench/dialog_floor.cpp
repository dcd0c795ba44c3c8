// Qt alone, without Melodin: a window that shows a QFileDialog again and
// again, each time cancelled, and prints how its anonymous memory grew after
// the first ten showings. "new" makes a dialog for every showing and deletes
// it, as the player once did; "kept" makes one and shows it every time.
//
//   QT_QPA_PLATFORM=offscreen build/bench/dialog_floor [new|kept] [SHOWINGS]
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTimer>

#include <cstdio>

static long anonymousKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLong();
    return 0;
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const bool kept = argc > 1 && qstrcmp(argv[1], "kept") == 0;
    const int showings = argc > 2 ? atoi(argv[2]) : 150;
    QWidget window;
    window.show();
    QFileDialog* dialog = nullptr;
    long before = 0;
    for (int i = 0; i < 10 + showings; ++i) {
        if (i == 10)
            before = anonymousKb();
        if (!dialog)
            dialog = new QFileDialog(&window);
        QTimer::singleShot(100, dialog, &QDialog::reject);
        dialog->exec();
        if (!kept)
            delete std::exchange(dialog, nullptr);
    }
    const long after = anonymousKb();
    std::printf("%s dialog: anonymous %ld -> %ld kB over %d showings, %+.1f kB a showing\n", kept ? "kept" : "new",
                before, after, showings, double(after - before) / showings);
}
