#include "PulseOutput.h"

#include "Protocol.h"
#include "Trace.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace {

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

// The server asks the device for the queue less two requests; a shallow
// stream's requests are made large enough to leave it kShallowUs.
pa_buffer_attr bufferAttr(const ring::Format& format, bool deep)
{
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(format.bytesFor(kQueueUs));
    attr.prebuf = std::uint32_t(format.bytesFor(kRefillUs));
    attr.minreq = std::uint32_t(format.bytesFor(deep ? kRequestUs : (kQueueUs - kShallowUs) / 2));
    attr.fragsize = std::uint32_t(-1);
    return attr;
}

void onStreamState(pa_stream* s, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
        trace::mark("window", s == out.stream.get() ? "stream ready" : "other stream ready");
        out.onStreamReady(s);
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (s == out.stream.get()) {
            out.failEpoch();
            out.stream.reset();
        } else {
            std::erase_if(out.held, [s](const PulseOutput::Held& h) { return h.stream.get() == s; });
        }
    }
}

void onStreamRequest(pa_stream* s, size_t, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
    if (s == out.stream.get())
        out.pump();
}

void onStreamTiming(pa_stream* s, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
    if (s == out.stream.get())
        out.publishHeard();
}

// Ran dry (a stalled engine, a slow decoder): it starts again shallow.
void onStreamUnderflow(pa_stream* s, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
    if (s != out.stream.get() || out.epochEnded())
        return;
    out.setDeep(false);
    out.uncorkedNs = protocol::monotonicNs();
}

void onStreamEvent(pa_stream* s, const char* name, pa_proplist*, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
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

} // namespace

StreamPtr PulseOutput::makeStream(const ring::Format& format, pa_stream_flags_t flags)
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
    pa_stream_set_underflow_callback(made.get(), onStreamUnderflow, this);
    pa_cvolume level;
    const pa_cvolume* initial = nullptr;
    if (volumeSet)
        initial = pa_cvolume_set(&level, format.channels, pa_volume_t(std::lround(volume * PA_VOLUME_NORM)));
    const pa_buffer_attr attr = bufferAttr(format, false);
    const auto all = pa_stream_flags_t(flags | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(made.get(), nullptr, &attr, all, initial, nullptr) < 0)
        return {};
    return made;
}

// Making a stream takes the server a round trip, and PipeWire far longer:
// they are made while the person looks for a file.
void PulseOutput::holdStream()
{
    if (!connected() || !held.empty() || stream)
        return;
    for (const ring::Format& format : kAheadFormats)
        if (StreamPtr made = makeStream(format, PA_STREAM_VARIABLE_RATE))
            held.push_back({std::move(made), format, false, namesSet, true});
}

// The stream, emptied, waits for a later file of its shape; the one kept
// before goes.
void PulseOutput::keepEmptied()
{
    held.clear();
    held.push_back({std::move(stream), streamFormat, true, streamNames, streamAnyRate});
}

void PulseOutput::onStreamReady(pa_stream* s)
{
    if (s != stream.get())
        return;
    if (streamNames != namesSet && rename(s))
        streamNames = namesSet;
    askVolume();
    applyVolume();
    pump();
}

bool PulseOutput::useStreamFor(const ring::Format& format)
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
            auto& out = *static_cast<PulseOutput*>(data);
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
    deep = false; // made shallow, or made so when taken over
    const auto fits = std::find_if(held.begin(), held.end(), [&](const Held& h) {
        // The server changes the rate only of a stream made to allow it.
        return ready(h.stream.get()) && format.sample == h.format.sample && format.channels == h.format.channels
            && format.positions == h.format.positions && (h.anyRate || format.rate == h.format.rate);
    });
    if (fits != held.end()) {
        // Taken over: only what differs changes, a request each, queued
        // before the request that starts it.
        Held taken = std::move(*fits);
        held.erase(fits);
        stream = std::move(taken.stream);
        // The others go once this one plays: PipeWire reworks its graph
        // for a stream taken away, and the first sound would wait for it.
        for (Held& other : held)
            spare.push_back(std::move(other.stream));
        held.clear();
        if (format.rate != taken.format.rate)
            forget(pa_stream_update_sample_rate(stream.get(), format.rate, nullptr, nullptr));
        // Made for this queue, unless played deep or at another rate.
        if (taken.used || format.rate != taken.format.rate) {
            const pa_buffer_attr attr = bufferAttr(format, false);
            forget(pa_stream_set_buffer_attr(stream.get(), &attr, nullptr, nullptr));
        }
        streamNames = taken.names; // renamed when it is ready below, if a change missed it
        streamAnyRate = taken.anyRate;
        if (taken.used)
            flushStream();
        onStreamReady(stream.get());
        return true;
    }
    held.clear();
    stream = makeStream(format, pa_stream_flags_t(0));
    streamNames = namesSet;
    streamAnyRate = false;
    return stream != nullptr;
}

// Drops what the stream queued; the epoch's first byte goes where the
// server's write position is then, which its next report tells.
void PulseOutput::flushStream()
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
    setDeep(false);
    streamEmpty = true;
    forget(pa_stream_update_timing_info(stream.get(), [](pa_stream* s, int success, void* data) {
        auto& out = *static_cast<PulseOutput*>(data);
        if (s != out.stream.get() || out.base)
            return;
        const pa_timing_info* timing = success ? pa_stream_get_timing_info(s) : nullptr;
        out.base = timing ? std::uint64_t(std::max<int64_t>(timing->write_index, 0)) : 0;
        out.pump();
    }, this));
}

void PulseOutput::setCorked(bool cork)
{
    if (cork == corked || !ready(stream.get()))
        return;
    corked = cork;
    if (!cork) {
        trace::mark("window", "uncork sent");
        uncorkedNs = protocol::monotonicNs();
    }
    pa_stream_success_cb_t answered = nullptr;
    if (!cork && trace::enabled())
        answered = [](pa_stream*, int, void*) { trace::mark("window", "uncork answered"); };
    forget(pa_stream_cork(stream.get(), cork, answered, nullptr));
    // It starts now, with what is queued; only after running dry does the
    // server wait for its prebuffer.
    if (!cork)
        forget(pa_stream_trigger(stream.get(), nullptr, nullptr));
    publishHeard();
}

void PulseOutput::setDeep(bool wanted)
{
    if (wanted == deep || !ready(stream.get()))
        return;
    deep = wanted;
    trace::mark("window", wanted ? "stream deep" : "stream shallow");
    const pa_buffer_attr attr = bufferAttr(streamFormat, wanted);
    forget(pa_stream_set_buffer_attr(stream.get(), &attr, nullptr, nullptr));
}

// What the server holds that is not played yet: its last report, moved on
// by the time since when it was playing.
std::optional<std::int64_t> PulseOutput::queuedUs() const
{
    const pa_timing_info* timing = ready(stream.get()) ? pa_stream_get_timing_info(stream.get()) : nullptr;
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt)
        return std::nullopt;
    const std::int64_t bytes = std::max<std::int64_t>(timing->write_index - timing->read_index, 0);
    std::int64_t queued = std::int64_t(streamFormat.usFor(std::uint64_t(bytes)));
    if (timing->playing)
        queued -= std::int64_t(pa_timeval_age(&timing->timestamp));
    return queued;
}
