#pragma once

// The sound output module's state, shared by its units: the connection and
// the calls (PulseOutput.cpp), the streams (OutputStreams.cpp), and the
// epochs the engine writes on their way into the stream (OutputPump.cpp).

#include "SoundOutput.h"

#include "PulseHandles.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The server's queue: two seconds, topped up half a second at a time, so
// that neither this program nor the server wakes more than a few times a
// second. What it asks of the device is the queue less two requests: a
// second, which lets the server mix in large blocks.
constexpr std::int64_t kQueueUs = 2'000'000;
constexpr std::int64_t kRequestUs = 500'000;
// Until the stream has played a while with more queued than that second,
// the server is asked to mix only kShallowUs ahead. A sink that mixes a
// second ahead of a stream holding a few pieces runs it dry at once, and
// what it mixed before the rest came is lost when the server mends the
// underrun: up to a second at the start of a file, after a jump or a stall.
// (Asked for at once, the change made the server start a stream late.)
constexpr std::int64_t kShallowUs = 100'000;
constexpr std::int64_t kDeepUs = kQueueUs - kRequestUs;
constexpr std::int64_t kSettleUs = kRequestUs;
static_assert(kDeepUs > kQueueUs - 2 * kRequestUs, "deep means more than the device is asked for");
// A stream starts once this much is queued: enough for the server's first
// mix while the decoder makes the next piece, little enough not to be heard
// as a delay.
constexpr std::int64_t kStartUs = ring::kFirstPieceUs;
// After running dry, the server waits for a request's worth before it plays
// on. Were it to start again with a few milliseconds, a sink that mixes a
// second ahead would take each of them at once and run dry again, and the
// stream would be eaten as fast as it decodes.
constexpr std::int64_t kRefillUs = kRequestUs;

struct PulseOutput {
    SoundOutput::Events events;
    LoopPtr loop;
    ContextPtr context;
    StreamPtr stream;              // plays the current epoch
    ring::Format streamFormat;
    bool streamAnyRate = false;    // as Held::anyRate
    // Made ahead, or emptied and kept, for a later file of its shape to take.
    struct Held {
        StreamPtr stream;
        ring::Format format;
        bool used = false;         // played before: its positions do not start at 0
        unsigned names = 0;        // the `namesSet` its title and artist are of
        bool anyRate = false;      // made so that its rate can change
    };
    std::vector<Held> held;
    std::vector<StreamPtr> spare;  // made ahead, not taken: let go once the stream plays
    bool streamEmpty = true;       // nothing written since it was made or emptied
    std::vector<StreamPtr> draining; // an earlier format's stream playing out
    bool corked = true;
    bool serverCorked = false;     // the server asked us to hold (a call)
    // The last hold's start and end, monotonic ns; the lock guards them.
    mutable std::mutex holdLock;
    SoundOutput::Hold hold;
    bool deep = false;             // the stream is asked for the large blocks
    std::int64_t uncorkedNs = 0;   // when the stream last started, monotonic

    std::optional<ring::Consumer> ring;
    pa_io_event* bell = nullptr;
    bool reportedBroken = false;
    int tag = 0;
    ring::Control control;         // the engine's last word
    std::uint32_t epoch = 0;       // the epoch the stream plays
    std::optional<std::uint64_t> base; // and in the stream, once known
    std::uint64_t epochWritten = 0;
    bool streamWanted = false;     // the epoch's format needs its stream
    std::uint32_t drainAsked = 0;
    ring::Heard heard;

    double volume = 1.0;
    bool volumeSet = false;
    double volumeShown = -1;
    std::string title, artist;
    unsigned namesSet = 0;         // counts the changes of title and artist
    unsigned streamNames = 0;      // the `namesSet` the stream's names are of

    // All below run on the loop's thread, or with its lock held.
    bool connected() const { return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY; }
    bool ready(pa_stream* s) const { return s && pa_stream_get_state(s) == PA_STREAM_READY; }
    // The engine has said where the epoch the stream plays ends.
    bool epochEnded() const { return control.ended && control.epoch == epoch; }

    // The connection, the ring and the volume.
    void connect();
    void dropConnection();
    ProplistPtr proplist() const;
    void applyVolume();
    bool rename(pa_stream* s) const;
    void askVolume();
    void dropRing();

    // The streams.
    StreamPtr makeStream(const ring::Format& format, pa_stream_flags_t flags);
    void holdStream();
    void keepEmptied();
    void onStreamReady(pa_stream* s);
    bool useStreamFor(const ring::Format& format);
    void flushStream();
    void setCorked(bool cork);
    void setDeep(bool deep);
    std::optional<std::int64_t> queuedUs() const;

    // The engine's epochs into the stream.
    void pump();
    void enterEpoch(const ring::Control& c);
    void drained();
    void writeAvailable();
    void publishHeard();
    void failEpoch();
};
