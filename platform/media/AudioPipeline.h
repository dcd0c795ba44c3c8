#pragma once

// Plays one sound file at a time on a GStreamer playbin. Sound only: no
// video or subtitle sink is ever made.
//
// Threading: every method is called on the UI thread. Bus messages (end of
// stream, errors) are handled there too, through a bus watch on the default
// GLib main context, which Qt's event loop runs.

#include "GstHandle.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

// A pipeline readied by AudioPipeline::warmUp(), its sound output connected.
// Dropped unused, it lets the connection go.
class WarmPipeline {
public:
    WarmPipeline() = default;
    explicit WarmPipeline(GstRef<GstElement> playbin) : playbin_(std::move(playbin)) {}
    WarmPipeline(WarmPipeline&&) = default;
    WarmPipeline& operator=(WarmPipeline&&) = default;
    ~WarmPipeline();
    GstRef<GstElement> take() { return std::move(playbin_); }

private:
    GstRef<GstElement> playbin_;
};

class AudioPipeline : public QObject {
    Q_OBJECT
public:
    enum class Mode { NotOpen, Stopped, Playing, Paused };
    Q_ENUM(Mode)

    explicit AudioPipeline(QObject* parent = nullptr);
    ~AudioPipeline() override;

    // From now on new pipelines play into a fake sink that runs in real time
    // instead of the sound server (for tests).
    static void useFakeAudioSink(bool on);
    // Starts the media system. Cheap after the first call; throws
    // EMCIDeviceError when it cannot start. Safe from any thread.
    static void initialize();
    // Starts the media system, loads the plug-ins a first file most likely
    // needs and readies a pipeline, its sound output connected, for
    // prepareOutput(), so that the first open does not wait for any of it.
    // Meant for a worker thread while the window comes up; never throws (an
    // empty handle when it cannot start).
    static WarmPipeline warmUp();

    // Takes over the pipeline warmUp() readied (or makes one). Does nothing
    // once there is a pipeline; failures are left for open() to report.
    void prepareOutput(WarmPipeline warmed);

    // Closes any open file, then opens `path` and returns once it is ready to
    // play, within a bounded wait. Throws EMCIDeviceError; after a failure no
    // file is open.
    void open(const QString& path);
    void close();

    // These need an open file (the caller checks). play() returns at once.
    void play();
    void pause();
    void stop();
    // Moves to `ms`, clamped to the file; keeps playing if it was.
    void seek(qint64 ms);
    // Moves to the end, as if the file had played out.
    void seekToEnd();

    Mode mode() const { return mode_; }
    bool isOpen() const { return mode_ != Mode::NotOpen; }
    const QString& path() const { return path_; }
    // Milliseconds; 0 when not open or not known. May take a moment the
    // first time for a file whose length the pipeline cannot tell by itself.
    qint64 length();
    qint64 position();

signals:
    void modeChanged(AudioPipeline::Mode mode);
    // Playback stopped on an error; `message` says why, for a person.
    void playbackFailed(const QString& message);

private:
    enum class Wait { Done, Error, Timeout };

    void ensurePipeline(GstRef<GstElement> warmed = {});
    [[noreturn]] void failOpen(const QString& message);
    // Waits for preroll; on Error, `error` says why and `fromOutput` whether
    // the sound output raised it.
    Wait waitForPreroll(gint64 timeoutMs, GErrorPtr* error, bool* fromOutput = nullptr);
    bool hasAudio() const;
    qint64 queryDuration() const;
    qint64 discoverLength();
    void restartFrom(qint64 ms);
    void setMode(Mode mode);
    void handlePlaybackError(GErrorPtr error, bool fromOutput);
    bool fromAudioSink(GstMessage* message) const;
    static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    void onBusMessage(GstMessage* message);

    GstRef<GstElement> pipeline_;
    GstRef<GstElement> audioSink_;
    GstRef<GstBus> bus_;
    // Asked for a length that the playing pipeline cannot tell at preroll.
    GObjectPtr<struct _GstDiscoverer> discoverer_;
    guint busWatch_ = 0;

    Mode mode_ = Mode::NotOpen;
    QString path_;
    QByteArray uri_;
    // kUnknownLength until asked for when preroll did not tell it.
    qint64 length_ = 0;
    // Played to the end: the position is the length.
    bool atEnd_ = false;
    // The pipeline is not fit to go to PLAYING directly (a preroll that sat
    // in PAUSED plays silent for as long as it waited on PulseAudio, and an
    // error leaves it in READY): play() restarts it at parkedAt_.
    bool parked_ = false;
    qint64 parkedAt_ = 0;
    QElapsedTimer prerolled_;
    bool errorReported_ = false;
    // The output was connected by warmUp() and not yet used: if the sound
    // server went away since, open() connects again once.
    bool outputPrepared_ = false;
    // What the last preroll said it lacked, for a person.
    QStringList missingPlugins_;
};
