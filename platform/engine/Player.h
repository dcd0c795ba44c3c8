#pragma once

// Plays one sound file at a time on a playbin kept for the engine's life.
//
// Threading: everything runs on the engine's main thread; bus messages (end
// of stream, errors while playing) arrive there through a bus watch on the
// default main context.

#include "GstHandle.h"
#include "Housekeeping.h"
#include "MediaSystem.h"
#include "Protocol.h"
#include "UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

struct _GstDiscoverer;

class Player {
public:
    // Told when the state changed unasked (the end was reached).
    using StatusChanged = std::function<void()>;
    // Told when playback stopped on an error, once per run of playback.
    using PlaybackFailed = std::function<void(protocol::Failure failure, const std::string& detail)>;

    // `housekeeping` hears of each file tried and closed.
    Player(Housekeeping& housekeeping, StatusChanged statusChanged, PlaybackFailed playbackFailed);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Makes the pipeline and runs the warm-up through it, so that the first
    // open waits for none of it.
    void prepare(const MediaSystem::WarmUpFiles& files);

    // Closes any open file, then opens the one `file` reads and returns once
    // it is ready to play or has failed; never later than `deadlineUs`
    // (monotonic).
    struct OpenResult {
        protocol::Failure failure = protocol::Failure::None;
        std::string detail;
    };
    OpenResult open(UniqueFd file, std::int64_t deadlineUs);
    void close();

    // These do nothing without an open file; the window checks first.
    // play() goes on from a pause, a stop or where a jump left it, and from
    // the end starts over; pause() only pauses playing, resume() only goes
    // on from a pause.
    void play();
    void pause();
    void resume();
    void stop();
    // Moves to `ms`, clamped to the file; keeps playing if it was.
    void seek(std::int64_t ms);
    // Moves to the end, as if the file had played out.
    void seekToEnd();

    // Milliseconds; may take a moment the first time for a file whose length
    // the pipeline cannot tell by itself. 0 when not known.
    std::int64_t length();
    protocol::Mode mode() const;
    protocol::Status status();
    // The open file's title, artist and album, as found when it opened.
    const protocol::Tags& tags() const { return tags_; }

private:
    // Where the player is; the mode it reports follows from it.
    struct NotOpen {};
    // Stopped where the pipeline stands, prerolled in PAUSED: play() goes
    // straight on from there.
    struct Held {};
    // Stopped away from where the pipeline stands (a jump while not playing,
    // or an error that left it in READY): play() prerolls afresh at ms.
    struct Parked {
        std::int64_t ms = 0;
    };
    // Played to the end: the position is the length; play() starts over.
    struct AtEnd {};
    struct Stopped {
        std::variant<Held, Parked, AtEnd> at;
    };
    struct Playing {};
    struct Paused {};
    using State = std::variant<NotOpen, Stopped, Playing, Paused>;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(state_); }

    bool ensurePipeline();
    OpenResult tryOpen(const std::string& uri, std::int64_t deadlineUs);
    bool hasAudio() const;
    std::optional<std::int64_t> queryDuration() const;
    std::int64_t discoverLength();
    std::int64_t position();
    void goOn();
    void restartThroughReady(std::int64_t ms);
    void failPlayback(std::int64_t resumeAtMs, protocol::Failure failure, const std::string& detail);
    bool seekPipeline(std::int64_t ms);
    protocol::Tags readTags() const;
    static gboolean busCallback(GstBus* bus, GstMessage* message, gpointer self);
    static GstPadProbeReturn traceSinkInput(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void onBusMessage(GstMessage* message);

    Housekeeping& housekeeping_;
    StatusChanged statusChanged_;
    PlaybackFailed playbackFailed_;

    GstRef<GstElement> pipeline_;
    GstRef<GstElement> audioSink_;
    AttachedSource busWatch_;
    // Asked for a length that the playing pipeline cannot tell at preroll.
    GObjectPtr<_GstDiscoverer> discoverer_;

    State state_ = NotOpen{};
    // The open file, read through the descriptor the window handed over.
    UniqueFd file_;
    std::string uri_;
    // Unset until known; a failed discovery sets it to 0.
    std::optional<std::int64_t> length_;
    // Found by decoding the whole file: no parser's estimate replaces it.
    bool lengthDiscovered_ = false;
    protocol::Tags tags_;
    // Measuring an open: the first buffer since it began reached the sink.
    std::atomic<bool> tracedFirstBuffer_{false};
};
