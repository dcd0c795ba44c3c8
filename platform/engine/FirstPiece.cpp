#include "FirstPiece.h"

#include "AudioRing.h"
#include "GstHandle.h"

#include <gst/audio/audio.h>

#include <utility>

namespace {

constexpr const char* kCaps = "audio/x-raw, layout=(string)interleaved";

// Touched on the streaming thread, and by a flush's end or a state change
// while that thread is stopped.
struct Gathering {
    GstPad* src = nullptr;
    bool on = true;
    std::size_t wanted = 0; // bytes; 0 until the format is known
    GstBufferPtr held;

    void restart()
    {
        held.reset();
        on = true;
    }

    // What was gathered goes on; whatever follows passes as it comes.
    GstFlowReturn release()
    {
        if (!held)
            return GST_FLOW_OK;
        on = false;
        return gst_pad_push(src, held.release());
    }
};

} // namespace

struct MelodinFirstPiece {
    GstElement parent;
    Gathering* gathering;
};
struct MelodinFirstPieceClass {
    GstElementClass parent_class;
};

G_DEFINE_TYPE(MelodinFirstPiece, melodin_first_piece, GST_TYPE_ELEMENT)

namespace {

Gathering& gatheringOf(gpointer element) { return *reinterpret_cast<MelodinFirstPiece*>(element)->gathering; }

bool clipped(GstBuffer* buffer) { return gst_buffer_get_audio_clipping_meta(buffer) != nullptr; }

// Only plain sound joins a piece: a discontinuity, a gap, or samples a
// decoder still has to clip end it.
bool joinable(GstBuffer* buffer)
{
    return !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)
        && !clipped(buffer);
}

void append(GstBufferPtr& held, GstBufferPtr buffer)
{
    const GstClockTime sum = GST_BUFFER_DURATION_IS_VALID(held.get()) && GST_BUFFER_DURATION_IS_VALID(buffer.get())
        ? GST_BUFFER_DURATION(held.get()) + GST_BUFFER_DURATION(buffer.get())
        : GST_CLOCK_TIME_NONE;
    const guint64 offsetEnd = GST_BUFFER_OFFSET_END(buffer.get());
    // Joins the memory blocks; the sink copies the piece once, into the ring.
    held.reset(gst_buffer_append(held.release(), buffer.release()));
    GST_BUFFER_DURATION(held.get()) = sum;
    GST_BUFFER_OFFSET_END(held.get()) = offsetEnd;
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* raw)
{
    Gathering& g = gatheringOf(parent);
    GstBufferPtr buffer(raw);
    if (g.on && g.wanted > 0) {
        // A stream's first buffer is marked as a discontinuity.
        if (!g.held && !GST_BUFFER_FLAG_IS_SET(raw, GST_BUFFER_FLAG_GAP) && !clipped(raw))
            g.held = std::move(buffer);
        else if (g.held && joinable(raw))
            append(g.held, std::move(buffer));
        if (!buffer)
            return gst_buffer_get_size(g.held.get()) < g.wanted ? GST_FLOW_OK : g.release();
    }
    g.on = false;
    const GstFlowReturn result = g.release();
    return result == GST_FLOW_OK ? gst_pad_push(g.src, buffer.release()) : result;
}

gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event)
{
    Gathering& g = gatheringOf(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        g.restart();
    else if (GST_EVENT_IS_SERIALIZED(event))
        g.release(); // nothing that follows the gathered sound may pass it
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        GstAudioInfo info;
        g.wanted = gst_audio_info_from_caps(&info, caps)
            ? std::size_t(gst_util_uint64_scale_int_ceil(ring::kFirstPieceUs, GST_AUDIO_INFO_RATE(&info), 1'000'000))
                * std::size_t(GST_AUDIO_INFO_BPF(&info))
            : 0;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition)
{
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(melodin_first_piece_parent_class)->change_state(element, transition);
    // The streaming thread has stopped: a new file starts with a new piece.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
        gatheringOf(element).restart();
    return result;
}

void finalize(GObject* object)
{
    delete reinterpret_cast<MelodinFirstPiece*>(object)->gathering;
    G_OBJECT_CLASS(melodin_first_piece_parent_class)->finalize(object);
}

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(kCaps));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(kCaps));

} // namespace

static void melodin_first_piece_init(MelodinFirstPiece* self)
{
    self->gathering = new Gathering;
    GstPad* sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
    gst_pad_set_chain_function(sink, chain);
    gst_pad_set_event_function(sink, sinkEvent);
    GST_PAD_SET_PROXY_CAPS(sink);
    GST_PAD_SET_PROXY_ALLOCATION(sink);
    gst_element_add_pad(GST_ELEMENT(self), sink);
    GstPad* src = gst_pad_new_from_static_template(&srcTemplate, "src");
    GST_PAD_SET_PROXY_CAPS(src);
    gst_element_add_pad(GST_ELEMENT(self), src);
    self->gathering->src = src;
}

static void melodin_first_piece_class_init(MelodinFirstPieceClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* elementClass = GST_ELEMENT_CLASS(klass);
    elementClass->change_state = changeState;
    gst_element_class_set_static_metadata(elementClass, "First piece", "Filter/Audio",
                                          "Hands the first sound of a stream over in one piece", "Melodin");
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
}

namespace FirstPiece {

GstElement* make() { return GST_ELEMENT(g_object_new(melodin_first_piece_get_type(), nullptr)); }

} // namespace FirstPiece
