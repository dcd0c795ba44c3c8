#include "Player.h"

#include "Deadlines.h"
#include "FdSource.h"
#include "MediaSystem.h"
#include "Preroll.h"
#include "StreamWatch.h"
#include "Trace.h"

#include <gst/pbutils/pbutils.h>

#include <algorithm>

#include <sys/stat.h>

using protocol::Failure;
using protocol::Mode;

namespace {

// A jump within a playing file that takes longer is told back as it stands,
// and the next report puts it right.
constexpr GstClockTime kSeekSettleTimeout = GST_SECOND;

std::int64_t toMs(gint64 ns) { return ns / GST_MSECOND; }

std::string tagString(const GstTagList* tags, const char* tag)
{
    gchar* raw = nullptr;
    if (!tags || !gst_tag_list_get_string(tags, tag, &raw))
        return {};
    return GCharPtr(raw).get();
}

} // namespace

Player::Player(Housekeeping& housekeeping, StatusChanged statusChanged, PlaybackFailed playbackFailed)
    : housekeeping_(housekeeping),
      statusChanged_(std::move(statusChanged)),
      playbackFailed_(std::move(playbackFailed))
{
}

Player::~Player()
{
    busWatch_.reset();
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    if (audioSink_)
        gst_element_set_state(audioSink_.get(), GST_STATE_NULL);
}

bool Player::ensurePipeline()
{
    if (pipeline_)
        return true;
    auto pipeline = MediaSystem::makePlaybin();
    auto sink = MediaSystem::makeAudioSink();
    if (!pipeline || !sink)
        return false;
    g_object_set(pipeline.get(), "audio-sink", sink.get(), nullptr);
    auto bus = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    GSource* watch = gst_bus_create_watch(bus.get());
    g_source_set_callback(watch, G_SOURCE_FUNC(&Player::busCallback), this, nullptr);
    busWatch_ = AttachedSource(watch);
    pipeline_ = std::move(pipeline);
    audioSink_ = std::move(sink);
    if (trace::enabled()) {
        auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(audioSink_.get(), "sink"));
        gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &Player::traceSinkInput, this, nullptr);
    }
    return true;
}

void Player::prepare(const MediaSystem::WarmUpFiles& files)
{
    if (pipeline_ || !ensurePipeline())
        return; // the first open says why
    MediaSystem::warmUp(pipeline_.get(), files);
    g_object_set(pipeline_.get(), "audio-sink", audioSink_.get(), nullptr);
    // What the warm-up freed stays with the allocator until the first file
    // has opened (Housekeeping::fileTried): given back now, every page of it
    // would be faulted in again on the way to the first sound.
}

Player::OpenResult Player::open(UniqueFd file, std::int64_t deadlineUs)
{
    close();
    // Only regular files: a FIFO would block the source for ever, and a
    // device or folder is no sound file. The window checked; so do we.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {Failure::NotARegularFile, {}};
    if (!ensurePipeline())
        return {Failure::MediaSystemUnavailable, "its playback elements are not installed"};
    file_ = std::move(file);
    const std::string uri = FdSource::uri(file_.get());

    OpenResult result = tryOpen(uri, deadlineUs);
    housekeeping_.fileTried();
    if (result.failure == Failure::TimedOut) {
        // A streaming thread that never yields would hold the state change
        // for ever: the pipeline is left as it is, and the engine with it.
        uri_.clear();
        state_ = NotOpen{};
        return result;
    }
    if (result.failure != Failure::None) {
        close();
        return result;
    }
    uri_ = uri;
    tags_ = readTags();
    state_ = Stopped{Held{}};
    return {};
}

Player::OpenResult Player::tryOpen(const std::string& uri, std::int64_t deadlineUs)
{
    tracedFirstBuffer_ = false;
    g_object_set(pipeline_.get(), "uri", uri.c_str(), nullptr);
    // Errors that never reach the bus, and threads that spin.
    StreamWatch watch(pipeline_.get(), audioSink_.get());
    gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
    const PrerollResult preroll = waitForPreroll(pipeline_.get(), audioSink_.get(), deadlineUs, &watch);
    trace::mark("engine", "prerolled");
    if (preroll.outcome != PrerollResult::Outcome::Ready) {
        OpenFailure failure = classify(preroll);
        return {failure.failure, std::move(failure.detail)};
    }
    if (!hasAudio()) {
        // An audio stream no decoder takes is reported as missing, not as silence.
        if (!preroll.missingPlugins.empty())
            return {Failure::PluginMissing, preroll.missingPlugins};
        return {Failure::NoAudio, {}};
    }
    length_ = queryDuration();
    return {};
}

void Player::close()
{
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    file_.reset();
    uri_.clear();
    length_.reset();
    lengthDiscovered_ = false;
    tags_ = {};
    state_ = NotOpen{};
    housekeeping_.fileClosed();
}

protocol::Tags Player::readTags() const
{
    // The tags that came down the audio stream before its first sample:
    // the container's and the stream's own.
    GstTagList* raw = nullptr;
    g_signal_emit_by_name(pipeline_.get(), "get-audio-tags", 0, &raw);
    const GstTagListPtr tags(raw);
    return {tagString(tags.get(), GST_TAG_TITLE), tagString(tags.get(), GST_TAG_ARTIST),
            tagString(tags.get(), GST_TAG_ALBUM)};
}

GstPadProbeReturn Player::traceSinkInput(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* self = static_cast<Player*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        if (!self->tracedFirstBuffer_.exchange(true))
            trace::mark("engine", "first buffer at the sink");
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS) {
        trace::mark("engine", "format at the sink");
    }
    return GST_PAD_PROBE_OK;
}

bool Player::hasAudio() const
{
    // The audio sink has caps once a decoded audio stream reached it.
    auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(audioSink_.get(), "sink"));
    return pad && GstCapsPtr(gst_pad_get_current_caps(pad.get())) != nullptr;
}

std::optional<std::int64_t> Player::queryDuration() const
{
    gint64 duration = 0;
    if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration) && duration > 0)
        return toMs(duration);
    return std::nullopt;
}

std::int64_t Player::length()
{
    if (is<NotOpen>())
        return 0;
    if (!length_)
        length_ = queryDuration();
    if (!length_) {
        length_ = discoverLength();
        lengthDiscovered_ = *length_ > 0;
    }
    return *length_;
}

std::int64_t Player::discoverLength()
{
    // An MP3 with no header that states its length: its parser estimates the
    // length only after playing a while. The discoverer finds it by decoding
    // ahead in a pipeline of its own, without sound. Asked for only when
    // needed, so that a file that is to play starts first.
    if (!discoverer_)
        discoverer_.reset(gst_discoverer_new(std::chrono::nanoseconds(deadlines::kEngineLength).count(), nullptr));
    if (!discoverer_)
        return 0;
    GObjectPtr<GstDiscovererInfo> info(gst_discoverer_discover_uri(discoverer_.get(), uri_.c_str(), nullptr));
    if (!info || gst_discoverer_info_get_result(info.get()) != GST_DISCOVERER_OK)
        return 0;
    const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
    return GST_CLOCK_TIME_IS_VALID(duration) ? toMs(gint64(duration)) : 0;
}

std::int64_t Player::position()
{
    if (is<NotOpen>())
        return 0;
    if (const auto* stopped = std::get_if<Stopped>(&state_)) {
        if (std::holds_alternative<AtEnd>(stopped->at))
            return length();
        if (const auto* parked = std::get_if<Parked>(&stopped->at))
            return parked->ms;
    }
    gint64 ns = 0;
    if (!gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &ns) || ns < 0)
        return 0;
    const std::int64_t ms = toMs(ns);
    return length_ && *length_ > 0 ? std::min(ms, *length_) : ms;
}

Mode Player::mode() const
{
    constexpr Mode modes[] = {Mode::NotOpen, Mode::Stopped, Mode::Playing, Mode::Paused};
    static_assert(std::size(modes) == std::variant_size_v<State>);
    return modes[state_.index()];
}

protocol::Status Player::status()
{
    protocol::Status s;
    s.mode = mode();
    s.positionMs = position();
    s.lengthMs = length_ ? *length_ : -1;
    return s;
}

void Player::play()
{
    const auto* stopped = std::get_if<Stopped>(&state_);
    if (!stopped)
        resume();
    else if (std::holds_alternative<Held>(stopped->at))
        goOn();
    else if (const auto* parked = std::get_if<Parked>(&stopped->at))
        restartThroughReady(parked->ms);
    else
        restartThroughReady(0); // from the end, over again
}

void Player::resume()
{
    if (is<Paused>())
        goOn();
}

void Player::goOn()
{
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    trace::mark("engine", "playing");
    state_ = Playing{};
}

// An error leaves the pipeline in READY, one at its end has no more to play,
// and one stopped before a jump holds the old place: through READY and a
// fresh preroll, the pipeline can go on to PLAYING at `ms`.
void Player::restartThroughReady(std::int64_t ms)
{
    gst_element_set_state(pipeline_.get(), GST_STATE_READY);
    if (ms > 0) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        const std::int64_t deadline = g_get_monotonic_time() + std::chrono::microseconds(deadlines::kEngineRestart).count();
        PrerollResult preroll = waitForPreroll(pipeline_.get(), audioSink_.get(), deadline);
        if (preroll.outcome != PrerollResult::Outcome::Ready) {
            if (preroll.outcome == PrerollResult::Outcome::TimedOut)
                failPlayback(ms, Failure::TimedOut, {});
            else
                failPlayback(ms, preroll.fromOutput ? Failure::OutputLost : Failure::PlaybackFailed,
                             messageOf(preroll.error.get()));
            return;
        }
        // A file that cannot seek plays from the start.
        if (seekPipeline(ms))
            waitForPreroll(pipeline_.get(), audioSink_.get(), deadline);
    }
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    state_ = Playing{};
}

bool Player::seekPipeline(std::int64_t ms)
{
    return gst_element_seek_simple(pipeline_.get(), GST_FORMAT_TIME,
                                   GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                   ms * GST_MSECOND);
}

void Player::pause()
{
    if (is<Playing>()) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        state_ = Paused{};
    }
}

void Player::stop()
{
    if (is<Playing>() || is<Paused>()) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        state_ = Stopped{Held{}};
    }
}

void Player::seek(std::int64_t ms)
{
    if (is<NotOpen>())
        return;
    const std::int64_t end = length();
    ms = std::max<std::int64_t>(0, end > 0 ? std::min(ms, end) : ms);
    if (is<Playing>()) {
        // A seek the file refuses leaves playback where it is. One it takes
        // is waited for, a little: until the pipeline has prerolled at the
        // new place its position reads 0, and the reply would say so.
        if (seekPipeline(ms))
            gst_element_get_state(pipeline_.get(), nullptr, nullptr, kSeekSettleTimeout);
        return;
    }
    // Not playing: remember where to start; play() prerolls there.
    state_ = Stopped{Parked{ms}};
}

void Player::seekToEnd()
{
    if (is<NotOpen>())
        return;
    gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
    state_ = Stopped{AtEnd{}};
}

void Player::failPlayback(std::int64_t resumeAtMs, Failure failure, const std::string& detail)
{
    // Free the sound device; play() starts again from where it was. Stopped,
    // the player takes no further error for this run of playback.
    gst_element_set_state(pipeline_.get(), GST_STATE_READY);
    state_ = Stopped{Parked{resumeAtMs}};
    playbackFailed_(failure, detail);
}

gboolean Player::busCallback(GstBus*, GstMessage* message, gpointer self)
{
    static_cast<Player*>(self)->onBusMessage(message);
    return G_SOURCE_CONTINUE;
}

void Player::onBusMessage(GstMessage* message)
{
    if (is<NotOpen>())
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        if (is<Playing>()) {
            gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
            state_ = Stopped{AtEnd{}};
            statusChanged_();
        }
        break;
    case GST_MESSAGE_DURATION_CHANGED:
        // A parser that estimated the length knows better now; it does not
        // know better than a search of the whole file.
        if (const auto duration = queryDuration(); duration && !lengthDiscovered_)
            length_ = duration;
        break;
    case GST_MESSAGE_ERROR: {
        if (!is<Playing>() && !is<Paused>())
            break;
        const std::int64_t at = position();
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        GErrorPtr error(raw);
        GstObject* source = GST_MESSAGE_SRC(message);
        const bool fromOutput = source == GST_OBJECT(audioSink_.get())
            || gst_object_has_as_ancestor(source, GST_OBJECT(audioSink_.get()));
        failPlayback(at, fromOutput ? Failure::OutputLost : Failure::PlaybackFailed, messageOf(error.get()));
        break;
    }
    default:
        break;
    }
}
