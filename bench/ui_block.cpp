// How long each operation of the player holds the UI thread, for every file
// of the test corpus: open, length, play, the progress tick's position read,
// Step, Back, Next, Prev, stop. Prints the worst case per operation and which
// file it came from; a person sees a held UI thread as a frozen window.
//
//   build/bench/ui_block build/tests/media
//
// The engine plays into a fake sink; a failed open counts as an open.

#include "Application.h"
#include "Exceptions.h"
#include "MediaPlayer.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <functional>
#include <map>

namespace {

struct Worst {
    double ms = 0;
    QString file;
    int count = 0;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication application;
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_block MEDIA_DIR\n");
        return 2;
    }
    TMediaPlayer::useFakeAudioSink(true);
    TMediaPlayer player;
    player.show();
    QTest::qWait(1000); // the engine warms up behind the window, as it does for a person

    std::map<QString, Worst> worst;
    const auto record = [&](const char* operation, const QString& file, double ms) {
        Worst& w = worst[QLatin1String(operation)];
        ++w.count;
        if (ms > w.ms)
            w = {ms, file, w.count};
    };
    // Returns how long `step` held the thread; a failure is a result like any other here.
    const auto held = [](const std::function<void()>& step) {
        QElapsedTimer timer;
        timer.start();
        try {
            step();
        } catch (const Exception&) {
        }
        return timer.nsecsElapsed() / 1e6;
    };
    const auto time = [&](const char* operation, const QString& file, const std::function<void()>& step) {
        record(operation, file, held(step));
    };
    const auto click = [&](TMediaPlayer::TMPBtnType type) { player.button(type)->click(); };

    QDirIterator files(QString::fromLocal8Bit(argv[1]), QDir::Files | QDir::System | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        player.SetFileName(file);
        const double openMs = held([&] { player.Open(); });
        record(player.IsOpen() ? "open, a healthy file" : "open, a broken one", file, openMs);
        if (!player.IsOpen()) {
            QTest::qWait(1000); // a person reads the error box
            continue;
        }
        time("length", file, [&] { player.Length(); });
        time("play", file, [&] { player.Play(); });
        QTest::qWait(200);
        time("position (the tick)", file, [&] { player.Position(); });
        time("Step", file, [&] { click(TMediaPlayer::btStep); });
        time("Back", file, [&] { click(TMediaPlayer::btBack); });
        time("Next", file, [&] { click(TMediaPlayer::btNext); });
        time("Prev", file, [&] { click(TMediaPlayer::btPrev); });
        time("play", file, [&] { player.Play(); });
        time("stop", file, [&] { player.Stop(); });
    }
    std::printf("%-22s %6s %10s  %s\n", "operation", "calls", "worst ms", "file");
    for (const auto& [operation, w] : worst)
        std::printf("%-22s %6d %10.1f  %s\n", qPrintable(operation), w.count, w.ms, qPrintable(w.file));
    return 0;
}
