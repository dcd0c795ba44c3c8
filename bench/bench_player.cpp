// Costs through the media engine: opening a file per format (warm), with and without asking
// its length; opening a MIDI file (the synthesizer loads its sound font each
// time); and how they scale: opening a ten-hour FLAC file against a
// three-second one, and the progress tick (Timer1Timer and the track bar's
// repaint) at a track bar maximum of 3,000 against 36,000,000.
//
//   build/bench/bench_player --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
//
// The ten-hour file (silence, 5 MB) is made once, in bench-media/ beside the
// program, which takes about a minute.

#include "Application.h"
#include "Unit1.h"
#include "Controls.h"
#include "MediaPlayer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

namespace {

QTemporaryDir* mediaDir = nullptr;

// Writes `seconds` of a 440 Hz tone (or of silence) through `encoder` into
// `path`.
QString makeTone(const QString& path, const char* encoder, int seconds, const char* wave = "sine")
{
    const QString description =
        QStringLiteral("audiotestsrc wave=%4 freq=440 num-buffers=%1 samplesperbuffer=44100 "
                       "! audio/x-raw,rate=44100,channels=2 ! audioconvert ! %2 ! filesink location=\"%3\"")
            .arg(seconds)
            .arg(QLatin1String(encoder), path, QLatin1String(wave));
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline)
        qFatal("cannot make %s: %s", qPrintable(path), error ? error->message : "?");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(
        bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return path;
}

void openFile(benchmark::State& state, const QString& path, bool withLength)
{
    TMediaPlayer player;
    player.SetFileName(path);
    for (auto _ : state) {
        player.Open();
        if (withLength)
            benchmark::DoNotOptimize(player.Length());
    }
}

QString inMediaDir(const char* name) { return QDir(mediaDir->path()).filePath(QLatin1String(name)); }

// Kept between runs: making it takes a minute.
QString tenHourFlac()
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/bench-media");
    const QString path = dir + QStringLiteral("/ten-hours.flac");
    if (!QFile::exists(path)) {
        QDir().mkpath(dir);
        const QString partial = path + QStringLiteral(".part");
        makeTone(partial, "flacenc", 10 * 3600, "silence");
        QFile::rename(partial, path);
    }
    return path;
}

// Half a second of middle C on the piano, as a type-0 standard MIDI file.
QString makeMidi()
{
    static const char bytes[] = "MThd\0\0\0\6\0\0\0\1\1\xe0MTrk\0\0\0\x14\0\xff\x51\3\x07\xa1\x20\0"
                                "\x90\x3c\x64\x83\x60\x80\x3c\0\0\xff\x2f\0";
    const QString path = inMediaDir("tone.mid");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes, sizeof bytes - 1) != qint64(sizeof bytes - 1))
        qFatal("cannot make tone.mid");
    return path;
}

// One progress tick as the window does it, with `path` open and paused: the
// track bar's maximum is the file's length in milliseconds.
void tick(benchmark::State& state, const QString& path)
{
    TForm1 form;
    Form1 = &form;
    form.MediaPlayer1->SetFileName(path);
    form.MediaPlayer1->Open();
    form.TrackBar1->SetMax(form.MediaPlayer1->Length());
    form.MediaPlayer1->Play();
    form.MediaPlayer1->Pause();
    state.counters["max"] = form.TrackBar1->Max();
    QImage image(form.TrackBar1->size(), QImage::Format_ARGB32);
    for (auto _ : state) {
        form.Timer1Timer(nullptr);
        form.TrackBar1->render(&image);
    }
    Form1 = nullptr;
}

void repaintTrackBar(benchmark::State& state)
{
    TTrackBar bar;
    bar.resize(253, 38);
    bar.SetMax(int(state.range(0)));
    QImage image(bar.size(), QImage::Format_ARGB32);
    int position = 0;
    for (auto _ : state) {
        bar.SetPosition(position = (position + 500) % (bar.Max() + 1));
        bar.render(&image);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication application;
    // Only for making the media: the player plays in its engine.
    gst_init(nullptr, nullptr);
    TMediaPlayer::useFakeAudioSink(true);
    QTemporaryDir dir;
    mediaDir = &dir;

    const std::pair<const char*, QString> files[] = {
        {"wav", makeTone(inMediaDir("tone.wav"), "wavenc", 180)},
        {"mp3", makeTone(inMediaDir("tone.mp3"), "lamemp3enc target=bitrate bitrate=320 cbr=true", 180)},
        {"flac", makeTone(inMediaDir("tone.flac"), "flacenc", 180)},
        {"ogg", makeTone(inMediaDir("tone.ogg"), "vorbisenc ! oggmux", 180)},
    };
    for (const auto& [format, path] : files) {
        benchmark::RegisterBenchmark((std::string("Open3min/") + format).c_str(), openFile, path, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("OpenAndLength3min/") + format).c_str(), openFile,
                                     path, true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("OpenAndLength/midi", openFile, makeMidi(), true)->Unit(benchmark::kMillisecond);

    const QString shortFlac = makeTone(inMediaDir("three-seconds.flac"), "flacenc", 3, "silence");
    const QString longFlac = tenHourFlac();
    benchmark::RegisterBenchmark("ScaleOpenAndLength/flac-3s", openFile, shortFlac, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ScaleOpenAndLength/flac-10h", openFile, longFlac, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ScaleTick/max-3000", tick, shortFlac)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ScaleTick/max-36000000", tick, longFlac)->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("TrackBarRepaint", repaintTrackBar)
        ->Arg(3000)
        ->Arg(36'000'000)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
