#pragma once

// The audio plane between the engine and the window: decoded frames cross in
// a shared-memory ring, one producer (the engine's sink) and one consumer
// (the window's sound output), with an eventfd each way to wake the other.
//
// The window makes the memory (a sealed memfd: the engine can neither shrink
// nor grow it) and the two bells, and hands them to the engine at its start.
// Each side writes only its own half of the header. The engine is the
// untrusted side: the consumer reads every value of the engine's half once,
// checks it, and treats a value out of range as a broken engine. The engine
// trusts what the window publishes.
//
// Positions are byte counts since the ring was made; a position p lies at
// p % kDataBytes in the data. An epoch is a run of frames in one format that
// plays on from the one before it, or (a flush) replaces what is queued.
//
// Plain C++ and POSIX: both processes include it.

#include "HeardPosition.h"
#include "UniqueFd.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ring {

// The ring's descriptors as the engine inherits them.
constexpr int kMemoryFd = 4;
constexpr int kToWindowFd = 5; // the engine rings, the window wakes
constexpr int kToEngineFd = 6; // the window rings, the engine wakes

constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kDataBytes = std::size_t(2) << 20;
constexpr std::size_t kTotalBytes = kHeaderBytes + kDataBytes;
constexpr std::uint32_t kMaxRate = 384000;
// The window starts a stream once this much of an epoch is queued; the
// engine hands the first sound of a file, and of a jump, over in one piece
// at least this long, so that Play need not wait for the decoder.
constexpr std::int64_t kFirstPieceUs = 40'000;
constexpr int kMaxChannels = 8;

// Interleaved, little-endian.
enum class Sample : std::uint8_t { U8 = 1, S16, S24, S24In32, S32, F32 };

// Where a channel plays; a channel with no place is Aux0 + its index.
enum class Channel : std::uint8_t {
    Mono,
    FrontLeft,
    FrontRight,
    FrontCenter,
    Lfe,
    RearLeft,
    RearRight,
    RearCenter,
    FrontLeftOfCenter,
    FrontRightOfCenter,
    SideLeft,
    SideRight,
    TopCenter,
    TopFrontLeft,
    TopFrontRight,
    TopFrontCenter,
    TopRearLeft,
    TopRearRight,
    TopRearCenter,
    Aux0,
    End = Aux0 + kMaxChannels,
};

struct Format {
    Sample sample = Sample::S16;
    std::uint8_t channels = 2;
    std::uint32_t rate = 44100;
    std::array<Channel, kMaxChannels> positions{Channel::FrontLeft, Channel::FrontRight};

    bool valid() const;
    std::uint32_t frameBytes() const;
    std::uint64_t bytesFor(std::int64_t us) const;
    std::int64_t usFor(std::uint64_t bytes) const;
    bool operator==(const Format&) const = default;
};

// What the engine asks for, as one consistent copy.
struct Control {
    std::uint32_t epoch = 0;
    bool flush = false;       // the epoch drops what was queued before it
    bool play = false;        // the pipeline plays: the sound is to be heard
    bool ended = false;       // nothing follows `end` in this epoch
    Format format;
    std::uint64_t start = 0;  // the epoch's first byte
    std::uint64_t end = 0;    // with `ended`
};

// What the window tells of the epoch it plays, as one consistent copy.
struct Heard {
    std::uint32_t epoch = 0;
    bool reported = false;    // `report` holds the server's word on this epoch
    ServerReport report;      // in µs from the epoch's first frame
    bool corked = true;
    std::int64_t writtenUs = 0;
    std::uint32_t drainedEpoch = 0; // the last epoch played to its end
    std::uint32_t failedEpoch = 0;  // the last epoch the sound server failed
};

namespace detail {

// Fields are words, so that a torn or hostile write reads as some value,
// never as undefined behaviour; the sequence word makes a copy consistent.
struct ControlWords {
    std::atomic<std::uint32_t> seq;
    std::atomic<std::uint32_t> epoch, flags, sample, channels, rate;
    std::atomic<std::uint64_t> positions, start, end;
};
struct HeardWords {
    std::atomic<std::uint32_t> seq;
    std::atomic<std::uint32_t> epoch, flags, drainedEpoch, failedEpoch;
    std::atomic<std::int64_t> readUs, deviceUs, arrivedUs, writtenUs;
};

struct Header {
    std::atomic<std::uint32_t> magic, version;
    // The engine's half.
    alignas(64) ControlWords control;
    std::atomic<std::uint64_t> written;   // bytes written
    std::atomic<std::uint64_t> wakeAtRead; // ring the engine once `read` reaches this (0: don't)
    // The window's half.
    alignas(64) std::atomic<std::uint64_t> read; // bytes taken
    std::atomic<std::uint64_t> wakeAtWritten;    // ring the window once `written` reaches this (0: don't)
    HeardWords heard;
};
static_assert(sizeof(Header) <= kHeaderBytes);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

} // namespace detail

using Fd = UniqueFd;

// The ring's memory mapped into this process, and its two bells.
class Shared {
public:
    // The window's: new memory, sealed at its size, and new bells.
    static std::optional<Shared> create(std::string* error);
    // The engine's: what it inherited.
    static std::optional<Shared> attach(Fd memory, Fd toWindow, Fd toEngine, std::string* error);
    Shared(Shared&& other) noexcept;
    Shared& operator=(Shared&&) = delete;
    ~Shared();

    int memoryFd() const { return memory_.get(); }
    int toWindowFd() const { return toWindow_.get(); }
    int toEngineFd() const { return toEngine_.get(); }
    detail::Header& header() const { return *static_cast<detail::Header*>(base_); }
    unsigned char* data() const { return static_cast<unsigned char*>(base_) + kHeaderBytes; }

private:
    Shared(Fd memory, Fd toWindow, Fd toEngine, void* base);
    Fd memory_, toWindow_, toEngine_;
    void* base_;
};

// Rings a bell: never blocks.
void ring(int bell);
// Takes the rings a bell holds: never blocks.
void drain(int bell);

// The engine's side. One thread writes frames; any thread may read Heard.
class Producer {
public:
    explicit Producer(Shared shared);

    // A new epoch in `format`; with `flush`, what is queued is dropped.
    void beginEpoch(const Format& format, bool flush);
    void setPlay(bool play);
    // Nothing more comes in this epoch.
    void markEnd();
    std::uint32_t epoch() const { return control_.epoch; }
    const Format& format() const { return control_.format; }

    // Writes up to `bytes`, waiting for room while the ring holds as much as
    // `aheadUs` of sound. Returns what it wrote; less when `interrupt` rang.
    std::size_t write(const unsigned char* frames, std::size_t bytes, std::int64_t aheadUs, int interrupt);
    // Whether `bytes` would be written now, without waiting.
    bool hasRoomFor(std::size_t bytes, std::int64_t aheadUs) const;
    // Waits until the window played this epoch to its end (true), the
    // sound server failed it, or `interrupt` rang (false).
    bool waitDrained(int interrupt);
    Heard heard() const;
    bool failed() const { return heard().failedEpoch == control_.epoch && control_.epoch != 0; }

private:
    void publish();
    std::uint64_t allowance(std::int64_t aheadUs) const;
    // Waits for the window's bell or `interrupt`; false on the interrupt.
    bool wait(int interrupt) const;

    Shared shared_;
    Control control_;
    std::uint64_t written_ = 0;
};

// The window's side, on one thread. Nothing read from the ring is trusted.
class Consumer {
public:
    explicit Consumer(Shared shared);

    int bell() const { return shared_.toWindowFd(); }
    // The engine's latest control, checked; nothing when the engine is
    // mid-write (try again at the next bell) or when it broke the rules
    // (broken() says so from then on).
    std::optional<Control> control();
    // Bytes readable now, checked against what control() said.
    std::size_t available();
    bool broken() const { return broken_; }
    std::uint64_t readPosition() const { return read_; }

    // Copies `bytes` from the read position without taking them.
    void peek(unsigned char* into, std::size_t bytes) const;
    void take(std::size_t bytes);
    // Drops everything before `position` (a flush).
    void skipTo(std::uint64_t position);
    // Ring me once this many bytes beyond the read position are written.
    void wakeWhenAvailable(std::size_t bytes);
    void publish(const Heard& heard);
    // Wakes an engine that waits for a drain or for a failure to be told.
    void wakeEngine() const { ring::ring(shared_.toEngineFd()); }

private:
    void fail() { broken_ = true; }

    Shared shared_;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0; // the last checked value
    Control last_;
    std::uint32_t heardSeq_ = 0;
    bool broken_ = false;
};

} // namespace ring
