/*
 * Carries sound from the engine to the window through a ring in shared memory, along with control
 * and playback state. Producer copies frames in and advances `written`; Consumer checks that
 * count, copies frames out and advances `read`. Both counts only grow and are reduced modulo the
 * data size to find a byte. Format, epoch and playback reports travel beside the data under two
 * sequence locks, one per direction. A side that has to wait stores the count it waits for, looks
 * once more and then sleeps on its eventfd until the other side gets there.
 */
#include "AudioRing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ring {

namespace {

// attach() refuses memory whose header does not hold both of these values.
constexpr std::uint32_t kMagic = 0x4d52'4e47;
constexpr std::uint32_t kVersion = 1;
// A sequence lock held by a writer that stopped half way is given up on
// after this many reads, rather than waited for.
constexpr int kSeqTries = 64;
// A wait for the other side wakes now and then on its own, in case a bell
// was lost to a fault of ours.
constexpr int kWaitMs = 2000;

// Bits of the control flags word. control() fails the ring on a bit outside these three, so a new
// flag has to be added to its mask too.
constexpr std::uint32_t kFlush = 1, kPlay = 2, kEnded = 4;
constexpr std::uint32_t kReported = 1, kPlaying = 2, kCorked = 4;

// Zero stands for a value outside the enum, which Format::valid() turns into a refusal. S24 is
// packed in 3 bytes, while S24In32 takes up a full 4.
std::uint32_t bytesPerSample(Sample sample)
{
    switch (sample) {
    case Sample::U8: return 1;
    case Sample::S16: return 2;
    case Sample::S24: return 3;
    case Sample::S24In32:
    case Sample::S32:
    case Sample::F32: return 4;
    }
    return 0;
}

// One byte per channel, channel 0 lowest, so all eight fit one atomic word: front left (1) and
// front right (2) with the rest Mono (0) give 0x0201. Consumer::control() unpacks in the same
// order.
std::uint64_t packPositions(const Format& format)
{
    std::uint64_t packed = 0;
    for (int i = 0; i < kMaxChannels; ++i)
        packed |= std::uint64_t(format.positions[std::size_t(i)]) << (8 * i);
    return packed;
}

// Reads errno, so it has to be called before anything else can overwrite it.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

bool Format::valid() const
{
    if (bytesPerSample(sample) == 0 || channels < 1 || channels > kMaxChannels || rate < 1 || rate > kMaxRate)
        return false;
    // Only the channels in use are checked, yet operator== compares all eight positions, so the
    // unused ones must also stay the same within an epoch.
    for (int i = 0; i < channels; ++i)
        if (positions[std::size_t(i)] >= Channel::End)
            return false;
    return true;
}

std::uint32_t Format::frameBytes() const { return bytesPerSample(sample) * channels; }

std::uint64_t Format::bytesFor(std::int64_t us) const
{
    // Dividing before multiplying by the frame size rounds down to whole frames: 40000 µs at 44100
    // Hz is 1764 frames, or 7056 bytes of 16-bit stereo. A negative time counts as zero.
    return std::uint64_t(std::max<std::int64_t>(us, 0)) * rate / 1'000'000 * frameBytes();
}

std::int64_t Format::usFor(std::uint64_t bytes) const
{
    // Divides by the frame size and the rate, so the format must be valid. A partial frame at the
    // end is dropped.
    return std::int64_t(bytes / frameBytes() * 1'000'000 / rate);
}

Shared::Shared(Fd memory, Fd toWindow, Fd toEngine, void* base)
    : memory_(std::move(memory)), toWindow_(std::move(toWindow)), toEngine_(std::move(toEngine)), base_(base)
{
}

// Leaves the other object without a mapping, so that its destructor does not unmap memory this one
// now uses.
Shared::Shared(Shared&& other) noexcept
    : memory_(std::move(other.memory_)),
      toWindow_(std::move(other.toWindow_)),
      toEngine_(std::move(other.toEngine_)),
      base_(std::exchange(other.base_, nullptr))
{
}

Shared::~Shared()
{
    if (base_)
        ::munmap(base_, kTotalBytes);
}

std::optional<Shared> Shared::create(std::string* error)
{
    // MFD_ALLOW_SEALING is needed here, as a memfd made without it refuses the seals added below.
    // The size has to be set before F_SEAL_GROW, which would block the ftruncate.
    Fd memory(::memfd_create("melodin-audio", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory.get() < 0) {
        *error = systemError("memfd_create");
        return std::nullopt;
    }
    // Sealed at its size: memory the engine could shrink would fault the
    // window's reads.
    if (::ftruncate(memory.get(), off_t(kTotalBytes)) != 0
        || ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        *error = systemError("sealing the audio memory");
        return std::nullopt;
    }
    // Non-blocking, so that drain() returns at once on a bell nobody rang and ring() cannot hang
    // on a full counter.
    Fd toWindow(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Fd toEngine(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (toWindow.get() < 0 || toEngine.get() < 0) {
        *error = systemError("eventfd");
        return std::nullopt;
    }
    void* base = ::mmap(nullptr, kTotalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (base == MAP_FAILED) {
        *error = systemError("mmap");
        return std::nullopt;
    }
    // New memfd memory reads as zeros, so the counts, both sequence words and both wake marks
    // already start at 0 and only the identification is stored.
    auto* header = static_cast<detail::Header*>(base);
    header->magic.store(kMagic, std::memory_order_relaxed);
    header->version.store(kVersion, std::memory_order_release);
    return Shared(std::move(memory), std::move(toWindow), std::move(toEngine), base);
}

std::optional<Shared> Shared::attach(Fd memory, Fd toWindow, Fd toEngine, std::string* error)
{
    // The size is checked before mapping, because touching a mapped page beyond the end of the
    // file would raise SIGBUS.
    struct stat st {};
    if (::fstat(memory.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) != kTotalBytes
        || toWindow.get() < 0 || toEngine.get() < 0) {
        *error = "the audio ring was not handed over";
        return std::nullopt;
    }
    void* base = ::mmap(nullptr, kTotalBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (base == MAP_FAILED) {
        *error = systemError("mmap");
        return std::nullopt;
    }
    // Owned from here on, so the early return below unmaps the memory.
    Shared shared(std::move(memory), std::move(toWindow), std::move(toEngine), base);
    if (shared.header().magic.load() != kMagic || shared.header().version.load() != kVersion) {
        *error = "the audio ring is of another version";
        return std::nullopt;
    }
    return shared;
}

void ring(int bell)
{
    const std::uint64_t one = 1;
    // A full counter (never in practice) already wakes the reader.
    [[maybe_unused]] const ssize_t n = ::write(bell, &one, sizeof one);
}

// Reading an eventfd returns its whole count and resets it to zero, so several rings end up as one
// wake. Callers must look at the shared state again after it.
void drain(int bell)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(bell, &count, sizeof count);
}

// The engine's side.

Producer::Producer(Shared shared) : shared_(std::move(shared))
{
    written_ = shared_.header().written.load(std::memory_order_relaxed);
}

// Writer half of the sequence lock: the sequence is odd while the fields change and even once they
// are whole. The release fence keeps field stores from showing before the odd value, and the final
// release store makes them visible with the even one. The bell then tells the window to look.
void Producer::publish()
{
    detail::ControlWords& c = shared_.header().control;
    const std::uint32_t seq = c.seq.load(std::memory_order_relaxed);
    c.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    c.epoch.store(control_.epoch, std::memory_order_relaxed);
    c.flags.store((control_.flush ? kFlush : 0) | (control_.play ? kPlay : 0) | (control_.ended ? kEnded : 0),
                  std::memory_order_relaxed);
    c.sample.store(std::uint32_t(control_.format.sample), std::memory_order_relaxed);
    c.channels.store(control_.format.channels, std::memory_order_relaxed);
    c.rate.store(control_.format.rate, std::memory_order_relaxed);
    c.positions.store(packPositions(control_.format), std::memory_order_relaxed);
    c.start.store(control_.start, std::memory_order_relaxed);
    c.end.store(control_.end, std::memory_order_relaxed);
    c.seq.store(seq + 2, std::memory_order_release);
    ring::ring(shared_.toWindowFd());
}

// The first epoch is number 1, which leaves 0 to mean that nothing was asked yet. The play state
// carries over. The epoch starts at the current write position, so its frames must be written
// after this call.
void Producer::beginEpoch(const Format& format, bool flush)
{
    ++control_.epoch;
    control_.format = format;
    control_.flush = flush;
    control_.ended = false;
    control_.start = written_;
    control_.end = 0;
    publish();
}

void Producer::setPlay(bool play)
{
    if (control_.play == play)
        return;
    control_.play = play;
    publish();
}

// Takes the current write position as the end, so it belongs after the epoch's last write().
void Producer::markEnd()
{
    control_.ended = true;
    control_.end = written_;
    publish();
}

// True means only that it is time to look again: a bell, the timeout and a failed poll all count.
// The interrupt wins when both are ready, and it is not drained here, so later waits return false
// until its owner clears it. With a negative `interrupt` only the bell is polled, and the second
// entry's revents keeps its initial 0.
bool Producer::wait(int interrupt) const
{
    pollfd fds[2] = {{shared_.toEngineFd(), POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int n = ::poll(fds, interrupt >= 0 ? 2 : 1, kWaitMs);
    if (n > 0 && (fds[1].revents & POLLIN))
        return false;
    drain(shared_.toEngineFd());
    return true;
}

// How much may be queued ahead of the window, in whole frames.
std::uint64_t Producer::allowance(std::int64_t aheadUs) const
{
    const std::uint32_t frame = control_.format.frameBytes();
    const std::uint64_t ahead = std::min<std::uint64_t>(control_.format.bytesFor(aheadUs), kDataBytes);
    // Rounded down to whole frames, but never below one, so that writing can go on even with
    // `aheadUs` at 0. With 6-byte frames the full 2097152 bytes become 2097150.
    return std::max<std::uint64_t>(ahead - ahead % frame, frame);
}

// Always false for a piece larger than the allowance, however empty the ring is.
bool Producer::hasRoomFor(std::size_t bytes, std::int64_t aheadUs) const
{
    const std::uint64_t read = shared_.header().read.load(std::memory_order_seq_cst);
    return written_ - std::min(read, written_) + bytes <= allowance(aheadUs);
}

std::size_t Producer::write(const unsigned char* frames, std::size_t bytes, std::int64_t aheadUs, int interrupt)
{
    detail::Header& h = shared_.header();
    const std::uint32_t frame = control_.format.frameBytes();
    const std::uint64_t ahead = allowance(aheadUs);
    std::size_t done = 0;
    while (done < bytes && !failed()) {
        const std::uint64_t read = h.read.load(std::memory_order_seq_cst);
        // All unread bytes count, those of earlier epochs included. Capping `read` at `written_`
        // keeps the subtraction from wrapping.
        const std::uint64_t queued = written_ - std::min(read, written_);
        // The allowance is at most kDataBytes, so filling this room cannot overwrite bytes the
        // window has yet to take.
        std::uint64_t room = queued < ahead ? ahead - queued : 0;
        room -= room % frame;
        if (room == 0) {
            // Woken once half the allowance, or what is left, has room.
            const std::uint64_t want = std::min<std::uint64_t>(bytes - done, ahead / 2);
            // With 7056 bytes allowed, 20000 written, 12944 read and plenty left to write, the
            // mark is 20000 + 3528 - 7056 = 16472: once `read` gets there, 3528 bytes are free.
            // The minimum of 1 is there because 0 means no wake is wanted.
            h.wakeAtRead.store(std::max<std::uint64_t>(written_ + want - ahead, 1), std::memory_order_seq_cst);
            // The mark is stored before `read` is looked at again, while take() stores `read`
            // before it looks at the mark. With sequentially consistent order at least one side
            // sees the other, so no wake falls between them.
            if (h.read.load(std::memory_order_seq_cst) == read && !wait(interrupt))
                break;
            continue;
        }
        const std::size_t length = std::size_t(std::min<std::uint64_t>(room, bytes - done));
        const std::size_t at = std::size_t(written_ % kDataBytes);
        const std::size_t first = std::min(length, kDataBytes - at);
        std::memcpy(shared_.data() + at, frames + done, first);
        if (length > first)
            std::memcpy(shared_.data(), frames + done + first, length - first);
        written_ += length;
        done += length;
        // Stored after the copy, so that a window seeing the new count also sees the bytes below
        // it.
        h.written.store(written_, std::memory_order_seq_cst);
        const std::uint64_t wake = h.wakeAtWritten.load(std::memory_order_seq_cst);
        // The exchange clears the mark, so one request rings once.
        if (wake != 0 && written_ >= wake && h.wakeAtWritten.exchange(0) != 0)
            ring::ring(shared_.toWindowFd());
    }
    return done;
}

// A ring between heard() and wait() is not lost: the eventfd keeps its count and the poll returns
// at once.
bool Producer::waitDrained(int interrupt)
{
    for (;;) {
        const Heard now = heard();
        if (now.drainedEpoch == control_.epoch)
            return true;
        if (now.failedEpoch == control_.epoch || !wait(interrupt))
            return false;
    }
}

Heard Producer::heard() const
{
    const detail::HeardWords& w = shared_.header().heard;
    Heard heard;
    // The window is trusted, and never holds the lock for long.
    for (;;) {
        // An odd sequence means the window is writing, and a changed one after the copy means the
        // fields may be from two reports. Either way the copy starts over.
        const std::uint32_t seq = w.seq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        heard.epoch = w.epoch.load(std::memory_order_relaxed);
        const std::uint32_t flags = w.flags.load(std::memory_order_relaxed);
        heard.drainedEpoch = w.drainedEpoch.load(std::memory_order_relaxed);
        heard.failedEpoch = w.failedEpoch.load(std::memory_order_relaxed);
        heard.report.readUs = w.readUs.load(std::memory_order_relaxed);
        heard.report.deviceUs = w.deviceUs.load(std::memory_order_relaxed);
        heard.report.arrivedUs = w.arrivedUs.load(std::memory_order_relaxed);
        heard.writtenUs = w.writtenUs.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (w.seq.load(std::memory_order_relaxed) != seq)
            continue;
        heard.reported = flags & kReported;
        heard.report.playing = flags & kPlaying;
        heard.corked = flags & kCorked;
        return heard;
    }
}

// The window's side.

Consumer::Consumer(Shared shared) : shared_(std::move(shared)) {}

// Copies the control words under the sequence lock, then checks the copy against the last accepted
// one. Only a copy that passes becomes `last_`, the base for the next check.
std::optional<Control> Consumer::control()
{
    if (broken_)
        return std::nullopt;
    const detail::ControlWords& c = shared_.header().control;
    for (int tries = 0; tries < kSeqTries; ++tries) {
        const std::uint32_t seq = c.seq.load(std::memory_order_acquire);
        if (seq & 1)
            continue;
        const std::uint32_t epoch = c.epoch.load(std::memory_order_relaxed);
        const std::uint32_t flags = c.flags.load(std::memory_order_relaxed);
        const std::uint32_t sample = c.sample.load(std::memory_order_relaxed);
        const std::uint32_t channels = c.channels.load(std::memory_order_relaxed);
        const std::uint32_t rate = c.rate.load(std::memory_order_relaxed);
        const std::uint64_t positions = c.positions.load(std::memory_order_relaxed);
        const std::uint64_t start = c.start.load(std::memory_order_relaxed);
        const std::uint64_t end = c.end.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (c.seq.load(std::memory_order_relaxed) != seq)
            continue;

        Control got;
        got.epoch = epoch;
        got.flush = flags & kFlush;
        got.play = flags & kPlay;
        got.ended = flags & kEnded;
        // Checked at full width before the casts narrow to a byte, where 258 channels would turn
        // into 2. A sample of 0 gets past here but is refused by valid() below.
        if (sample > std::uint32_t(Sample::F32) || channels > kMaxChannels || (flags & ~(kFlush | kPlay | kEnded))) {
            fail();
            return std::nullopt;
        }
        got.format.sample = Sample(sample);
        got.format.channels = std::uint8_t(channels);
        got.format.rate = rate;
        for (int i = 0; i < kMaxChannels; ++i)
            got.format.positions[std::size_t(i)] = Channel(std::uint8_t(positions >> (8 * i)));
        got.start = start;
        got.end = end;
        // An epoch of 0 after a real one does not return here, and fails below as a step back.
        if (got.epoch == 0 && last_.epoch == 0)
            return got; // nothing asked yet
        // An epoch never goes back, never changes its format or start, and
        // starts where nothing of it was read yet; the one before it ends on
        // a whole frame.
        const std::uint64_t written = shared_.header().written.load(std::memory_order_acquire);
        const bool sameEpoch = got.epoch == last_.epoch;
        bool ok = got.format.valid() && got.epoch >= last_.epoch && got.start <= written && written >= written_;
        // Within an epoch only play, ended and end may change.
        if (ok && sameEpoch)
            ok = got.format == last_.format && got.start == last_.start && got.flush == last_.flush;
        if (ok && !sameEpoch)
            ok = got.start >= read_ && got.start >= last_.start
                && (got.flush || last_.epoch == 0 || (got.start - last_.start) % last_.format.frameBytes() == 0);
        if (ok && got.ended)
            ok = got.end >= got.start && got.end <= written && (got.end - got.start) % got.format.frameBytes() == 0;
        if (!ok) {
            fail();
            return std::nullopt;
        }
        last_ = got;
        return got;
    }
    // Running out of tries does not mark the ring broken, so a later call can still succeed.
    return std::nullopt;
}

// The one place that moves `written_` forward. peek(), take() and skipTo() stay within that count,
// so new bytes reach them only after this call.
std::size_t Consumer::available()
{
    if (broken_)
        return 0;
    const std::uint64_t written = shared_.header().written.load(std::memory_order_seq_cst);
    if (written < written_ || written < read_ || written - read_ > kDataBytes) {
        fail();
        return 0;
    }
    written_ = written;
    return std::size_t(written_ - read_);
}

void Consumer::peek(unsigned char* into, std::size_t bytes) const
{
    // Never beyond what available() checked.
    bytes = std::min<std::size_t>(bytes, std::size_t(written_ - read_));
    if (bytes == 0)
        return;
    // A piece that crosses the end of the data is copied in two: at 2097000, 400 bytes are 152
    // from the end and 248 from the start.
    const std::size_t at = std::size_t(read_ % kDataBytes);
    const std::size_t first = std::min(bytes, kDataBytes - at);
    std::memcpy(into, shared_.data() + at, first);
    if (bytes > first)
        std::memcpy(into + first, shared_.data(), bytes - first);
}

void Consumer::take(std::size_t bytes)
{
    read_ += std::min<std::uint64_t>(bytes, written_ - read_);
    detail::Header& h = shared_.header();
    // Frees the space for the engine to overwrite, so bytes have to be peeked before they are
    // taken.
    h.read.store(read_, std::memory_order_seq_cst);
    const std::uint64_t wake = h.wakeAtRead.load(std::memory_order_seq_cst);
    if (wake != 0 && read_ >= wake && h.wakeAtRead.exchange(0) != 0)
        ring::ring(shared_.toEngineFd());
}

// A position at or behind the read position, or beyond what available() last saw, changes nothing.
void Consumer::skipTo(std::uint64_t position)
{
    if (position > read_ && position <= written_)
        take(std::size_t(position - read_));
}

// A request for 0 bytes counts as 1, so the mark always lies ahead of the read position.
void Consumer::wakeWhenAvailable(std::size_t bytes)
{
    detail::Header& h = shared_.header();
    h.wakeAtWritten.store(read_ + std::max<std::size_t>(bytes, 1), std::memory_order_seq_cst);
    // Written meanwhile: ring ourselves rather than miss it.
    if (h.written.load(std::memory_order_seq_cst) >= read_ + std::max<std::size_t>(bytes, 1)
        && h.wakeAtWritten.exchange(0) != 0)
        ring::ring(shared_.toWindowFd());
}

// Rings no bell, unlike Producer::publish(). An engine waiting in waitDrained() needs wakeEngine()
// after this, or it notices only when its wait times out.
void Consumer::publish(const Heard& heard)
{
    detail::HeardWords& w = shared_.header().heard;
    // Our own count, never read back: the engine may have scribbled on it.
    w.seq.store(++heardSeq_, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    w.epoch.store(heard.epoch, std::memory_order_relaxed);
    w.flags.store((heard.reported ? kReported : 0) | (heard.report.playing ? kPlaying : 0)
                      | (heard.corked ? kCorked : 0),
                  std::memory_order_relaxed);
    w.drainedEpoch.store(heard.drainedEpoch, std::memory_order_relaxed);
    w.failedEpoch.store(heard.failedEpoch, std::memory_order_relaxed);
    w.readUs.store(heard.report.readUs, std::memory_order_relaxed);
    w.deviceUs.store(heard.report.deviceUs, std::memory_order_relaxed);
    w.arrivedUs.store(heard.report.arrivedUs, std::memory_order_relaxed);
    w.writtenUs.store(heard.writtenUs, std::memory_order_relaxed);
    w.seq.store(++heardSeq_, std::memory_order_release);
}

} // namespace ring
