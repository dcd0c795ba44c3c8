#pragma once

// The window's sound output: the one connection to the sound server
// (PulseAudio, or PipeWire's PulseAudio service), and the playback stream
// that plays what the engine writes into the audio ring.
//
// Threading: libpulse's threaded main loop is this unit's one thread; every
// stream callback, the ring's bell and the server's notifications run on it.
// The public methods are called from the UI thread and never wait for the
// server or the engine. The events are called on the output's thread.
//
// The engine is untrusted: a value in the ring out of range detaches the
// ring and reports the engine broken; a stalled engine is only silence.

#include "AudioRing.h"

#include <functional>
#include <memory>
#include <string>

class OutputBackend;

class SoundOutput {
public:
    struct Events {
        // The stream's volume as the mixer shows it (cubic, 1 is full).
        std::function<void(double)> volumeChanged;
        // The ring attached with `tag` broke its rules.
        std::function<void(int tag)> engineBroken;
    };

    explicit SoundOutput(Events events);
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // Connects and makes a stream for the first file to take over, unless
    // done already; returns at once.
    void prepare();
    // Plays what `ring` holds from now on; the ring attached before is let go.
    void attach(ring::Consumer ring, int tag);
    // Lets the ring go: the stream is corked and emptied.
    void detach();

    // Cubic, as mixers show it. Until it is first set, a stream keeps what
    // the server remembers for the program.
    void setVolume(double volume);
    // How the mixer names the stream: the file's title (or name) and artist.
    void setNames(const std::string& title, const std::string& artist);

    // The last time the server held the stream (a call, a role that goes
    // first), in monotonic ns: it is corked from `since` until it lets it go
    // (`until`, 0 while it holds). Nothing held yet: both 0. Safe from any
    // thread.
    struct Hold {
        std::int64_t since = 0, until = 0;
    };
    Hold heldByServer() const;

    // For tests: what the server was last told of the playing stream.
    struct Shape {
        bool exists = false;
        ring::Format format;
        bool corked = true;
    };
    Shape shape() const;

private:
    // Null when the module could not be loaded: then nothing plays.
    std::unique_ptr<OutputBackend> backend_;
};
