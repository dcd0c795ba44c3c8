#include "ServerSink.h"

#include "GstHandle.h"
#include "HeardPosition.h"
#include "Trace.h"

#include <gst/audio/audio.h>
#include <gst/audio/streamvolume.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

// Owning handles for libpulse. A stream or the context goes with the main
// loop locked (its thread may be running); the loop itself goes unlocked.
struct LoopFree {
    void operator()(pa_threaded_mainloop* loop) const
    {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};
struct ContextClose {
    void operator()(pa_context* context) const
    {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamClose {
    void operator()(pa_stream* stream) const
    {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
template <auto release>
struct ReleaseWith {
    template <class T>
    void operator()(T* object) const { release(object); }
};
using LoopPtr = std::unique_ptr<pa_threaded_mainloop, LoopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextClose>;
using StreamPtr = std::unique_ptr<pa_stream, StreamClose>;
using OperationPtr = std::unique_ptr<pa_operation, ReleaseWith<pa_operation_unref>>;
using ProplistPtr = std::unique_ptr<pa_proplist, ReleaseWith<pa_proplist_free>>;
using StructurePtr = std::unique_ptr<GstStructure, ReleaseWith<gst_structure_free>>;

// Asks the server and does not wait for the answer.
void forget(pa_operation* operation) { const OperationPtr owned(operation); }

constexpr int kHeldRate = 44100;
constexpr int kMaxRate = 384000;

// Holds the main loop's lock for as long as this lives. libpulse's callbacks
// run with it held: a property read or set from one of them (a handler of
// the volume's notification) must not take it again.
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop)
    {
        if (loop_)
            pa_threaded_mainloop_lock(loop_);
    }
    ~Locked()
    {
        if (loop_)
            pa_threaded_mainloop_unlock(loop_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

pa_channel_position_t serverPosition(GstAudioChannelPosition position, int index)
{
    switch (position) {
    case GST_AUDIO_CHANNEL_POSITION_MONO: return PA_CHANNEL_POSITION_MONO;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT: return PA_CHANNEL_POSITION_FRONT_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT: return PA_CHANNEL_POSITION_FRONT_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER: return PA_CHANNEL_POSITION_FRONT_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_LFE1: return PA_CHANNEL_POSITION_LFE;
    case GST_AUDIO_CHANNEL_POSITION_REAR_LEFT: return PA_CHANNEL_POSITION_REAR_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT: return PA_CHANNEL_POSITION_REAR_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_REAR_CENTER: return PA_CHANNEL_POSITION_REAR_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT: return PA_CHANNEL_POSITION_SIDE_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT: return PA_CHANNEL_POSITION_SIDE_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_TOP_CENTER: return PA_CHANNEL_POSITION_TOP_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_LEFT: return PA_CHANNEL_POSITION_TOP_FRONT_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_RIGHT: return PA_CHANNEL_POSITION_TOP_FRONT_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_TOP_FRONT_CENTER: return PA_CHANNEL_POSITION_TOP_FRONT_CENTER;
    case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_LEFT: return PA_CHANNEL_POSITION_TOP_REAR_LEFT;
    case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_RIGHT: return PA_CHANNEL_POSITION_TOP_REAR_RIGHT;
    case GST_AUDIO_CHANNEL_POSITION_TOP_REAR_CENTER: return PA_CHANNEL_POSITION_TOP_REAR_CENTER;
    default: return pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + index);
    }
}

pa_channel_map channelMap(const GstAudioInfo& info)
{
    pa_channel_map map;
    const int channels = GST_AUDIO_INFO_CHANNELS(&info);
    if (channels == 2 || GST_AUDIO_INFO_IS_UNPOSITIONED(&info)) {
        pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
        return map;
    }
    map.channels = channels;
    for (int i = 0; i < channels; ++i)
        map.map[i] = serverPosition(GST_AUDIO_INFO_POSITION(&info, i), i);
    return map;
}

} // namespace

// The sink's state apart from GStreamer's: the connection, the stream in use
// and the one held for the next format. `loop`'s lock guards everything
// below it; GStreamer's threads take it, libpulse's callbacks run under it.
struct Output {
    GstAudioBaseSink* sink = nullptr;
    LoopPtr loop;
    ContextPtr context;
    StreamPtr stream;
    StreamPtr held;
    bool corked = true;
    bool empty = true; // nothing queued since the stream was made or flushed
    // Playback began on an empty stream: it stays corked until startBytes
    // are queued, so that the server's first mix does not run dry.
    bool startPending = false;
    size_t pendingBytes = 0, startBytes = 0;
    size_t frameBytes = 0; // of the stream in use
    bool failed = false; // told the pipeline the output went away
    double volume = 1.0;
    bool mute = false;
    bool volumeSet = false, muteSet = false;
    // Under the sink's object lock: what names the next stream.
    StructurePtr properties;
    std::string title, artist;
    // The clock's view of the stream in use, under its own lock: the clock
    // is read from any thread, and must not wait for the server.
    struct Heard {
        std::mutex lock;
        std::optional<ServerReport> report;
        bool corked = true;
        int64_t writtenUs = 0;
    } heard;

    bool connect();
    void disconnect();
    bool connected() const { return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY; }
    bool streamReady() const { return stream && pa_stream_get_state(stream.get()) == PA_STREAM_READY; }
    // Why the server refused, for an error message.
    std::string reason() const;
    ProplistPtr proplist() const;
    StreamPtr makeStream(const pa_sample_spec& format, const pa_channel_map& map, const pa_buffer_attr& attr,
                         pa_stream_flags_t flags);
    void applyVolume();
    void askVolume();
    bool changeRate(pa_stream* stream, uint32_t rate);
    void play();
    void halt(bool flush);
    void setCorked(bool cork);
    void hearFrom(pa_stream* from);
    void wake() { pa_threaded_mainloop_signal(loop.get(), 0); }
};

struct MelodinServerSink {
    GstAudioBaseSink parent;
    Output* output;
};
struct MelodinServerSinkClass {
    GstAudioBaseSinkClass parent_class;
};

// The stream volume interface tells playbin to leave the volume to the sink
// (the mixer's), rather than scaling the samples itself.
G_DEFINE_TYPE_WITH_CODE(MelodinServerSink, melodin_server_sink, GST_TYPE_AUDIO_BASE_SINK,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_STREAM_VOLUME, nullptr))

// The sink's queue is the server's: samples go straight from the pipeline
// into the stream, with no copy of the queue kept here and no thread to
// carry them over.
struct MelodinServerRing {
    GstAudioRingBuffer parent;
};
struct MelodinServerRingClass {
    GstAudioRingBufferClass parent_class;
};

G_DEFINE_TYPE(MelodinServerRing, melodin_server_ring, GST_TYPE_AUDIO_RING_BUFFER)

namespace {

enum { PROP_0, PROP_VOLUME, PROP_MUTE, PROP_STREAM_PROPERTIES };

Output& outputOf(gpointer sink) { return *reinterpret_cast<MelodinServerSink*>(sink)->output; }
GstAudioBaseSink* sinkOf(GstAudioRingBuffer* ring) { return GST_AUDIO_BASE_SINK(GST_OBJECT_PARENT(ring)); }

// 16-bit: what WAV, FLAC and MP3 decode to as they are, and what the sound
// server takes with the least work; half the bytes of float per second.
constexpr const char* kCaps = "audio/x-raw, format=(string)" GST_AUDIO_NE(S16)
                              ", layout=(string)interleaved, rate=(int)[ 1, 384000 ], channels=(int)2; "
                              "audio/x-raw, format=(string)" GST_AUDIO_NE(S16)
                              ", layout=(string)interleaved, rate=(int)[ 1, 384000 ], channels=(int)[ 3, 32 ]";

// How much sound a stream holds before it starts: enough for the server to
// mix while the next piece decodes, which takes a decoder a few
// milliseconds. No more than a file's first piece (a twentieth of a second,
// MediaSystem.cpp), or the first sound waits for the second.
constexpr pa_usec_t kStartAfterUs = 40 * PA_USEC_PER_MSEC;

void onContextState(pa_context*, void* data) { static_cast<Output*>(data)->wake(); }
void onStreamChange(pa_stream*, void* data) { static_cast<Output*>(data)->wake(); }
void onStreamRequest(pa_stream*, size_t, void* data) { static_cast<Output*>(data)->wake(); }
void onStreamTiming(pa_stream* stream, void* data)
{
    auto& out = *static_cast<Output*>(data);
    if (stream == out.stream.get())
        out.hearFrom(stream);
}

void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data)
{
    auto& out = *static_cast<Output*>(data);
    if (eol || !info || !out.stream || info->index != pa_stream_get_index(out.stream.get()))
        return;
    const double volume = pa_sw_volume_to_linear(pa_cvolume_avg(&info->volume));
    const bool mute = info->mute != 0;
    const bool volumeChanged = std::abs(volume - out.volume) > 1e-4, muteChanged = mute != out.mute;
    out.volume = volume;
    out.mute = mute;
    if (volumeChanged)
        g_object_notify(G_OBJECT(out.sink), "volume");
    if (muteChanged)
        g_object_notify(G_OBJECT(out.sink), "mute");
}

void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data)
{
    auto& out = *static_cast<Output*>(data);
    // The mixer moved the stream's volume: ask what it is now.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE && out.stream
        && index == pa_stream_get_index(out.stream.get()))
        forget(pa_context_get_sink_input_info(context, index, onInputInfo, &out));
}

} // namespace

bool Output::connect()
{
    if (!loop) {
        LoopPtr made(pa_threaded_mainloop_new());
        if (!made || pa_threaded_mainloop_start(made.get()) < 0)
            return false;
        loop = std::move(made);
    }
    ProplistPtr names = proplist();
    if (!pa_proplist_contains(names.get(), PA_PROP_APPLICATION_NAME))
        pa_proplist_sets(names.get(), PA_PROP_APPLICATION_NAME, g_get_prgname() ? g_get_prgname() : "player");
    Locked lock(loop.get());
    // Whatever the last connection left is of no use now.
    stream.reset();
    held.reset();
    context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop.get()), nullptr, names.get()));
    if (!context)
        return false;
    pa_context_set_state_callback(context.get(), onContextState, this);
    pa_context_set_subscribe_callback(context.get(), onServerEvent, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return false;
        pa_threaded_mainloop_wait(loop.get());
    }
    forget(pa_context_subscribe(context.get(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
    return true;
}

std::string Output::reason() const
{
    return context ? pa_strerror(pa_context_errno(context.get())) : "no connection";
}

void Output::disconnect()
{
    if (!loop)
        return;
    {
        Locked lock(loop.get());
        stream.reset();
        held.reset();
        context.reset();
    }
    loop.reset();
}

ProplistPtr Output::proplist() const
{
    ProplistPtr list(pa_proplist_new());
    GST_OBJECT_LOCK(sink);
    if (properties) {
        const int n = gst_structure_n_fields(properties.get());
        for (int i = 0; i < n; ++i) {
            const char* key = gst_structure_nth_field_name(properties.get(), i);
            if (const char* value = gst_structure_get_string(properties.get(), key))
                pa_proplist_sets(list.get(), key, value);
        }
    }
    if (!title.empty())
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_TITLE, title.c_str());
    if (!artist.empty())
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_ARTIST, artist.c_str());
    GST_OBJECT_UNLOCK(sink);
    if (!pa_proplist_contains(list.get(), PA_PROP_MEDIA_NAME))
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_NAME,
                         pa_proplist_contains(list.get(), PA_PROP_MEDIA_TITLE)
                             ? pa_proplist_gets(list.get(), PA_PROP_MEDIA_TITLE)
                             : "Playback");
    return list;
}

StreamPtr Output::makeStream(const pa_sample_spec& format, const pa_channel_map& map, const pa_buffer_attr& attr,
                             pa_stream_flags_t flags)
{
    ProplistPtr names = proplist();
    StreamPtr made(pa_stream_new_with_proplist(context.get(), nullptr, &format, &map, names.get()));
    if (!made)
        return {};
    pa_stream_set_state_callback(made.get(), onStreamChange, this);
    pa_stream_set_write_callback(made.get(), onStreamRequest, this);
    pa_stream_set_latency_update_callback(made.get(), onStreamTiming, this);
    pa_cvolume level;
    const pa_cvolume* initial = nullptr;
    if (volumeSet)
        initial = pa_cvolume_set(&level, format.channels, pa_sw_volume_from_linear(volume));
    const auto all = pa_stream_flags_t(flags | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY
                                       | (muteSet ? (mute ? PA_STREAM_START_MUTED : PA_STREAM_START_UNMUTED) : 0));
    if (pa_stream_connect_playback(made.get(), nullptr, &attr, all, initial, nullptr) < 0)
        return {};
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(made.get());
        if (state == PA_STREAM_READY)
            return made;
        if (!PA_STREAM_IS_GOOD(state))
            return {};
        pa_threaded_mainloop_wait(loop.get());
    }
}

bool Output::changeRate(pa_stream* stream, uint32_t rate)
{
    struct Answer {
        Output* out;
        int success = -1;
    } answer{this};
    const OperationPtr asked(pa_stream_update_sample_rate(
        stream, rate,
        [](pa_stream*, int success, void* data) {
            auto* answer = static_cast<Answer*>(data);
            answer->success = success;
            answer->out->wake();
        },
        &answer));
    if (!asked)
        return false;
    while (answer.success < 0 && pa_operation_get_state(asked.get()) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(loop.get());
    if (answer.success < 0)
        pa_operation_cancel(asked.get());
    return answer.success > 0;
}

void Output::applyVolume()
{
    if (!stream || !connected())
        return;
    const uint32_t index = pa_stream_get_index(stream.get());
    if (volumeSet) {
        pa_cvolume level;
        pa_cvolume_set(&level, pa_stream_get_sample_spec(stream.get())->channels, pa_sw_volume_from_linear(volume));
        forget(pa_context_set_sink_input_volume(context.get(), index, &level, nullptr, nullptr));
    }
    if (muteSet)
        forget(pa_context_set_sink_input_mute(context.get(), index, mute, nullptr, nullptr));
}

void Output::askVolume()
{
    if (stream && connected())
        forget(pa_context_get_sink_input_info(context.get(), pa_stream_get_index(stream.get()), onInputInfo, this));
}

// Under the lock. Written data goes out before the uncork: the server never
// plays an empty stream.
void Output::play()
{
    startPending = false;
    if (corked && streamReady()) {
        trace::mark("engine", "uncork sent");
        const auto answered = [](pa_stream*, int, void*) { trace::mark("engine", "uncork answered"); };
        forget(pa_stream_cork(stream.get(), 0, trace::enabled() ? +answered : nullptr, nullptr));
    }
    setCorked(false);
}

// Under the lock.
void Output::halt(bool flush)
{
    startPending = false;
    if (streamReady()) {
        if (!corked)
            forget(pa_stream_cork(stream.get(), 1, nullptr, nullptr));
        if (flush)
            forget(pa_stream_flush(stream.get(), nullptr, nullptr));
    }
    setCorked(true);
    empty = empty || flush;
    // A commit waiting for room returns.
    wake();
}

void Output::setCorked(bool cork)
{
    corked = cork;
    const std::lock_guard hold(heard.lock);
    heard.corked = cork;
}

// Under the lock: the server's latest report on `from`, for the clock.
void Output::hearFrom(pa_stream* from)
{
    const pa_timing_info* timing = from ? pa_stream_get_timing_info(from) : nullptr;
    std::optional<ServerReport> report;
    if (timing) {
        const pa_sample_spec* format = pa_stream_get_sample_spec(from);
        report = ServerReport{int64_t(pa_bytes_to_usec(uint64_t(std::max<int64_t>(timing->read_index, 0)), format)),
                              int64_t(timing->sink_usec), g_get_monotonic_time(), timing->playing != 0};
    }
    const std::lock_guard hold(heard.lock);
    heard.report = report;
}

namespace {

pa_buffer_attr bufferAttr(const GstAudioRingBufferSpec& ring)
{
    // The buffer time queued at the server, a segment per request, and no
    // prebuffering: the stream starts when uncorked and runs on through a
    // gap, so the clock never stops while playing.
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(ring.segtotal * ring.segsize);
    attr.prebuf = 0;
    attr.minreq = uint32_t(ring.segsize);
    attr.fragsize = uint32_t(-1);
    return attr;
}

void postLost(GstAudioBaseSink* sink, const char* what, const std::string& reason)
{
    GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("%s", what), ("%s", reason.c_str()));
}

bool started(GstAudioRingBuffer* ring)
{
    return g_atomic_int_get(&ring->state) == GST_AUDIO_RING_BUFFER_STATE_STARTED;
}

gboolean ringOpen(GstAudioRingBuffer* ring)
{
    GstAudioBaseSink* sink = sinkOf(ring);
    Output& out = outputOf(sink);
    if (out.connected() || out.connect())
        return TRUE;
    std::string reason = "no connection";
    if (out.loop) {
        Locked lock(out.loop.get());
        reason = out.reason();
        out.context.reset();
    }
    GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("Failed to connect to the sound server: %s", reason.c_str()),
                      (nullptr));
    return FALSE;
}

gboolean ringClose(GstAudioRingBuffer* ring)
{
    outputOf(sinkOf(ring)).disconnect();
    return TRUE;
}

gboolean ringAcquire(GstAudioRingBuffer* ring, GstAudioRingBufferSpec* layout)
{
    GstAudioBaseSink* sink = sinkOf(ring);
    Output& out = outputOf(sink);
    // The server may have gone and come back since the sink connected.
    if (!out.connected() && !ringOpen(ring))
        return FALSE;
    const GstAudioInfo& info = layout->info;
    const pa_sample_spec format{PA_SAMPLE_S16NE, uint32_t(GST_AUDIO_INFO_RATE(&info)),
                                uint8_t(GST_AUDIO_INFO_CHANNELS(&info))};
    const pa_channel_map map = channelMap(info);
    const pa_buffer_attr attr = bufferAttr(*layout);
    Locked lock(out.loop.get());
    out.failed = false;
    out.setCorked(true);
    out.empty = true;
    out.startPending = false;
    out.startBytes = pa_usec_to_bytes(kStartAfterUs, &format);
    out.frameBytes = size_t(GST_AUDIO_INFO_BPF(&info));
    StreamPtr held = std::move(out.held);
    // Taken over, only its rate, queue and names change. A rate the server
    // refused would play the file at the wrong pitch: that change alone
    // waits for the answer.
    const bool fits = held && pa_stream_get_state(held.get()) == PA_STREAM_READY
        && pa_channel_map_equal(pa_stream_get_channel_map(held.get()), &map)
        && (pa_stream_get_sample_spec(held.get())->rate == format.rate || out.changeRate(held.get(), format.rate));
    if (fits) {
        forget(pa_stream_set_buffer_attr(held.get(), &attr, nullptr, nullptr));
        ProplistPtr names = out.proplist();
        forget(pa_stream_proplist_update(held.get(), PA_UPDATE_REPLACE, names.get(), nullptr, nullptr));
        out.stream = std::move(held);
        out.applyVolume();
    } else {
        held.reset();
        out.stream = out.makeStream(format, map, attr, pa_stream_flags_t(0));
        if (!out.stream) {
            postLost(sink, "The sound server did not make a playback stream", out.reason());
            return FALSE;
        }
    }
    out.askVolume();
    {
        const std::lock_guard hold(out.heard.lock);
        out.heard.writtenUs = 0;
    }
    out.hearFrom(out.stream.get());
    // The clock reads the new stream's time, which starts from zero.
    gst_audio_clock_reset(GST_AUDIO_CLOCK(sink->provided_clock), 0);
    return TRUE;
}

gboolean ringRelease(GstAudioRingBuffer* ring)
{
    Output& out = outputOf(sinkOf(ring));
    if (out.loop) {
        Locked lock(out.loop.get());
        out.stream.reset();
        out.hearFrom(nullptr);
    }
    return TRUE;
}

// Starting and resuming alike. A stream that starts empty waits in commit
// for its first samples; one that holds some (paused) plays at once.
gboolean ringPlay(GstAudioRingBuffer* ring)
{
    Output& out = outputOf(sinkOf(ring));
    Locked lock(out.loop.get());
    if (!out.startPending)
        out.play();
    return TRUE;
}

gboolean ringPause(GstAudioRingBuffer* ring)
{
    Output& out = outputOf(sinkOf(ring));
    Locked lock(out.loop.get());
    out.halt(false);
    return TRUE;
}

// Stopping and flushing alike: the stream is corked and emptied.
void ringClearAll(GstAudioRingBuffer* ring)
{
    Output& out = outputOf(sinkOf(ring));
    if (!out.loop)
        return;
    Locked lock(out.loop.get());
    out.halt(true);
}

gboolean ringStop(GstAudioRingBuffer* ring)
{
    ringClearAll(ring);
    return TRUE;
}

// Writes the samples where the clock says they play: `*sample` counts from
// the start of the stream, and so does the server's position in it. Blocks
// while the server's queue is full; returns what was written when the sink
// pauses or stops meanwhile.
guint ringCommit(GstAudioRingBuffer* ring, guint64* sample, guint8* data, gint samples, gint, gint*)
{
    GstAudioBaseSink* sink = sinkOf(ring);
    Output& out = outputOf(sink);
    if (!started(ring)) {
        if (!g_atomic_int_get(&ring->may_start))
            return 0;
        {
            Locked lock(out.loop.get());
            out.startPending = out.empty;
            out.pendingBytes = 0;
        }
        if (!gst_audio_ring_buffer_start(ring))
            return 0;
    }
    // Set at acquire, on this same thread.
    const size_t frame = out.frameBytes;
    const size_t total = size_t(samples) * frame;
    size_t done = 0;
    std::string lost;
    {
        Locked lock(out.loop.get());
        while (done < total && started(ring)) {
            if (out.failed) {
                // Told the pipeline already: wait for it to stop the sink.
                pa_threaded_mainloop_wait(out.loop.get());
                continue;
            }
            pa_stream* stream = out.streamReady() ? out.stream.get() : nullptr;
            size_t room = stream ? pa_stream_writable_size(stream) : size_t(-1);
            if (room == size_t(-1)) {
                out.failed = true;
                lost = out.reason();
                break;
            }
            room -= room % frame;
            // Room for a sliver only: the server asks again once there is
            // room for a whole request, and the rest of the piece goes then,
            // in one write rather than two.
            if (room < std::min<size_t>(total - done, pa_stream_get_buffer_attr(stream)->minreq)) {
                // A full queue plays, however little the start asked for.
                out.play();
                pa_threaded_mainloop_wait(out.loop.get());
                continue;
            }
            const size_t length = std::min(room, total - done);
            const auto at = int64_t(*sample * frame + done);
            if (out.empty)
                trace::mark("engine", "first write");
            if (pa_stream_write(stream, data + done, length, nullptr, at, PA_SEEK_ABSOLUTE) < 0) {
                out.failed = true;
                lost = out.reason();
                break;
            }
            done += length;
            out.empty = false;
            const auto end = int64_t(pa_bytes_to_usec(uint64_t(at) + length, pa_stream_get_sample_spec(stream)));
            {
                const std::lock_guard hold(out.heard.lock);
                out.heard.writtenUs = std::max(out.heard.writtenUs, end);
            }
            if (out.startPending && (out.pendingBytes += length) >= out.startBytes)
                out.play();
        }
    }
    if (!lost.empty())
        postLost(sink, "The sound server went away", lost);
    *sample += done / frame;
    return guint(done / frame);
}

// The time of the sample heard now. Read without the server's lock: any
// thread asks, also while the sink closes.
GstClockTime clockTime(GstClock*, gpointer sink)
{
    Output::Heard& heard = outputOf(sink).heard;
    const std::lock_guard hold(heard.lock);
    if (!heard.report)
        return GST_CLOCK_TIME_NONE;
    const std::optional<int64_t> now = heardUs(*heard.report, g_get_monotonic_time(), heard.corked, heard.writtenUs);
    return now ? GstClockTime(*now) * GST_USECOND : GST_CLOCK_TIME_NONE;
}

GstAudioRingBuffer* sinkMakeRing(GstAudioBaseSink*)
{
    return GST_AUDIO_RING_BUFFER(g_object_new(melodin_server_ring_get_type(), nullptr));
}

GstCaps* sinkCaps(GstBaseSink*, GstCaps* filter)
{
    GstCaps* caps = ServerSink::caps();
    if (!filter)
        return caps;
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    return both;
}

gboolean sinkEvent(GstBaseSink* base, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        GstTagList* tags = nullptr;
        gst_event_parse_tag(event, &tags);
        gchar* title = nullptr;
        gchar* artist = nullptr;
        gst_tag_list_get_string(tags, GST_TAG_TITLE, &title);
        gst_tag_list_get_string(tags, GST_TAG_ARTIST, &artist);
        const GCharPtr ownedTitle(title), ownedArtist(artist);
        Output& out = outputOf(base);
        if (title || artist) {
            GST_OBJECT_LOCK(base);
            if (title)
                out.title = title;
            if (artist)
                out.artist = artist;
            GST_OBJECT_UNLOCK(base);
            if (out.loop) {
                Locked lock(out.loop.get());
                if (out.streamReady()) {
                    ProplistPtr names = out.proplist();
                    forget(pa_stream_proplist_update(out.stream.get(), PA_UPDATE_REPLACE, names.get(), nullptr,
                                                     nullptr));
                }
            }
        }
    }
    return GST_BASE_SINK_CLASS(melodin_server_sink_parent_class)->event(base, event);
}

GstFlowReturn sinkWaitEvent(GstBaseSink* base, GstEvent* event)
{
    // A file shorter than the start's fill ends here: what it queued plays,
    // or the wait for its last sample would never end.
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS || GST_EVENT_TYPE(event) == GST_EVENT_GAP) {
        Output& out = outputOf(base);
        if (out.loop) {
            Locked lock(out.loop.get());
            if (out.startPending)
                out.play();
        }
    }
    return GST_BASE_SINK_CLASS(melodin_server_sink_parent_class)->wait_event(base, event);
}

GstStateChangeReturn sinkChangeState(GstElement* element, GstStateChange transition)
{
    auto* base = GST_AUDIO_BASE_SINK(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        // A new file: its own tags name it.
        Output& out = outputOf(element);
        GST_OBJECT_LOCK(element);
        out.title.clear();
        out.artist.clear();
        GST_OBJECT_UNLOCK(element);
        gst_element_post_message(element, gst_message_new_clock_provide(GST_OBJECT(element),
                                                                        base->provided_clock, TRUE));
    }
    const GstStateChangeReturn result =
        GST_ELEMENT_CLASS(melodin_server_sink_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
        gst_element_post_message(element, gst_message_new_clock_lost(GST_OBJECT(element), base->provided_clock));
    return result;
}

void sinkSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    Output& out = outputOf(object);
    switch (id) {
    case PROP_VOLUME:
    case PROP_MUTE: {
        std::optional<Locked> lock;
        if (out.loop)
            lock.emplace(out.loop.get());
        if (id == PROP_VOLUME)
            out.volume = g_value_get_double(value), out.volumeSet = true;
        else
            out.mute = g_value_get_boolean(value), out.muteSet = true;
        // Without a stream, the next one starts with it.
        out.applyVolume();
        break;
    }
    case PROP_STREAM_PROPERTIES: {
        const GstStructure* given = gst_value_get_structure(value);
        GST_OBJECT_LOCK(object);
        out.properties.reset(given ? gst_structure_copy(given) : nullptr);
        GST_OBJECT_UNLOCK(object);
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void sinkGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    Output& out = outputOf(object);
    switch (id) {
    case PROP_VOLUME:
    case PROP_MUTE: {
        std::optional<Locked> lock;
        if (out.loop)
            lock.emplace(out.loop.get());
        if (id == PROP_VOLUME)
            g_value_set_double(value, out.volume);
        else
            g_value_set_boolean(value, out.mute);
        break;
    }
    case PROP_STREAM_PROPERTIES:
        GST_OBJECT_LOCK(object);
        gst_value_set_structure(value, out.properties.get());
        GST_OBJECT_UNLOCK(object);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void sinkFinalize(GObject* object)
{
    auto* self = reinterpret_cast<MelodinServerSink*>(object);
    self->output->disconnect();
    delete self->output;
    G_OBJECT_CLASS(melodin_server_sink_parent_class)->finalize(object);
}

} // namespace

static void melodin_server_ring_init(MelodinServerRing*) {}

static void melodin_server_ring_class_init(MelodinServerRingClass* klass)
{
    auto* ringClass = GST_AUDIO_RING_BUFFER_CLASS(klass);
    ringClass->open_device = ringOpen;
    ringClass->close_device = ringClose;
    ringClass->acquire = ringAcquire;
    ringClass->release = ringRelease;
    ringClass->start = ringPlay;
    ringClass->resume = ringPlay;
    ringClass->pause = ringPause;
    ringClass->stop = ringStop;
    ringClass->clear_all = ringClearAll;
    ringClass->commit = ringCommit;
}

static void melodin_server_sink_init(MelodinServerSink* self)
{
    self->output = new Output;
    self->output->sink = GST_AUDIO_BASE_SINK(self);
    // The pipeline's clock is the server's position in the stream.
    auto* base = GST_AUDIO_BASE_SINK(self);
    gst_object_unref(base->provided_clock);
    base->provided_clock = gst_audio_clock_new("ServerSinkClock", clockTime, self, nullptr);
}

static void melodin_server_sink_class_init(MelodinServerSinkClass* klass)
{
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = sinkSetProperty;
    objectClass->get_property = sinkGetProperty;
    objectClass->finalize = sinkFinalize;
    g_object_class_override_property(objectClass, PROP_VOLUME, "volume");
    g_object_class_override_property(objectClass, PROP_MUTE, "mute");
    g_object_class_install_property(
        objectClass, PROP_STREAM_PROPERTIES,
        g_param_spec_boxed("stream-properties", "Stream properties", "How the sound mixer names the stream",
                           GST_TYPE_STRUCTURE, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    auto* elementClass = GST_ELEMENT_CLASS(klass);
    elementClass->change_state = sinkChangeState;
    gst_element_class_set_static_metadata(elementClass, "Sound server sink", "Sink/Audio",
                                          "Plays through the sound server, with a stream made ahead",
                                          "Melodin");
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GstCapsPtr(gst_caps_from_string(kCaps)).get()));

    auto* baseClass = GST_BASE_SINK_CLASS(klass);
    baseClass->get_caps = sinkCaps;
    baseClass->event = sinkEvent;
    baseClass->wait_event = sinkWaitEvent;

    GST_AUDIO_BASE_SINK_CLASS(klass)->create_ringbuffer = sinkMakeRing;
}
namespace ServerSink {

GstElement* make()
{
    return GST_ELEMENT(g_object_new(melodin_server_sink_get_type(), nullptr));
}

GstCaps* caps()
{
    return gst_caps_from_string(kCaps);
}

bool holdStream(GstElement* element)
{
    if (!G_TYPE_CHECK_INSTANCE_TYPE(element, melodin_server_sink_get_type()))
        return false;
    Output& out = outputOf(element);
    if (!out.connected())
        return false;
    auto* base = GST_AUDIO_BASE_SINK(element);
    const gint64 bufferUs = base->buffer_time, latencyUs = base->latency_time;
    const pa_sample_spec format{PA_SAMPLE_S16NE, kHeldRate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(bufferUs), &format));
    attr.prebuf = 0;
    attr.minreq = uint32_t(pa_usec_to_bytes(pa_usec_t(latencyUs), &format));
    attr.fragsize = uint32_t(-1);
    Locked lock(out.loop.get());
    out.held = out.makeStream(format, map, attr, PA_STREAM_VARIABLE_RATE);
    return out.held != nullptr;
}

} // namespace ServerSink
