#include "RingSink.h"

#include "GstHandle.h"
#include "HeardPosition.h"
#include "Trace.h"

#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>

#include <mutex>
#include <optional>
#include <utility>

#include <sys/eventfd.h>

namespace {

// How far the sink writes ahead of what the window has taken: with what the
// server queues, enough to ride out a slow decoder, and the engine wakes to
// top it up twice a second.
constexpr std::int64_t kAheadUs = 1'000'000;

// What files decode to, passed on as it is: 16 bits, 24 (packed, or in 32),
// 32, float; up to eight channels.
constexpr const char* kCaps = "audio/x-raw, format=(string){ S16LE, F32LE, S32LE, S24_32LE, S24LE, U8 }, "
                              "layout=(string)interleaved, rate=(int)[ 1, 384000 ], channels=(int)[ 1, 8 ]";

std::optional<ring::Sample> ringSample(GstAudioFormat format)
{
    switch (format) {
    case GST_AUDIO_FORMAT_U8: return ring::Sample::U8;
    case GST_AUDIO_FORMAT_S16LE: return ring::Sample::S16;
    case GST_AUDIO_FORMAT_S24LE: return ring::Sample::S24;
    case GST_AUDIO_FORMAT_S24_32LE: return ring::Sample::S24In32;
    case GST_AUDIO_FORMAT_S32LE: return ring::Sample::S32;
    case GST_AUDIO_FORMAT_F32LE: return ring::Sample::F32;
    default: return std::nullopt;
    }
}

ring::Channel ringChannel(GstAudioChannelPosition position, int index)
{
    using C = ring::Channel;
    switch (position) {
    case GST_AUDIO_CHANNEL_POSITION_MONO: return C::Mono;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT: return C::FrontLeft;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT: return C::FrontRight;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER: return C::FrontCenter;
    case GST_AUDIO_CHANNEL_POSITION_LFE1: return C::Lfe;
    case GST_AUDIO_CHANNEL_POSITION_REAR_LEFT: return C::RearLeft;
    case GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT: return C::RearRight;
    case GST_AUDIO_CHANNEL_POSITION_REAR_CENTER: return C::RearCenter;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return C::FrontLeftOfCenter;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return C::FrontRightOfCenter;
    case GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT: return C::SideLeft;
    case GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT: return C::SideRight;
    case GST_AUDIO_CHANNEL_POSITION_TOP_CENTER: return C::TopCenter;
    case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT: return C::TopFrontLeft;
    case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT: return C::TopFrontRight;
    case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER: return C::TopFrontCenter;
    case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT: return C::TopRearLeft;
    case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT: return C::TopRearRight;
    case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER: return C::TopRearCenter;
    default: return ring::Channel(int(C::Aux0) + index);
    }
}

std::optional<ring::Format> ringFormat(GstCaps* caps)
{
    GstAudioInfo info;
    if (!gst_audio_info_from_caps(&info, caps))
        return std::nullopt;
    const std::optional<ring::Sample> sample = ringSample(GST_AUDIO_INFO_FORMAT(&info));
    const int channels = GST_AUDIO_INFO_CHANNELS(&info);
    if (!sample || channels < 1 || channels > ring::kMaxChannels)
        return std::nullopt;
    ring::Format format;
    format.sample = *sample;
    format.channels = std::uint8_t(channels);
    format.rate = std::uint32_t(GST_AUDIO_INFO_RATE(&info));
    const bool placed = !GST_AUDIO_INFO_IS_UNPOSITIONED(&info);
    for (int i = 0; i < channels; ++i)
        format.positions[std::size_t(i)] = channels == 1 ? ring::Channel::Mono
            : placed ? ringChannel(GST_AUDIO_INFO_POSITION(&info, i), i)
                     : ring::Channel(int(ring::Channel::Aux0) + i);
    if (!format.valid())
        return std::nullopt;
    return format;
}

} // namespace

// The sink's state apart from GStreamer's. Frames are written on the
// streaming thread; positions are asked from any thread.
struct RingOutput {
    ring::Producer* producer = nullptr;
    ring::Fd interrupt{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool haveFormat = false;
    // Written while prerolling, and so not again when it renders.
    GstBufferPtr prerolled;

    // Guards what positions are read from.
    std::mutex lock;
    std::uint32_t epoch = 0;
    GstClockTime epochStart = GST_CLOCK_TIME_NONE; // stream time of the epoch's first frame
    std::int64_t lastHeardUs = 0;

    void newEpoch(const ring::Format& format, bool flush)
    {
        producer->beginEpoch(format, flush);
        prerolled.reset();
        const std::lock_guard hold(lock);
        epoch = producer->epoch();
        epochStart = GST_CLOCK_TIME_NONE;
        lastHeardUs = 0;
    }
};

struct MelodinRingSink {
    GstBaseSink parent;
    RingOutput* output;
};
struct MelodinRingSinkClass {
    GstBaseSinkClass parent_class;
};

G_DEFINE_TYPE(MelodinRingSink, melodin_ring_sink, GST_TYPE_BASE_SINK)

namespace {

RingOutput& outputOf(gpointer sink) { return *reinterpret_cast<MelodinRingSink*>(sink)->output; }

bool flushing(GstBaseSink* sink)
{
    GST_OBJECT_LOCK(sink);
    const bool flushing = sink->flushing;
    GST_OBJECT_UNLOCK(sink);
    return flushing;
}

GstFlowReturn postLost(GstBaseSink* sink)
{
    GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("The sound server went away"), (nullptr));
    return GST_FLOW_ERROR;
}

// Where the epoch's first frame lies in the stream, from its first buffer.
void noteStart(GstBaseSink* sink, GstBuffer* buffer)
{
    RingOutput& out = outputOf(sink);
    const std::lock_guard hold(out.lock);
    if (GST_CLOCK_TIME_IS_VALID(out.epochStart))
        return;
    GST_OBJECT_LOCK(sink);
    GstClockTime at = GST_BUFFER_PTS_IS_VALID(buffer)
        ? gst_segment_to_stream_time(&sink->segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
        : GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(at))
        at = sink->segment.time;
    GST_OBJECT_UNLOCK(sink);
    out.epochStart = at;
}

// Writes all of `buffer`, waiting for room; a pause on the way waits for the
// pipeline to play again, a flush gives up.
GstFlowReturn writeAll(GstBaseSink* sink, GstBuffer* buffer)
{
    RingOutput& out = outputOf(sink);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_ERROR;
    std::size_t done = 0;
    GstFlowReturn result = GST_FLOW_OK;
    while (done < map.size) {
        done += out.producer->write(map.data + done, map.size - done, kAheadUs, out.interrupt.get());
        if (out.producer->failed()) {
            result = postLost(sink);
            break;
        }
        if (done < map.size) {
            if (flushing(sink)) {
                result = GST_FLOW_FLUSHING;
                break;
            }
            if ((result = gst_base_sink_wait_preroll(sink)) != GST_FLOW_OK)
                break;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return result;
}

gboolean sinkSetCaps(GstBaseSink* sink, GstCaps* caps)
{
    const std::optional<ring::Format> format = ringFormat(caps);
    if (!format)
        return FALSE;
    RingOutput& out = outputOf(sink);
    out.haveFormat = true;
    // A new format plays on after what came before it.
    out.newEpoch(*format, false);
    return TRUE;
}

GstCaps* sinkGetCaps(GstBaseSink*, GstCaps* filter)
{
    GstCaps* caps = RingSink::caps();
    if (!filter)
        return caps;
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return both;
}

gboolean sinkStop(GstBaseSink* sink)
{
    // Whatever the stream still held is of no use to the next file.
    RingOutput& out = outputOf(sink);
    out.producer->setPlay(false);
    if (out.haveFormat)
        out.newEpoch(out.producer->format(), true);
    out.haveFormat = false;
    return TRUE;
}

gboolean sinkUnlock(GstBaseSink* sink)
{
    ring::ring(outputOf(sink).interrupt.get());
    return TRUE;
}

gboolean sinkUnlockStop(GstBaseSink* sink)
{
    ring::drain(outputOf(sink).interrupt.get());
    return TRUE;
}

gboolean sinkEvent(GstBaseSink* sink, GstEvent* event)
{
    const bool flushed = GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP;
    const gboolean handled = GST_BASE_SINK_CLASS(melodin_ring_sink_parent_class)->event(sink, event);
    RingOutput& out = outputOf(sink);
    if (flushed && out.haveFormat)
        out.newEpoch(out.producer->format(), true);
    return handled;
}

GstFlowReturn sinkWaitEvent(GstBaseSink* sink, GstEvent* event)
{
    GstFlowReturn result = GST_BASE_SINK_CLASS(melodin_ring_sink_parent_class)->wait_event(sink, event);
    if (result != GST_FLOW_OK || GST_EVENT_TYPE(event) != GST_EVENT_EOS)
        return result;
    // The end is told once the window has played it out.
    RingOutput& out = outputOf(sink);
    if (!out.haveFormat)
        return result;
    out.producer->markEnd();
    for (;;) {
        if (out.producer->waitDrained(out.interrupt.get()))
            return GST_FLOW_OK;
        if (out.producer->failed())
            return postLost(sink);
        if (flushing(sink))
            return GST_FLOW_FLUSHING;
        if ((result = gst_base_sink_wait_preroll(sink)) != GST_FLOW_OK)
            return result;
    }
}

GstFlowReturn sinkPreroll(GstBaseSink* sink, GstBuffer* buffer)
{
    // Into the ring now, so that Play need only start the stream; unless it
    // would have to wait for room (a pause with the ring full).
    RingOutput& out = outputOf(sink);
    noteStart(sink, buffer);
    if (!out.producer->hasRoomFor(gst_buffer_get_size(buffer), kAheadUs))
        return GST_FLOW_OK;
    const GstFlowReturn result = writeAll(sink, buffer);
    if (result == GST_FLOW_OK)
        out.prerolled.reset(gst_buffer_ref(buffer));
    return result;
}

GstFlowReturn sinkRender(GstBaseSink* sink, GstBuffer* buffer)
{
    RingOutput& out = outputOf(sink);
    if (const GstBufferPtr written = std::move(out.prerolled); written.get() == buffer)
        return GST_FLOW_OK;
    noteStart(sink, buffer);
    return writeAll(sink, buffer);
}

// What the window heard of this epoch, as a stream time. False before the
// epoch's first buffer.
bool heardPosition(GstElement* sink, gint64* position)
{
    RingOutput& out = outputOf(sink);
    if (!out.haveFormat)
        return false;
    const ring::Heard heard = out.producer->heard();
    const std::lock_guard hold(out.lock);
    if (!GST_CLOCK_TIME_IS_VALID(out.epochStart))
        return false;
    if (heard.epoch == out.epoch && heard.reported) {
        if (const std::optional<std::int64_t> us =
                heardUs(heard.report, g_get_monotonic_time(), heard.corked, heard.writtenUs))
            out.lastHeardUs = *us;
    }
    *position = gint64(out.epochStart + GstClockTime(out.lastHeardUs) * GST_USECOND);
    return true;
}

// Asked of the element (a pipeline's position) and of its pad alike: what was
// heard, not what was written, which runs seconds ahead.
gboolean answerPosition(GstElement* sink, GstQuery* query)
{
    GstFormat format = GST_FORMAT_UNDEFINED;
    gst_query_parse_position(query, &format, nullptr);
    gint64 position = 0;
    if (format != GST_FORMAT_TIME || !heardPosition(sink, &position))
        return FALSE;
    gst_query_set_position(query, GST_FORMAT_TIME, position);
    return TRUE;
}

gboolean sinkQuery(GstBaseSink* sink, GstQuery* query)
{
    if (GST_QUERY_TYPE(query) == GST_QUERY_POSITION && answerPosition(GST_ELEMENT(sink), query))
        return TRUE;
    return GST_BASE_SINK_CLASS(melodin_ring_sink_parent_class)->query(sink, query);
}

gboolean elementQuery(GstElement* sink, GstQuery* query)
{
    if (GST_QUERY_TYPE(query) == GST_QUERY_POSITION && answerPosition(sink, query))
        return TRUE;
    return GST_ELEMENT_CLASS(melodin_ring_sink_parent_class)->query(sink, query);
}

GstStateChangeReturn sinkChangeState(GstElement* element, GstStateChange transition)
{
    RingOutput& out = outputOf(element);
    // Told before the base class: a pause is heard at once.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        trace::mark("engine", "sink plays");
        out.producer->setPlay(true);
    } else if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED)
        out.producer->setPlay(false);
    return GST_ELEMENT_CLASS(melodin_ring_sink_parent_class)->change_state(element, transition);
}

void sinkFinalize(GObject* object)
{
    delete reinterpret_cast<MelodinRingSink*>(object)->output;
    G_OBJECT_CLASS(melodin_ring_sink_parent_class)->finalize(object);
}

} // namespace

static void melodin_ring_sink_init(MelodinRingSink* self)
{
    self->output = new RingOutput;
    // Paced by the ring, not by a clock: it writes ahead.
    gst_base_sink_set_sync(GST_BASE_SINK(self), FALSE);
}

static void melodin_ring_sink_class_init(MelodinRingSinkClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = sinkFinalize;
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    elementClass->change_state = sinkChangeState;
    elementClass->query = elementQuery;
    gst_element_class_set_static_metadata(elementClass, "Audio ring sink", "Sink/Audio",
                                          "Hands decoded sound to the window that plays it", "Melodin");
    gst_element_class_add_pad_template(
        elementClass,
        gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GstCapsPtr(gst_caps_from_string(kCaps)).get()));

    auto* baseClass = GST_BASE_SINK_CLASS(klass);
    baseClass->get_caps = sinkGetCaps;
    baseClass->set_caps = sinkSetCaps;
    baseClass->stop = sinkStop;
    baseClass->unlock = sinkUnlock;
    baseClass->unlock_stop = sinkUnlockStop;
    baseClass->event = sinkEvent;
    baseClass->wait_event = sinkWaitEvent;
    baseClass->preroll = sinkPreroll;
    baseClass->render = sinkRender;
    baseClass->query = sinkQuery;
}

namespace RingSink {

GstElement* make(ring::Producer* producer)
{
    auto* sink = GST_ELEMENT(g_object_new(melodin_ring_sink_get_type(), nullptr));
    outputOf(sink).producer = producer;
    return sink;
}

GstCaps* caps() { return gst_caps_from_string(kCaps); }

} // namespace RingSink
