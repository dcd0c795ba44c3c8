#pragma once

// The private protocol between the window and its media engine: small typed
// messages over a SOCK_SEQPACKET socket pair, one message per packet. Each
// side has one reader; a peer that closes, garbles or truncates a message is
// an error like any other, never undefined behaviour.
//
// Decoded sound does not cross here but in the audio ring (AudioRing.h).
//
// Plain C++ and POSIX: both the window (Qt) and the engine (GLib) use it.

#include "UniqueFd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// Raised on both sides whenever the protocol changes shape.
constexpr std::uint32_t kVersion = 3;
// The engine's end of the socket pair, as the engine inherits it.
constexpr int kEngineFd = 3;
// No message is larger: a path is at most a few kilobytes.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Descriptors a message may carry (an open file).
constexpr std::size_t kMaxDescriptors = 2;

enum class Type : std::uint32_t {
    // Engine to window, unasked. Hello comes once, when the engine is ready.
    Hello = 1,
    Status,        // a position report while playing, or a change of mode
    PlaybackError, // playback stopped on an error
    Tags,          // the open file's tags, sent before a successful open's reply
    // Window to engine; each is answered by one Reply with the same id.
    // Open carries the file's descriptor; its path crosses only as text.
    Open = 16,
    Close,
    Play,
    PauseOrResume, // pauses playback, or goes on with it when paused
    Stop,
    Seek,
    SeekToEnd,
    Length,
    Reply = 32,
};

enum class Mode : std::int32_t { NotOpen, Stopped, Playing, Paused };

// Why a request or playback failed; the window turns these into sentences.
enum class Failure : std::int32_t {
    None,
    NotFound,
    NotARegularFile,
    NoAudio,
    TimedOut,
    PluginMissing,   // detail: what is missing, if known
    NoSoundOutput,   // detail: the media system's text
    OpenFailed,      // detail: the media system's text
    MediaSystemUnavailable,
    PlaybackFailed,  // detail: the media system's text
    OutputLost,      // playback stopped because the sound output went away
    BadRequest,
};

// What the engine holds, sent with every reply and event.
struct Status {
    Mode mode = Mode::NotOpen;
    std::int64_t positionMs = 0;
    // -1 while not known.
    std::int64_t lengthMs = -1;
};

// What the open file says of itself; empty when it says nothing.
struct Tags {
    std::string title;
    std::string artist;
    std::string album;
};

struct Message {
    Type type = Type::Hello;
    // Pairs a reply with its request; 0 on unasked messages.
    std::uint32_t id = 0;
    std::vector<std::uint8_t> body;
    // Descriptors that came with it, ours now.
    std::vector<UniqueFd> descriptors;
};

// Builds a body field by field.
class Writer {
public:
    Writer& u32(std::uint32_t value);
    Writer& i64(std::int64_t value);
    Writer& str(std::string_view value);
    Writer& status(const Status& status);
    Writer& tags(const Tags& tags);
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Reads a body field by field. A read past the end, or a value out of its
// range, sets the reader bad and yields zeroes; check ok() at the end.
class Reader {
public:
    explicit Reader(const std::vector<std::uint8_t>& body) : body_(body) {}
    std::uint32_t u32();
    std::int64_t i64();
    std::string str();
    Status status();
    Tags tags();
    Failure failure();
    // Every field was there, in range, and nothing is left over.
    bool ok() const { return ok_ && pos_ == body_.size(); }

private:
    bool take(void* out, std::size_t n);
    const std::vector<std::uint8_t>& body_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

enum class IoResult { Ok, Closed, Garbage, TimedOut, Failed };

// Sends one message, with `descriptors` (duplicated into the peer); never
// blocks for long (the peer reads all the time).
IoResult send(int fd, Type type, std::uint32_t id, const std::vector<std::uint8_t>& body = {},
              const std::vector<int>& descriptors = {});
// Receives one message, waiting until `deadlineNs` on the monotonic clock
// (0: do not wait). A short, oversized or malformed packet is Garbage.
IoResult receive(int fd, std::int64_t deadlineNs, Message* out);
std::int64_t monotonicNs();

} // namespace protocol
