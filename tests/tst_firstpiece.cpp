// The filter that hands a stream's first sound over in one piece, in a
// harness: the pieces that come out are the sound that went in, byte for
// byte, the first one at least the piece the window starts a stream with.

#include "AudioRing.h"
#include "FirstPiece.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kFrameBytes = 4; // 16-bit stereo
constexpr std::size_t kWanted = std::size_t(kRate) * ring::kFirstPieceUs / 1'000'000 * kFrameBytes;

struct HarnessFree {
    void operator()(GstHarness* h) const { gst_harness_teardown(h); }
};

class FirstPieceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override
    {
        GstElement* element = FirstPiece::make();
        gst_object_ref_sink(element);
        h.reset(gst_harness_new_with_element(element, "sink", "src"));
        gst_object_unref(element);
        gst_harness_set_src_caps_str(h.get(), "audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=2");
    }

    // `frames` of sound that says where in the stream each byte is.
    GstFlowReturn push(int frames, GstBufferFlags flags = GstBufferFlags(0))
    {
        const std::size_t size = std::size_t(frames) * kFrameBytes;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        for (std::size_t i = 0; i < size; ++i)
            map.data[i] = static_cast<guint8>((sent.size() + i) * 7);
        sent.insert(sent.end(), map.data, map.data + size);
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale_int(sentFrames, GST_SECOND, kRate);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(frames, GST_SECOND, kRate);
        GST_BUFFER_FLAG_SET(buffer, flags);
        sentFrames += std::uint64_t(frames);
        return gst_harness_push(h.get(), buffer);
    }

    // What has come out, one entry per piece, appended to `received`.
    std::vector<std::size_t> pull()
    {
        std::vector<std::size_t> sizes;
        while (GstBuffer* buffer = gst_harness_try_pull(h.get())) {
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            received.insert(received.end(), map.data, map.data + map.size);
            sizes.push_back(map.size);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
        }
        return sizes;
    }

    std::unique_ptr<GstHarness, HarnessFree> h;
    std::vector<guint8> sent, received;
    std::uint64_t sentFrames = 0;
};

struct Case {
    const char* name;
    std::vector<int> frames; // the decoder's pieces, then the end of the file
    std::size_t firstOut;    // bytes of the first piece out
};

// Short packets are joined until the piece is long enough and then pass as
// they come; a long one passes alone; a file shorter than a piece goes on
// whole at its end.
TEST_F(FirstPieceTest, FirstPieceIsGatheredAndNothingIsLostOrMoved)
{
    const std::vector<Case> cases = {
        {"Vorbis-like packets", {576, 1024, 1024, 1024, 1024, 1024}, (576 + 1024 * 2) * kFrameBytes},
        {"one long piece", {4410, 256, 256}, 4410 * kFrameBytes},
        {"a file shorter than a piece", {300, 300}, 600 * kFrameBytes},
        {"exactly a piece", {1764, 100}, 1764 * kFrameBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sent.clear(), received.clear(), sentFrames = 0;
        for (int frames : c.frames)
            ASSERT_EQ(push(frames), GST_FLOW_OK);
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        const std::vector<std::size_t> sizes = pull();
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.front(), c.firstOut);
        EXPECT_GE(sizes.front(), std::min(kWanted, sent.size()));
        EXPECT_EQ(received, sent);
    }
}

// A jump starts with a new first piece; a discontinuity is never joined to
// what came before it.
TEST_F(FirstPieceTest, FlushGathersAgainAndDiscontinuityIsNotJoined)
{
    ASSERT_EQ(push(1024), GST_FLOW_OK);
    ASSERT_EQ(push(1024), GST_FLOW_OK);
    EXPECT_EQ(pull(), (std::vector<std::size_t>{2048 * kFrameBytes}));

    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_segment(&segment)));
    sent.clear(), received.clear();
    ASSERT_EQ(push(512, GST_BUFFER_FLAG_DISCONT), GST_FLOW_OK);
    ASSERT_EQ(push(512), GST_FLOW_OK);
    EXPECT_TRUE(pull().empty());
    ASSERT_EQ(push(1024, GST_BUFFER_FLAG_DISCONT), GST_FLOW_OK);
    ASSERT_EQ(push(256), GST_FLOW_OK);
    EXPECT_EQ(pull(), (std::vector<std::size_t>{1024 * kFrameBytes, 1024 * kFrameBytes, 256 * kFrameBytes}));
    EXPECT_EQ(received, sent);
}

} // namespace
