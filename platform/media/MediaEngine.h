#pragma once

// The window's side of the media engine: plays one sound file at a time,
// decoded in a process of its own, so that a file that crashes or hangs a
// decoder costs one error box and never the window. The engine writes the
// sound into an audio ring; the window's sound output plays it. This is the
// player as the window sees it; EngineLink speaks to the engine below it.
//
// Threading: every method is called on the UI thread. Each command is a
// request with a deadline; the UI thread never waits longer than that. A
// deadline missed, a dead engine or a garbled message all end the same way:
// the engine is killed, no file is open, and one error names the file. The
// next open starts a fresh engine.

#include "EngineLink.h"
#include "Protocol.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class SoundOutput;

class MediaEngine : public QObject {
    Q_OBJECT
public:
    using Mode = protocol::Mode;

    // How engines are started from now on.
    using Options = EngineLink::Options;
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
    // Pauses a playing file, or goes on with a paused one.
    void pauseOrResume();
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
    using Loss = EngineLink::Loss;
    const Loss& lastLoss() const { return link_.lastLoss(); }

signals:
    void modeChanged(MediaEngine::Mode mode);
    // Playback stopped on an error, or the engine failed while no command
    // was waiting for it; `message` says why, for a person.
    void playbackFailed(const QString& message);
    void volumeChanged(double volume);
    // knownLength() changed (a reply or report told a new length).
    void lengthChanged();

private:
    using Reply = EngineLink::Reply;
    enum class Activity { Opening, Playing };

    Reply request(protocol::Type type, protocol::Writer body, std::chrono::milliseconds timeout, Activity activity,
                  const std::vector<int>& descriptors = {});
    void applyStatus(const protocol::Status& status);
    void checkReports();
    // The link dropped its engine: nothing is open any more. Returns what
    // to tell the person; a fresh engine warms up when `restart`.
    QString engineLost(Activity activity, bool restart);
    // The same, with no command waiting: said only when a file was open.
    void engineLostWhilePlaying(bool restart);

    std::unique_ptr<SoundOutput> output_;
    // Declared after the output: the engine that writes into it goes first.
    EngineLink link_;
    protocol::Status status_;
    qint64 statusAtNs_ = 0;
    QString path_;
    protocol::Tags tags_;
    double volume_ = 1.0;
    // Reports come while playing; their silence means a hung engine.
    QTimer reportWatch_;
};
