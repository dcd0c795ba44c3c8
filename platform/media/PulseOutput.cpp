/*
 * Connects the sound output to the PulseAudio server and puts the backend's calls in front of the
 * shared PulseOutput state. Those calls take the loop's lock before they touch streams or the
 * ring, while the server's callbacks already run on the loop's thread with it held. Attaching an
 * engine installs its ring and a watch on its bell; after that, the bell and the connection
 * becoming ready both lead to pump, which moves the sound. Volume goes both ways: a set level is
 * sent to the stream, and a change in the mixer comes back as an event.
 */
#include "PulseOutput.h"

#include "OutputBackend.h"

#include "Protocol.h"
#include "Trace.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The desktop entry's id, which is also the icon's name.
constexpr const char* kDesktopId = "org.melodin.Melodin";

// How the mixer names the program, on the connection and on each stream.
ProplistPtr programNames()
{
    ProplistPtr names(pa_proplist_new());
    pa_proplist_sets(names.get(), PA_PROP_APPLICATION_NAME, "Melodin");
    pa_proplist_sets(names.get(), PA_PROP_APPLICATION_ID, kDesktopId);
    pa_proplist_sets(names.get(), PA_PROP_APPLICATION_ICON_NAME, kDesktopId);
    return names;
}

void onContextState(pa_context* context, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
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

void onBell(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data)
{
    // Drained before pumping, so a bell rung while pump runs leaves the descriptor readable and
    // brings another call.
    ring::drain(fd);
    static_cast<PulseOutput*>(data)->pump();
}

void onInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
    // The list's closing call carries no info, and an answer may arrive after its stream has been
    // replaced; the index check discards the latter.
    if (eol || !info || !out.stream || info->index != pa_stream_get_index(out.stream.get()))
        return;
    const double volume = double(pa_cvolume_avg(&info->volume)) / double(PA_VOLUME_NORM);
    out.volume = volume;
    // The tolerance absorbs rounding to the server's steps of 1/65536: a set 0.3 is sent as 19661
    // and returns as about 0.300003, so it is not reported as a change. As volumeShown starts at
    // -1, a first answer with no volume set is reported.
    if (std::abs(volume - out.volumeShown) > 1e-4) {
        out.volumeShown = volume;
        if (out.events.volumeChanged)
            out.events.volumeChanged(volume);
    }
}

void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data)
{
    auto& out = *static_cast<PulseOutput*>(data);
    // The mixer moved the stream's volume: ask what it is now.
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE && out.stream
        && index == pa_stream_get_index(out.stream.get()))
        forget(pa_context_get_sink_input_info(context, index, onInputInfo, &out));
}

} // namespace

void PulseOutput::connect()
{
    if (context)
        return;
    const ProplistPtr names = programNames();
    context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop.get()), nullptr, names.get()));
    if (!context)
        return;
    // The context is stored before this because pa_context_connect can change its state, and so
    // call onContextState, before returning; that callback ignores a context other than the stored
    // one.
    pa_context_set_state_callback(context.get(), onContextState, this);
    pa_context_set_subscribe_callback(context.get(), onServerEvent, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Marking the epoch failed makes pump return before it would connect, so an absent server
        // is not tried again at every bell. A later epoch finds no context and tries anew.
        failEpoch();
        dropConnection();
    }
}

void PulseOutput::dropConnection()
{
    // Called from the context's own callback: let it go once that returns.
    pa_context* gone = context.release();
    stream.reset();
    held.clear();
    spare.clear();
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

ProplistPtr PulseOutput::proplist() const
{
    ProplistPtr list = programNames();
    pa_proplist_sets(list.get(), PA_PROP_MEDIA_ROLE, "music");
    if (!title.empty())
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_TITLE, title.c_str());
    if (!artist.empty())
        pa_proplist_sets(list.get(), PA_PROP_MEDIA_ARTIST, artist.c_str());
    pa_proplist_sets(list.get(), PA_PROP_MEDIA_NAME, title.empty() ? "Playback" : title.c_str());
    return list;
}

// False means the stream is not ready and nothing was sent; the caller then leaves its names count
// behind, which is how onStreamReady knows to rename it.
bool PulseOutput::rename(pa_stream* s) const
{
    if (!ready(s))
        return false;
    ProplistPtr names = proplist();
    forget(pa_stream_proplist_update(s, PA_UPDATE_REPLACE, names.get(), nullptr, nullptr));
    return true;
}

void PulseOutput::applyVolume()
{
    // Until a volume has been set here, the stream keeps the level the server gave it.
    if (!volumeSet || !ready(stream.get()) || !connected())
        return;
    pa_cvolume level;
    pa_cvolume_set(&level, streamFormat.channels, pa_volume_t(std::lround(volume * PA_VOLUME_NORM)));
    forget(pa_context_set_sink_input_volume(context.get(), pa_stream_get_index(stream.get()), &level, nullptr,
                                            nullptr));
}

void PulseOutput::askVolume()
{
    if (ready(stream.get()) && connected())
        forget(pa_context_get_sink_input_info(context.get(), pa_stream_get_index(stream.get()), onInputInfo, this));
}

void PulseOutput::dropRing()
{
    if (bell) {
        // The watch uses a descriptor obtained from the ring, so it goes first.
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
        // The ring is already gone, so the publishHeard inside setCorked does nothing. With no
        // stream at all this block is skipped and held stays as it was: attaching after a detach
        // still finds the emptied stream.
        setCorked(true);
        forget(pa_stream_flush(stream.get(), nullptr, nullptr));
        keepEmptied();
    }
    stream.reset();
    streamEmpty = true;
    base.reset();
}

namespace {

class PulseBackend final : public OutputBackend {
public:
    explicit PulseBackend(SoundOutput::Events events);
    ~PulseBackend() override;
    void prepare() override;
    void attach(ring::Consumer ring, int tag) override;
    void detach() override;
    void setVolume(double volume) override;
    void setNames(const std::string& title, const std::string& artist) override;
    SoundOutput::Hold heldByServer() const override;
    SoundOutput::Shape shape() const override;

private:
    std::unique_ptr<PulseOutput> impl_;
};

} // namespace

PulseBackend::PulseBackend(SoundOutput::Events events) : impl_(std::make_unique<PulseOutput>())
{
    impl_->events = std::move(events);
    LoopPtr loop(pa_threaded_mainloop_new());
    // The loop is kept only if its thread started. Otherwise impl_->loop stays null, and the calls
    // that need it return early.
    if (loop && pa_threaded_mainloop_start(loop.get()) >= 0)
        impl_->loop = std::move(loop);
}

PulseBackend::~PulseBackend()
{
    if (!impl_->loop)
        return;
    {
        Locked lock(impl_->loop.get());
        // May move the stream into held, so held is cleared after it.
        impl_->dropRing();
        impl_->draining.clear();
        impl_->stream.reset();
        impl_->held.clear();
        impl_->spare.clear();
        impl_->context.reset();
    }
    // Outside the lock's block: stopping waits for the loop's thread, which could not finish while
    // this thread held the lock.
    impl_->loop.reset();
}

void PulseBackend::prepare()
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    // A new connection calls holdStream itself once ready; on one still connecting, holdStream
    // does nothing.
    if (!impl_->context)
        impl_->connect();
    else
        impl_->holdStream();
}

void PulseBackend::attach(ring::Consumer ring, int tag)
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
    // Pumped at once for whatever the engine wrote before its bell was watched. The tag is set by
    // now, since pump may report the engine broken with it.
    impl_->pump();
}

void PulseBackend::detach()
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    impl_->dropRing();
}

void PulseBackend::setVolume(double volume)
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    // Kept even with no stream: makeStream passes it on and onStreamReady applies it. Recording it
    // as shown stops the server's echo from being reported as a change.
    impl_->volume = std::clamp(volume, 0.0, 10.0);
    impl_->volumeSet = true;
    impl_->volumeShown = impl_->volume;
    impl_->applyVolume();
}

void PulseBackend::setNames(const std::string& title, const std::string& artist)
{
    if (!impl_->loop)
        return;
    Locked lock(impl_->loop.get());
    PulseOutput& out = *impl_;
    out.title = title;
    out.artist = artist;
    ++out.namesSet;
    // One not ready yet is renamed once it is, or when it is taken.
    if (out.rename(out.stream.get()))
        out.streamNames = out.namesSet;
    for (PulseOutput::Held& h : out.held)
        if (out.rename(h.stream.get()))
            h.names = out.namesSet;
}

SoundOutput::Hold PulseBackend::heldByServer() const
{
    // Takes only holdLock, so asking does not wait for work on the loop's thread.
    const std::lock_guard guard(impl_->holdLock);
    return impl_->hold;
}

SoundOutput::Shape PulseBackend::shape() const
{
    SoundOutput::Shape shape;
    if (!impl_->loop)
        return shape;
    Locked lock(impl_->loop.get());
    // When this is false, the format and corked state are merely the last ones recorded.
    shape.exists = impl_->ready(impl_->stream.get());
    shape.format = impl_->streamFormat;
    shape.corked = impl_->corked;
    return shape;
}

// C linkage keeps the exported name equal to kMakeOutput; the two must change together, as must
// the signature and MakeOutput.
extern "C" [[gnu::visibility("default")]] OutputBackend* melodin_make_output(SoundOutput::Events events)
{
    return new PulseBackend(std::move(events));
}
