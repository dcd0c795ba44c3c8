// In-process costs: opening a file per format (warm), with and without asking
// its length, and
// repainting the track bar at small and huge ranges.
//
//   build/bench/bench_player --benchmark_repetitions=7 --benchmark_report_aggregates_only=true

#include "Application.h"
#include "Controls.h"
#include "media/AudioPipeline.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <gst/gst.h>

namespace {

QTemporaryDir* mediaDir = nullptr;

// Writes `seconds` of a 440 Hz tone through `encoder` into `name`.
QString makeTone(const char* name, const char* encoder, int seconds)
{
    const QString path = QDir(mediaDir->path()).filePath(QLatin1String(name));
    const QString description =
        QStringLiteral("audiotestsrc wave=sine freq=440 num-buffers=%1 samplesperbuffer=4410 "
                       "! audio/x-raw,rate=44100,channels=2 ! audioconvert ! %2 ! filesink location=\"%3\"")
            .arg(seconds * 10)
            .arg(QLatin1String(encoder), path);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (!pipeline)
        qFatal("cannot make %s: %s", name, error ? error->message : "?");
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
    AudioPipeline pipeline;
    for (auto _ : state) {
        pipeline.open(path);
        if (withLength)
            benchmark::DoNotOptimize(pipeline.length());
    }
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
    AudioPipeline::initialize();
    AudioPipeline::useFakeAudioSink(true);
    QTemporaryDir dir;
    mediaDir = &dir;

    const std::pair<const char*, QString> files[] = {
        {"wav", makeTone("tone.wav", "wavenc", 180)},
        {"mp3", makeTone("tone.mp3", "lamemp3enc target=bitrate bitrate=320 cbr=true", 180)},
        {"flac", makeTone("tone.flac", "flacenc", 180)},
        {"ogg", makeTone("tone.ogg", "vorbisenc ! oggmux", 180)},
    };
    for (const auto& [format, path] : files) {
        benchmark::RegisterBenchmark((std::string("Open3min/") + format).c_str(), openFile, path, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("OpenAndLength3min/") + format).c_str(), openFile,
                                     path, true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("TrackBarRepaint", repaintTrackBar)
        ->Arg(3000)
        ->Arg(36'000'000)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
