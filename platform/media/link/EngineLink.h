#pragma once

// The window's link to its media engine: starts the engine's process, waits
// for its hello, sends it requests that each have a deadline, and passes on
// what the engine says between them. An engine that dies, stops answering,
// garbles a message or breaks the rules of its audio ring is dropped in one
// place, which counts the loss and says whether a fresh engine should warm up.
//
// Threading: the UI thread only. While a request waits, the window is kept
// painted; what the engine says meanwhile is passed on before the answer.

#include "AudioRing.h"
#include "Protocol.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class EngineProcess;
class QSocketNotifier;

class EngineLink : public QObject {
    Q_OBJECT
public:
    // How engines are started from now on (tests choose a fake sink, or
    // leave the registry open to see the sandbox hold on its own).
    struct Options {
        bool fakeSink = false;
        bool confineRegistry = true;
        QStringList hiddenFeatures;
    };
    static void setOptions(const Options& options);
    static Options options();

    // How the last engine was lost, for tests and measurements.
    struct Loss {
        enum class Kind { None, Died, Hung, Garbled };
        Kind kind = Kind::None;
        // The signal that ended an engine that died, or 0.
        int signal = 0;
        // How many engines were lost so far.
        int count = 0;
    };

    // Where the link passes on what it hears. Called on the UI thread.
    struct Events {
        // A report of the engine's state, between requests.
        std::function<void(const protocol::Status& status)> status;
        // Playback stopped on an error, and the engine's state after it.
        std::function<void(protocol::Failure failure, const QString& detail, const protocol::Status& status)>
            playbackError;
        // What the file just opened says of itself.
        std::function<void(protocol::Tags tags)> tags;
        // The engine was dropped while no request waited for it;
        // `restart`: a fresh one is wanted.
        std::function<void(bool restart)> lost;
        // A fresh engine writes into the ring `consumer` reads; `generation`
        // tells a late word about it from one about a later engine's.
        std::function<void(ring::Consumer consumer, int generation)> ringAttached;
        // The engine that wrote into the ring is gone.
        std::function<void()> ringDetached;
    };

    explicit EngineLink(Events events);
    ~EngineLink() override;

    // Starts an engine, if none runs, without waiting for it; it writes its
    // sound into a ring of its own when `withRing`.
    void start(bool withRing);
    bool running() const { return process_ != nullptr; }
    // A request waits for its answer.
    bool busy() const { return busy_; }

    struct Reply {
        protocol::Failure failure = protocol::Failure::None;
        QString detail;
        protocol::Status status;
    };
    // What came of a request: the engine's reply; or, without one, why no
    // engine could be started (for a person); or else the engine was dropped
    // on the way, and `restart` says whether a fresh one is wanted.
    struct Answer {
        std::optional<Reply> reply;
        QString unavailable;
        bool restart = false;
    };
    // Waits for the hello of an engine that has not said it yet, then for
    // the reply, each until its deadline. start() comes first.
    Answer request(protocol::Type type, protocol::Writer body, std::chrono::milliseconds timeout,
                   const std::vector<int>& descriptors = {});

    // Drops the engine as lost for `kind`; true when a fresh one should be
    // started.
    bool drop(Loss::Kind kind);
    // The ring of engine `generation` broke its rules.
    void ringBroken(int generation);
    const Loss& lastLoss() const { return loss_; }

private:
    // Why no engine is ready, or empty once one is.
    QString ensureReady();
    // The engine says it is ready, once, before anything else.
    bool handleHello(const protocol::Message& message);
    bool handleEvent(const protocol::Message& message);
    void drainEvents();
    bool lose(protocol::IoResult result);
    // Kills the engine, lets its ring go, and returns its wait status.
    int teardown();

    Events events_;
    // Counts the engines started, to tell a late word about a gone one.
    int generation_ = 0;
    std::unique_ptr<EngineProcess> process_;
    // Declared after the process: they watch its descriptors, and go first.
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> outputNotifier_;
    bool ready_ = false;
    bool busy_ = false;
    std::uint32_t lastId_ = 0;
    Loss loss_;
};
