#pragma once

// The window's side of the media engine: plays one sound file at a time,
// decoded in a process of its own, so that a file that crashes or hangs a
// decoder costs one error box and never the window. The engine writes the
// sound into an audio ring; the window's sound output plays it.
//
// Threading: every method is called on the UI thread. Each command is a
// request with a deadline; the UI thread never waits longer than that. A
// deadline missed, a dead engine or a garbled message all end the same way:
// the engine is killed, no file is open, and one error names the file. The
// next open starts a fresh engine.

#include "Protocol.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class EngineProcess;
class QSocketNotifier;
class SoundOutput;

class MediaEngine : public QObject {
    Q_OBJECT
public:
    using Mode = protocol::Mode;

    // How engines are started from now on (tests choose a fake sink, or
    // leave the registry open to see the sandbox hold on its own).
    struct Options {
        bool fakeSink = false;
        bool confineRegistry = true;
        QStringList hiddenFeatures;
    };
    static void setOptions(const Options& options);
    static Options options();

    explicit MediaEngine(QObject* parent = nullptr);
    ~MediaEngine() override;

    // Starts the engine, if none runs, without waiting for it: it warms up
    // while the person looks for a file.
    void start();

    // Closes any open file, then opens `path` and returns once it is ready to
    // play. Throws EMCIDeviceError; after a failure no file is open.
    void open(const QString& path);
    void close();

    // These need an open file (the caller checks). play() returns at once.
    // Throw EMCIDeviceError only when the engine fails.
    void play();
    void pause();
    void stop();
    // Moves to `ms`, clamped to the file; keeps playing if it was.
    void seek(qint64 ms);
    // Moves to the end, as if the file had played out.
    void seekToEnd();
    // The stream's volume, as the sound mixer shows it (1 is full). Set
    // only while a file is open; the mixer's changes come back through
    // volumeChanged. Never waits for the sound server.
    void setVolume(double volume);
    double volume() const { return volume_; }
    // What the open file says of itself (empty fields when nothing is open).
    const protocol::Tags& tags() const { return tags_; }

    Mode mode() const { return status_.mode; }
    bool isOpen() const { return status_.mode != Mode::NotOpen; }
    // Milliseconds; 0 when not open or not known. May take a moment the
    // first time for a file whose length the engine cannot tell at once.
    qint64 length();
    // The length as last told by the engine, without asking it; empty while
    // not known or not open.
    std::optional<qint64> knownLength() const;
    // From the engine's last report, carried on by the clock while playing.
    qint64 position() const;

    // How the last engine was lost, for tests and measurements.
    struct Loss {
        enum class Kind { None, Died, Hung, Garbled };
        Kind kind = Kind::None;
        // The signal that ended an engine that died, or 0.
        int signal = 0;
        // How many engines were lost so far.
        int count = 0;
    };
    const Loss& lastLoss() const { return loss_; }

signals:
    void modeChanged(MediaEngine::Mode mode);
    // Playback stopped on an error, or the engine failed while no command
    // was waiting for it; `message` says why, for a person.
    void playbackFailed(const QString& message);
    void volumeChanged(double volume);
    // knownLength() changed (a reply or report told a new length).
    void lengthChanged();

private:
    struct Reply {
        protocol::Failure failure = protocol::Failure::None;
        QString detail;
    };
    enum class Activity { Opening, Playing };

    bool ensureRunning(QString* error);
    Reply request(protocol::Type type, protocol::Writer body, std::chrono::milliseconds timeout, Activity activity,
                  const std::vector<int>& descriptors = {});
    // The engine says it is ready, once, before anything else.
    bool handleHello(const protocol::Message& message);
    bool handleEvent(const protocol::Message& message);
    void applyStatus(const protocol::Status& status);
    void drainEvents();
    void checkReports();
    // Gives the engine up after `result`; returns what to tell the person.
    QString engineFailed(Activity activity, protocol::IoResult result);
    void replaceHungEngine();
    // Kills the engine, lets its ring go, and returns its wait status.
    int dropEngine();
    // The ring of engine `generation` broke its rules.
    void ringBroken(int generation);

    std::unique_ptr<SoundOutput> output_;
    // Counts the engines started, to tell a late word about a gone one.
    int generation_ = 0;
    std::unique_ptr<EngineProcess> process_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> outputNotifier_;
    bool ready_ = false;
    // A request is waiting for its answer.
    bool busy_ = false;
    std::uint32_t lastId_ = 0;
    protocol::Status status_;
    qint64 statusAtNs_ = 0;
    QString path_;
    protocol::Tags tags_;
    double volume_ = 1.0;
    Loss loss_;
    // Reports come while playing; their silence means a hung engine.
    QTimer reportWatch_;
};
