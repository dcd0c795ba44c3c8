#include "SoundOutput.h"

#include "Protocol.h"
#include "Trace.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Owning handles for libpulse. A stream or the context goes with the loop's
// lock held (its thread may be running); the loop itself goes unlocked.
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
        pa_stream_set_event_callback(stream, nullptr, nullptr);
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

// Asks the server and does not wait for the answer.
void forget(pa_operation* operation) { const OperationPtr owned(operation); }

// Holds the loop's lock for as long as this lives (the UI thread's calls).
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The desktop entry's id, which is also the icon's name.
constexpr const char* kDesktopId = "org.melodin.Melodin";

// The server's queue: two seconds, topped up half a second at a time, so
// that neither this program nor the server wakes more than a few times a
// second. What it asks of the device is the queue less two requests: a
// second, which lets the server mix in large blocks.
constexpr std::int64_t kQueueUs = 2'000'000;
constexpr std::int64_t kRequestUs = 500'000;
// A stream starts once this much is queued: enough for the server's first
// mix while the decoder makes the next piece, little enough not to be heard
// as a delay. After running dry the server waits for as much again rather
// than skip what comes late.
constexpr std::int64_t kStartUs = 40'000;
// The streams made ahead of the first file, in what most files decode to:
// 16-bit, and float (Vorbis, AAC). Any rate: taking one over changes it.
const ring::Format kAheadFormats[] = {ring::Format{}, ring::Format{.sample = ring::Sample::F32}};

pa_sample_format_t serverSample(ring::Sample sample)
{
    switch (sample) {
    case ring::Sample::U8: return PA_SAMPLE_U8;
    case ring::Sample::S16: return PA_SAMPLE_S16LE;
    case ring::Sample::S24: return PA_SAMPLE_S24LE;
    case ring::Sample::S24In32: return PA_SAMPLE_S24_32LE;
    case ring::Sample::S32: return PA_SAMPLE_S32LE;
    case ring::Sample::F32: return PA_SAMPLE_FLOAT32LE;
    }
    return PA_SAMPLE_INVALID;
}

pa_channel_position_t serverPosition(ring::Channel channel)
{
    using C = ring::Channel;
    switch (channel) {
    case C::Mono: return PA_CHANNEL_POSITION_MONO;
    case C::FrontLeft: return PA_CHANNEL_POSITION_FRONT_LEFT;
    case C::FrontRight: return PA_CHANNEL_POSITION_FRONT_RIGHT;
    case C::FrontCenter: return PA_CHANNEL_POSITION_FRONT_CENTER;
    case C::Lfe: return PA_CHANNEL_POSITION_LFE;
    case C::RearLeft: return PA_CHANNEL_POSITION_REAR_LEFT;
    case C::RearRight: return PA_CHANNEL_POSITION_REAR_RIGHT;
    case C::RearCenter: return PA_CHANNEL_POSITION_REAR_CENTER;
    case C::FrontLeftOfCenter: return PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER;
    case C::FrontRightOfCenter: return PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER;
    case C::SideLeft: return PA_CHANNEL_POSITION_SIDE_LEFT;
    case C::SideRight: return PA_CHANNEL_POSITION_SIDE_RIGHT;
    case C::TopCenter: return PA_CHANNEL_POSITION_TOP_CENTER;
    case C::TopFrontLeft: return PA_CHANNEL_POSITION_TOP_FRONT_LEFT;
    case C::TopFrontRight: return PA_CHANNEL_POSITION_TOP_FRONT_RIGHT;
    case C::TopFrontCenter: return PA_CHANNEL_POSITION_TOP_FRONT_CENTER;
    case C::TopRearLeft: return PA_CHANNEL_POSITION_TOP_REAR_LEFT;
    case C::TopRearRight: return PA_CHANNEL_POSITION_TOP_REAR_RIGHT;
    case C::TopRearCenter: return PA_CHANNEL_POSITION_TOP_REAR_CENTER;
    default: return pa_channel_position_t(PA_CHANNEL_POSITION_AUX0 + (int(channel) - int(C::Aux0)));
    }
}

pa_sample_spec serverFormat(const ring::Format& format)
{
    return {serverSample(format.sample), format.rate, format.channels};
}

pa_channel_map channelMap(const ring::Format& format)
{
    pa_channel_map map;
    map.channels = format.channels;
    for (int i = 0; i < format.channels; ++i)
        map.map[i] = serverPosition(format.positions[std::size_t(i)]);
    return map;
}

pa_buffer_attr bufferAttr(const ring::Format& format)
{
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(format.bytesFor(kQueueUs));
    attr.prebuf = std::uint32_t(format.bytesFor(kStartUs));
    attr.minreq = std::uint32_t(format.bytesFor(kRequestUs));
    attr.fragsize = std::uint32_t(-1);
    return attr;
}

} // namespace

struct SoundOutput::Impl {
    Events events;
    LoopPtr loop;
    ContextPtr context;
    StreamPtr stream;              // plays the current epoch
    ring::Format streamFormat;
    // Made ahead, or emptied and kept, for a later file of its shape to take.
    struct Held {
        StreamPtr stream;
        ring::Format format;
        bool used = false;         // played before: its positions do not start at 0
    };
    std::vector<Held> held;
    bool streamEmpty = true;       // nothing written since it was made or emptied
    std::vector<StreamPtr> draining; // an earlier format's stream playing out
    bool corked = true;
    bool serverCorked = false;     // the server asked us to hold (a call)
    // The last hold's start and end, monotonic ns; the lock guards them.
    mutable std::mutex holdLock;
    SoundOutput::Hold hold;
    std::uint32_t minreq = 0;      // what the server granted, in bytes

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

    // All below run on the loop's thread, or with its lock held.
    bool connected() const { return context && pa_context_get_state(context.get()) == PA_CONTEXT_READY; }
    bool ready(pa_stream* s) const { return s && pa_stream_get_state(s) == PA_STREAM_READY; }
    void connect();
    void dropConnection();
    ProplistPtr proplist() const;
    StreamPtr makeStream(const ring::Format& format, pa_stream_flags_t flags);
    void holdStream();
    void keepEmptied();
    void pump();
    void enterEpoch(const ring::Control& c);
    void drained();
    bool useStreamFor(const ring::Format& format);
    void flushStream();
    void writeAvailable();
    void setCorked(bool cork);
    void publishHeard();
    void failEpoch();
    void applyVolume();
    void askVolume();
    void dropRing();
    void onStreamReady(pa_stream* s);
};

namespace {

using Impl = SoundOutput::Impl;

void onContextState(pa_context* context, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    if (context != out.context.get())
        return;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        trace::mark("window", "server connected");
        forget(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        out.holdStream();
        out.pump();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // Gone (a restart, a crash): the epoch playing fails; the next one
        // connects again.
        trace::mark("window", "server lost");
        out.failEpoch();
        out.dropConnection();
        break;
    default:
        break;
    }
}

void onStreamState(pa_stream* s, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
        trace::mark("window", s == out.stream.get() ? "stream ready" : "other stream ready");
        out.onStreamReady(s);
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (s == out.stream.get()) {
            out.failEpoch();
            out.stream.reset();
        } else {
            std::erase_if(out.held, [s](const Impl::Held& h) { return h.stream.get() == s; });
        }
    }
}

void onStreamRequest(pa_stream* s, size_t, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    if (s == out.stream.get())
        out.pump();
}

void onStreamTiming(pa_stream* s, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    if (s == out.stream.get())
        out.publishHeard();
}

void onStreamEvent(pa_stream* s, const char* name, pa_proplist*, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    if (s != out.stream.get())
        return;
    // A call, or a role that takes precedence, asks music to hold.
    const std::int64_t now = protocol::monotonicNs();
    if (std::string_view(name) == PA_STREAM_EVENT_REQUEST_CORK && !out.serverCorked) {
        out.serverCorked = true;
        const std::lock_guard guard(out.holdLock);
        out.hold = {now, 0};
    } else if (std::string_view(name) == PA_STREAM_EVENT_REQUEST_UNCORK && out.serverCorked) {
        out.serverCorked = false;
        const std::lock_guard guard(out.holdLock);
        out.hold.until = now;
    }
    out.pump();
}

void onBell(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data)
{
    ring::drain(fd);
    static_cast<Impl*>(data)->pump();
}

void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    if (eol || !info || !out.stream || info->index != pa_stream_get_index(out.stream.get()))
        return;
    const double volume = double(pa_cvolume_avg(&info->volume)) / double(PA_VOLUME_NORM);
    out.volume = volume;
    if (std::abs(volume - out.volumeShown) > 1e-4) {
        out.volumeShown = volume;
        if (out.events.volumeChanged)
            out.events.volumeChanged(volume);
    }
}

void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data)
{
    auto& out = *static_cast<Impl*>(data);
    // The mixer moved the stream's volume: ask what it is now.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE && out.stream
        && index == pa_stream_get_index(out.stream.get()))
        forget(pa_context_get_sink_input_info(context, index, onInputInfo, &out));
}

} // namespace

void Impl::connect()
{
    if (context)
        return;
    ProplistPtr names(pa_proplist_new());
    pa_proplist_sets(names.get(), PA_PROP_APPLICATION_NAME, "Melodin");
    pa_proplist_sets(names.get(), PA_PROP_APPLICATION_ID, kDesktopId);
    pa_proplist_sets(names.get(), PA_PROP_APPLICATION_ICON_NAME, kDesktopId);
    context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop.get()), nullptr, names.get()));
    if (!context)
        return;
    pa_context_set_state_callback(context.get(), onContextState, this);
    pa_context_set_subscribe_callback(context.get(), onServerEvent, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failEpoch();
        dropConnection();
    }
}

void Impl::dropConnection()
{
    // Called from the context's own callback: let it go once that returns.
    pa_context* gone = context.release();
    stream.reset();
    held.clear();
    draining.clear();
    base.reset();
    if (gone) {
        pa_context_set_state_callback(gone, nullptr, nullptr);
        pa_context_set_subscribe_callback(gone, nullptr, nullptr);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop.get());
        pa_mainloop_api_once(api, [](pa_mainloop_api*, void* c) { ContextClose()(static_cast<pa_context*>(c)); },
                             gone);
    }
}

ProplistPtr Impl::proplist() const
{
    ProplistPtr list(pa_proplist_new());
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_NAME, "Melodin");
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_ID, kDesktopId);
    pa_proplist_sets(list.get(), PA_PROP_APPLICATION_ICON_NAME, kDesktopId);
    pa_proplist_sets(list.get(), PA_PROP_MEDIA_ROLE, "music");
    if (!title.empty())
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_TITLE, title.c_str());
    if (!artist.empty())
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_ARTIST, artist.c_str());
    pa_proplist_sets(list.get(), PA_PROP_MEDIA_NAME, title.empty() ? "Playback" : title.c_str());
    return list;
}

StreamPtr Impl::makeStream(const ring::Format& format, pa_stream_flags_t flags)
{
    const pa_sample_spec samples = serverFormat(format);
    const pa_channel_map map = channelMap(format);
    ProplistPtr names = proplist();
    StreamPtr made(pa_stream_new_with_proplist(context.get(), nullptr, &samples, &map, names.get()));
    if (!made)
        return {};
    pa_stream_set_state_callback(made.get(), onStreamState, this);
    pa_stream_set_write_callback(made.get(), onStreamRequest, this);
    pa_stream_set_latency_update_callback(made.get(), onStreamTiming, this);
    pa_stream_set_event_callback(made.get(), onStreamEvent, this);
    pa_cvolume level;
    const pa_cvolume* initial = nullptr;
    if (volumeSet)
        initial = pa_cvolume_set(&level, format.channels, pa_volume_t(std::lround(volume * PA_VOLUME_NORM)));
    const pa_buffer_attr attr = bufferAttr(format);
    const auto all = pa_stream_flags_t(flags | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(made.get(), nullptr, &attr, all, initial, nullptr) < 0)
        return {};
    return made;
}

// Making a stream takes the server a round trip, and PipeWire 15-40 ms: they
// are made while the person looks for a file.
void Impl::holdStream()
{
    if (!connected() || !held.empty() || stream)
        return;
    for (const ring::Format& format : kAheadFormats)
        if (StreamPtr made = makeStream(format, PA_STREAM_VARIABLE_RATE))
            held.push_back({std::move(made), format, false});
}

// The stream, emptied, waits for a later file of its shape; the one kept
// before goes.
void Impl::keepEmptied()
{
    held.clear();
    held.push_back({std::move(stream), streamFormat, true});
}

void Impl::onStreamReady(pa_stream* s)
{
    if (s != stream.get())
        return;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s);
    minreq = granted ? granted->minreq : 0;
    askVolume();
    applyVolume();
    pump();
}

bool Impl::useStreamFor(const ring::Format& format)
{
    if (stream && streamFormat == format)
        return true;
    if (ready(stream.get()) && streamEmpty) {
        // Emptied and never written since: kept, as those made ahead are.
        keepEmptied();
    } else if (ready(stream.get())) {
        // What it queued plays out, then it goes.
        pa_stream* old = stream.get();
        setCorked(false);
        forget(pa_stream_drain(old, [](pa_stream* s, int, void* data) {
            auto& out = *static_cast<Impl*>(data);
            std::erase_if(out.draining, [s](const StreamPtr& d) { return d.get() == s; });
        }, this));
        draining.push_back(std::move(stream));
    }
    stream.reset();
    corked = true;
    if (std::exchange(serverCorked, false)) {
        const std::lock_guard guard(holdLock);
        hold.until = protocol::monotonicNs();
    }
    base = 0;
    streamFormat = format;
    const auto fits = std::find_if(held.begin(), held.end(), [&](const Held& h) {
        return ready(h.stream.get()) && format.sample == h.format.sample && format.channels == h.format.channels
            && format.positions == h.format.positions;
    });
    if (fits != held.end()) {
        // Taken over, only its rate, queue and names change; the others go.
        const bool used = fits->used;
        stream = std::move(fits->stream);
        held.clear();
        if (format.rate != pa_stream_get_sample_spec(stream.get())->rate)
            forget(pa_stream_update_sample_rate(stream.get(), format.rate, nullptr, nullptr));
        const pa_buffer_attr attr = bufferAttr(format);
        forget(pa_stream_set_buffer_attr(stream.get(), &attr, nullptr, nullptr));
        ProplistPtr names = proplist();
        forget(pa_stream_proplist_update(stream.get(), PA_UPDATE_REPLACE, names.get(), nullptr, nullptr));
        if (used)
            flushStream();
        onStreamReady(stream.get());
        return true;
    }
    held.clear();
    stream = makeStream(format, pa_stream_flags_t(0));
    return stream != nullptr;
}

// Drops what the stream queued; the epoch's first byte goes where the
// server's write position is then, which its next report tells.
void Impl::flushStream()
{
    if (!ready(stream.get())) {
        // Still being made, nothing queued: its first byte is the epoch's.
        if (stream)
            base = 0;
        return;
    }
    base.reset();
    setCorked(true);
    forget(pa_stream_flush(stream.get(), nullptr, nullptr));
    streamEmpty = true;
    forget(pa_stream_update_timing_info(stream.get(), [](pa_stream* s, int success, void* data) {
        auto& out = *static_cast<Impl*>(data);
        if (s != out.stream.get() || out.base)
            return;
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(s) : nullptr;
        out.base = timing ? std::uint64_t(std::max<int64_t>(timing->write_index, 0)) : 0;
        out.pump();
    }, this));
}

void Impl::enterEpoch(const ring::Control& c)
{
    // Skipped over an epoch, or told to: what was queued is dropped.
    const bool drop = c.flush || c.epoch != epoch + 1;
    const std::uint64_t before = epochWritten;
    trace::mark("window", "epoch entered");
    ring->available();
    ring->skipTo(c.start);
    epoch = c.epoch;
    epochWritten = 0;
    heard.epoch = epoch;
    heard.reported = false;
    heard.writtenUs = 0;
    if (stream && streamFormat == c.format) {
        // Same format: the stream plays on, or is emptied.
        if (drop)
            flushStream();
        else if (base)
            *base += before;
    } else {
        streamWanted = true;
    }
    publishHeard();
}

void Impl::pump()
{
    if (!ring)
        return;
    const std::optional<ring::Control> c = ring->control();
    if (ring->broken()) {
        if (!std::exchange(reportedBroken, true) && events.engineBroken)
            events.engineBroken(tag);
        dropRing();
        return;
    }
    if (!c)
        return; // the engine is mid-write; its bell comes when it is done
    control = *c;
    if (c->epoch == 0)
        return;
    if (c->epoch != epoch) {
        // What came before plays out first, in its own format.
        const bool follows = epoch != 0 && !c->flush && c->epoch == epoch + 1;
        if (follows && ring->readPosition() < c->start) {
            writeAvailable();
            if (ring->readPosition() < c->start)
                return;
        }
        enterEpoch(*c);
    }
    if (heard.failedEpoch == epoch)
        return; // until the next epoch
    if (!context)
        connect();
    if (!connected())
        return; // the connection's readiness pumps again
    if (streamWanted) {
        streamWanted = false;
        if (!useStreamFor(c->format)) {
            failEpoch();
            return;
        }
    }
    if (!ready(stream.get()) || !base)
        return; // the stream's readiness, or the report after a flush, pumps again
    writeAvailable();
    const bool allWritten = c->ended && ring->readPosition() >= c->end;
    // Starts once enough is queued for the first mix, or all there is.
    const bool enough = epochWritten >= streamFormat.bytesFor(kStartUs) || allWritten;
    if (!c->play || serverCorked)
        setCorked(true);
    else if (enough)
        setCorked(false);
    if (allWritten && c->play && drainAsked != epoch) {
        drainAsked = epoch;
        if (epochWritten == 0) {
            drained();
        } else {
            forget(pa_stream_drain(stream.get(), [](pa_stream* s, int success, void* data) {
                auto& out = *static_cast<Impl*>(data);
                if (success && s == out.stream.get() && out.ring && out.drainAsked == out.epoch)
                    out.drained();
            }, this));
        }
    }
}

void Impl::drained()
{
    heard.drainedEpoch = epoch;
    publishHeard();
    ring->wakeEngine();
}

// Writes what the ring holds of the current (or the ending) epoch, as much
// as the server has room for.
void Impl::writeAvailable()
{
    if (!ready(stream.get()) || !base)
        return;
    const std::uint32_t frame = streamFormat.frameBytes();
    std::size_t inRing = ring->available();
    if (ring->broken())
        return;
    // Not beyond the next epoch's start, which is in another format.
    if (control.epoch != epoch && control.start > ring->readPosition())
        inRing = std::min<std::size_t>(inRing, std::size_t(control.start - ring->readPosition()));
    size_t room = pa_stream_writable_size(stream.get());
    if (room == size_t(-1))
        return;
    std::size_t length = std::min(inRing, room);
    length -= length % frame;
    while (length > 0) {
        void* buffer = nullptr;
        size_t piece = length;
        if (pa_stream_begin_write(stream.get(), &buffer, &piece) < 0 || !buffer || piece < frame)
            break;
        piece -= piece % frame;
        ring->peek(static_cast<unsigned char*>(buffer), piece);
        if (epochWritten == 0)
            trace::mark("window", "first write");
        if (pa_stream_write(stream.get(), buffer, piece, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            break;
        ring->take(piece);
        epochWritten += piece;
        streamEmpty = false;
        length -= piece;
        room -= piece;
    }
    // Room left: the engine rings once there is enough to be worth a write,
    // at the latest when half of what is queued has played.
    if (room >= frame && !(control.ended && control.epoch == epoch)) {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream.get());
        const std::size_t queued = attr && attr->tlength > room ? attr->tlength - room : 0;
        std::size_t want = std::max<std::size_t>(queued / 2, frame);
        if (epochWritten < streamFormat.bytesFor(kStartUs))
            want = std::size_t(streamFormat.bytesFor(kStartUs) - epochWritten);
        want = std::min<std::size_t>(want, room);
        ring->wakeWhenAvailable(want - want % frame + (want % frame ? frame : 0));
    }
}

void Impl::setCorked(bool cork)
{
    if (cork == corked || !ready(stream.get()))
        return;
    corked = cork;
    if (!cork)
        trace::mark("window", "uncork sent");
    forget(pa_stream_cork(stream.get(), cork, nullptr, nullptr));
    publishHeard();
}

void Impl::publishHeard()
{
    if (!ring)
        return;
    heard.epoch = epoch;
    heard.corked = corked;
    heard.writtenUs = epochWritten ? streamFormat.usFor(epochWritten) : 0;
    const pa_timing_info* timing = ready(stream.get()) && base ? pa_stream_get_timing_info(stream.get()) : nullptr;
    heard.reported = timing && !timing->read_index_corrupt;
    if (heard.reported) {
        const auto read = std::uint64_t(std::max<int64_t>(timing->read_index, 0));
        heard.report = ServerReport{read > *base ? streamFormat.usFor(read - *base) : 0,
                                    std::int64_t(timing->sink_usec), protocol::monotonicNs() / 1000, timing->playing != 0};
    }
    ring->publish(heard);
}

void Impl::failEpoch()
{
    if (!ring || epoch == 0 || heard.failedEpoch == epoch)
        return;
    heard.failedEpoch = epoch;
    trace::mark("window", "epoch failed");
    publishHeard();
    ring->wakeEngine();
}

void Impl::applyVolume()
{
    if (!volumeSet || !ready(stream.get()) || !connected())
        return;
    pa_cvolume level;
    pa_cvolume_set(&level, streamFormat.channels, pa_volume_t(std::lround(volume * PA_VOLUME_NORM)));
    forget(pa_context_set_sink_input_volume(context.get(), pa_stream_get_index(stream.get()), &level, nullptr,
                                            nullptr));
}

void Impl::askVolume()
{
    if (ready(stream.get()) && connected())
        forget(pa_context_get_sink_input_info(context.get(), pa_stream_get_index(stream.get()), onInputInfo, this));
}

void Impl::dropRing()
{
    if (bell) {
        pa_threaded_mainloop_get_api(loop.get())->io_free(bell);
        bell = nullptr;
    }
    ring.reset();
    control = {};
    epoch = 0;
    epochWritten = 0;
    streamWanted = false;
    drainAsked = 0;
    heard = {};
    // Whatever the engine queued goes with it; the emptied stream waits for
    // the next engine's first file.
    if (ready(stream.get())) {
        setCorked(true);
        forget(pa_stream_flush(stream.get(), nullptr, nullptr));
        keepEmptied();
    }
    stream.reset();
    streamEmpty = true;
    base.reset();
}

SoundOutput::SoundOutput(Events events) : impl_(std::make_unique<Impl>())
{
    impl_->events = std::move(events);
    LoopPtr loop(pa_threaded_mainloop_new());
    if (loop && pa_threaded_mainloop_start(loop.get()) >= 0)
        impl_->loop = std::move(loop);
}

SoundOutput::~SoundOutput()
{
    if (!impl_->loop)
        return;
    {
        Locked lock(impl_->loop.get());
        impl_->dropRing();
        impl_->draining.clear();
        impl_->stream.reset();
        impl_->held.clear();
        impl_->context.reset();
    }
    impl_->loop.reset();
}

void SoundOutput::prepare()
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    if (!impl_->context)
        impl_->connect();
    else
        impl_->holdStream();
}

void SoundOutput::attach(ring::Consumer ring, int tag)
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    impl_->dropRing();
    impl_->reportedBroken = false;
    impl_->tag = tag;
    impl_->ring.emplace(std::move(ring));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(impl_->loop.get());
    impl_->bell = api->io_new(api, impl_->ring->bell(), PA_IO_EVENT_INPUT, onBell, impl_.get());
    impl_->pump();
}

void SoundOutput::detach()
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    impl_->dropRing();
}

void SoundOutput::setVolume(double volume)
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    impl_->volume = std::clamp(volume, 0.0, 10.0);
    impl_->volumeSet = true;
    impl_->volumeShown = impl_->volume;
    impl_->applyVolume();
}

void SoundOutput::setNames(const std::string& title, const std::string& artist)
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    impl_->title = title;
    impl_->artist = artist;
    std::vector<pa_stream*> streams{impl_->stream.get()};
    for (const Impl::Held& h : impl_->held)
        streams.push_back(h.stream.get());
    for (pa_stream* s : streams)
        if (impl_->ready(s)) {
            ProplistPtr names = impl_->proplist();
            forget(pa_stream_proplist_update(s, PA_UPDATE_REPLACE, names.get(), nullptr, nullptr));
        }
}

SoundOutput::Hold SoundOutput::heldByServer() const
{
    const std::lock_guard guard(impl_->holdLock);
    return impl_->hold;
}

SoundOutput::Shape SoundOutput::shape() const
{
    Shape shape;
    if (!impl_->loop)
        return shape;
    Locked lock(impl_->loop.get());
    shape.exists = impl_->ready(impl_->stream.get());
    shape.format = impl_->streamFormat;
    shape.corked = impl_->corked;
    return shape;
}
