// The audio ring on its own: what the engine writes the window reads back,
// in every shape of sound, across the ring's end and through waits; and an
// engine that lies about the ring is caught, never read beyond it.

#include "AudioRing.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using ring::Channel;
using ring::Format;
using ring::Sample;

// The duplicated descriptors refer to the same memory and the same bells, so what one mapping
// stores the other sees, while each side has its own numbers to close.
ring::Shared mapAgain(const ring::Shared& window)
{
    std::string error;
    std::optional<ring::Shared> again =
        ring::Shared::attach(ring::Fd(::dup(window.memoryFd())), ring::Fd(::dup(window.toWindowFd())),
                             ring::Fd(::dup(window.toEngineFd())), &error);
    EXPECT_TRUE(again) << error;
    return std::move(*again);
}

// The window's side makes the ring; the engine's side maps the same memory
// through descriptors of its own, as a child process would, and so does a
// liar that writes the engine's half as it likes.
struct Pair {
    // A bare mapping with no Producer in between, so that a test can store in the header what a
    // Producer would not.
    ring::Shared liar;
    ring::Producer producer;
    ring::Consumer consumer;
};

// The window's mapping is moved into the consumer last, because both other mappings are made from
// its descriptors.
Pair makePair()
{
    std::string error;
    std::optional<ring::Shared> window = ring::Shared::create(&error);
    EXPECT_TRUE(window) << error;
    ring::Shared liar = mapAgain(*window);
    ring::Producer producer(mapAgain(*window));
    return {std::move(liar), std::move(producer), ring::Consumer(std::move(*window))};
}

// The expected byte follows from its position alone, so a lost, repeated or misplaced piece shows.
// The product by itself repeats every 256 bytes; the shifted part adds one every 8192, so position
// 0 gives 0 and position 8192 gives 1.
std::uint8_t patternAt(std::uint64_t position) { return std::uint8_t(position * 131 + (position >> 13)); }

Format shape(Sample sample, int channels, std::uint32_t rate)
{
    Format format;
    format.sample = sample;
    format.channels = std::uint8_t(channels);
    format.rate = rate;
    // A shape takes the first entries in this order: two channels are the front pair, six end at
    // RearRight, eight add the sides. A single channel is Mono, not FrontLeft.
    const Channel surround[8] = {Channel::FrontLeft, Channel::FrontRight, Channel::FrontCenter, Channel::Lfe,
                                 Channel::RearLeft, Channel::RearRight, Channel::SideLeft, Channel::SideRight};
    for (int i = 0; i < channels; ++i)
        format.positions[std::size_t(i)] = channels == 1 ? Channel::Mono : surround[i];
    return format;
}

struct Case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    Format format;
};

class RingFormats : public testing::TestWithParam<Case> {};

// The engine's thread writes while this one waits for the bell, reads the control, then copies,
// checks and takes the bytes. Both count positions from 0, so each byte is compared with the one
// written at that very place.
TEST_P(RingFormats, whatTheEngineWritesTheWindowReadsInOrder)
{
    Pair pair = makePair();
    const Format format = GetParam().format;
    ASSERT_TRUE(format.valid());
    // More than the ring holds, so that both sides go round its end, with a
    // small allowance ahead so that the engine waits for the window often.
    const std::size_t total = ring::kDataBytes * 3 / 2 / format.frameBytes() * format.frameBytes();
    pair.producer.beginEpoch(format, false);
    // Epoch and play are set before the thread starts, so that every control the loop reads
    // already carries them.
    pair.producer.setPlay(true);
    std::thread engine([&] {
        std::vector<unsigned char> piece;
        std::uint64_t at = 0;
        while (at < total) {
            // 679 whole frames at most, 2716 bytes for 16-bit stereo. The odd count keeps the
            // pieces from falling into step with sizes that are powers of two.
            const std::size_t n = std::min<std::size_t>(total - at, 7 * format.frameBytes() * 97);
            piece.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                piece[i] = patternAt(at + i);
            // The sound is longer than the ring, so a full count each time is possible only if
            // write waits for the reader to make room.
            ASSERT_EQ(pair.producer.write(piece.data(), n, 50'000, -1), n);
            at += n;
        }
        pair.producer.markEnd();
    });

    std::vector<unsigned char> got;
    std::uint64_t read = 0;
    bool ended = false;
    // Both conditions are needed: the end can be announced while bytes are still unread, and the
    // last byte can be read before the end is seen.
    while (!ended || read < total) {
        pollfd bell{pair.consumer.bell(), POLLIN, 0};
        ::poll(&bell, 1, 100);
        // The bell is emptied before the ring is looked at. Emptied afterwards, it could swallow a
        // ring for bytes that came in between.
        ring::drain(pair.consumer.bell());
        const std::optional<ring::Control> control = pair.consumer.control();
        ASSERT_FALSE(pair.consumer.broken());
        if (control) {
            EXPECT_EQ(control->format, format);
            EXPECT_EQ(control->epoch, 1u);
            EXPECT_TRUE(control->play);
            ended = control->ended;
            if (ended) {
                EXPECT_EQ(control->end, total);
            }
        }
        std::size_t n = pair.consumer.available();
        // Only whole frames are taken: with frames of 8 bytes, 20 available give 16, and the other
        // 4 wait for the next round.
        n -= n % format.frameBytes();
        got.resize(n);
        // peek only copies. The space goes back to the engine with take, after the bytes have been
        // checked.
        pair.consumer.peek(got.data(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], patternAt(read + i)) << "at byte " << read + i;
        pair.consumer.take(n);
        read += n;
        // Less than a frame would be rounded down to nothing above, so the bell is asked for only
        // from one frame on.
        pair.consumer.wakeWhenAvailable(format.frameBytes());
    }
    engine.join();
    EXPECT_EQ(read, total);
}

// The frames run from 2 bytes (mono, 16 bits) to 32 (eight channels of float), so rounding and
// wrapping are tried with different sizes.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RingFormats,
    testing::Values(Case{"mono8k16", shape(Sample::S16, 1, 8000)}, Case{"stereo44k16", shape(Sample::S16, 2, 44100)},
                    Case{"stereo48k24in32", shape(Sample::S24In32, 2, 48000)},
                    Case{"stereo96kFloat", shape(Sample::F32, 2, 96000)},
                    Case{"surround51_48k24", shape(Sample::S24, 6, 48000)},
                    Case{"surround71_48kFloat", shape(Sample::F32, 8, 48000)}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Positions run on across epochs: 4000 bytes, a flush, then 400 more make the new epoch start at
// 4000, not 0. The old bytes stay available, 4400 in all, until the window itself skips to the
// start, which leaves 400.
TEST(Ring, aFlushStartsAnEpochWhereTheWritesStandAndTheWindowSkipsToIt)
{
    Pair pair = makePair();
    const Format format = shape(Sample::S16, 2, 44100);
    pair.producer.beginEpoch(format, false);
    const std::vector<unsigned char> second(4000, 7);
    ASSERT_EQ(pair.producer.write(second.data(), second.size(), 1'000'000, -1), second.size());
    pair.producer.beginEpoch(format, true);
    ASSERT_EQ(pair.producer.write(second.data(), 400, 1'000'000, -1), 400u);
    // The window looks for the first time here, after both epochs began, and finds just the
    // latest.
    const std::optional<ring::Control> control = pair.consumer.control();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->epoch, 2u);
    EXPECT_TRUE(control->flush);
    EXPECT_EQ(control->start, 4000u);
    EXPECT_EQ(pair.consumer.available(), 4400u);
    pair.consumer.skipTo(control->start);
    EXPECT_EQ(pair.consumer.available(), 400u);
}

TEST(Ring, whatTheWindowHeardReachesTheEngineAndADrainWakesIt)
{
    Pair pair = makePair();
    pair.producer.beginEpoch(shape(Sample::F32, 2, 48000), false);
    pair.producer.markEnd();
    ring::Heard heard;
    heard.epoch = 1;
    heard.reported = true;
    heard.report = {250'000, 40'000, 123, true};
    heard.corked = false;
    heard.writtenUs = 900'000;
    pair.consumer.publish(heard);
    const ring::Heard seen = pair.producer.heard();
    EXPECT_EQ(seen.epoch, 1u);
    EXPECT_TRUE(seen.reported && seen.report.playing && !seen.corked);
    EXPECT_EQ(seen.report.readUs, 250'000);
    EXPECT_EQ(seen.report.deviceUs, 40'000);
    EXPECT_EQ(seen.writtenUs, 900'000);

    // A thread of its own, because waitDrained blocks the caller. The drained epoch is published
    // before the wake, so that an engine woken by it finds the news already there.
    std::thread window([&] {
        heard.drainedEpoch = 1;
        pair.consumer.publish(heard);
        pair.consumer.wakeEngine();
    });
    EXPECT_TRUE(pair.producer.waitDrained(-1));
    window.join();
}

// An engine that writes its half of the header as it likes: each lie is
// caught by the window's checks, and nothing is read beyond the ring.
struct Lie {
    const char* name;
    // Gets the header through the liar's mapping, the same memory the consumer reads.
    std::function<void(ring::detail::Header&)> tell;
};

class RingLies : public testing::TestWithParam<Lie> {};

TEST_P(RingLies, areCaughtAndNothingIsReadOutOfBounds)
{
    Pair pair = makePair();
    const Format format = shape(Sample::S16, 2, 44100);
    pair.producer.beginEpoch(format, false);
    const std::vector<unsigned char> some(4096, 1);
    pair.producer.write(some.data(), some.size(), 1'000'000, -1);
    // The window first takes in an honest state, which gives the later lies something to
    // contradict: epoch 1, its format and 4096 bytes written.
    ASSERT_TRUE(pair.consumer.control());
    ASSERT_EQ(pair.consumer.available(), some.size());

    GetParam().tell(pair.liar.header());

    // Control and count are both read before broken() is asked, since some lies sit in the control
    // words and others in written.
    pair.consumer.control();
    const std::size_t available = pair.consumer.available();
    EXPECT_TRUE(pair.consumer.broken()) << GetParam().name;
    EXPECT_EQ(available, 0u);
    // As large as the whole ring, so that even the largest request peek could meet has room to
    // land in.
    std::vector<unsigned char> into(ring::kDataBytes);
    pair.consumer.peek(into.data(), into.size()); // bounded by what was checked before
    EXPECT_FALSE(pair.consumer.control());
}

// Makes the change as a proper writer would: the sequence number is odd while the words change and
// even again after, say 4, 5, 6. The reader then takes the words as finished and must judge them
// by what they say.
void rewriteControl(ring::detail::Header& h, const std::function<void(ring::detail::ControlWords&)>& change)
{
    const std::uint32_t seq = h.control.seq.load();
    h.control.seq.store(seq + 1);
    change(h.control);
    h.control.seq.store(seq + 2);
}

// Each lie starts from 4096 bytes written in epoch 1 of 16-bit stereo. Six channels would be a
// valid shape, and are wrong only because the epoch stays the same; going back by 2 gives 4094, a
// count that fits the ring but was already passed.
INSTANTIATE_TEST_SUITE_P(
    Engine, RingLies,
    testing::Values(
        Lie{"writtenPastTheRing", [](auto& h) { h.written.store(h.written.load() + ring::kDataBytes + 1); }},
        Lie{"writtenGoesBack", [](auto& h) { h.written.store(h.written.load() - 2); }},
        Lie{"hugeWritten", [](auto& h) { h.written.store(~std::uint64_t(0)); }},
        Lie{"formatChangedUnderTheReader",
            [](auto& h) { rewriteControl(h, [](auto& c) { c.channels.store(6); }); }},
        Lie{"tooManyChannels", [](auto& h) { rewriteControl(h, [](auto& c) { c.channels.store(9); }); }},
        Lie{"noRate", [](auto& h) { rewriteControl(h, [](auto& c) { c.rate.store(0); }); }},
        Lie{"unknownSample", [](auto& h) { rewriteControl(h, [](auto& c) { c.sample.store(99); }); }},
        Lie{"unknownChannel", [](auto& h) { rewriteControl(h, [](auto& c) { c.positions.store(0xffff); }); }},
        Lie{"epochGoesBack", [](auto& h) { rewriteControl(h, [](auto& c) { c.epoch.store(0); }); }},
        Lie{"startBeyondWritten",
            [](auto& h) {
                rewriteControl(h, [](auto& c) {
                    // Epoch 2 is an honest next step, so only the start, far beyond the 4096 bytes
                    // written, is false.
                    c.epoch.store(2);
                    c.start.store(1u << 30);
                });
            }},
        Lie{"endBeyondWritten",
            [](auto& h) {
                rewriteControl(h, [](auto& c) {
                    // The flags already set are kept, so that nothing but the end differs from the
                    // honest state.
                    c.flags.store(c.flags.load() | 4);
                    c.end.store(1u << 30);
                });
            }},
        Lie{"endInsideAFrame",
            [](auto& h) {
                rewriteControl(h, [](auto& c) {
                    c.flags.store(c.flags.load() | 4);
                    // Position 3 lies well within what was written, but a frame has 4 bytes, so
                    // only the rule of whole frames can catch it.
                    c.end.store(3);
                });
            }}),
    [](const testing::TestParamInfo<Lie>& info) { return std::string(info.param.name); });

} // namespace
