#include "AudioPipeline.h"

#include "Exceptions.h"
#include "MediaErrors.h"

#include <QFile>
#include <QStringList>

#include <gst/pbutils/missing-plugins.h>
#include <gst/pbutils/pbutils.h>

#include <cstring>
#include <mutex>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr gint64 kPrerollTimeoutMs = 5000;
constexpr qint64 kUnknownLength = -1;
constexpr GstClockTime kDiscoverTimeout = 3 * GST_SECOND;
// A preroll younger than this may go straight to PLAYING.
constexpr qint64 kFreshPrerollMs = 100;
constexpr guint kPlayFlagAudio = 1u << 1;

bool fakeAudioSink = false;

GstElement* makeElement(const char* factory)
{
    return gst_element_factory_make(factory, nullptr);
}

GstElement* makeAudioSink()
{
    if (fakeAudioSink) {
        GstElement* sink = makeElement("fakesink");
        g_object_set(sink, "sync", TRUE, nullptr);
        return sink;
    }
    if (GstElement* sink = makeElement("pulsesink")) {
        // A second of sound queued at the server, handed over a tenth of a
        // second at a time: the defaults (a fifth, in hundredths) wake the
        // player a hundred times a second. Starting, pausing and seeking do
        // not wait for the queue.
        g_object_set(sink, "buffer-time", gint64(1000000), "latency-time", gint64(100000), nullptr);
        return sink;
    }
    return makeElement("autoaudiosink");
}

qint64 toMs(gint64 ns) { return ns / GST_MSECOND; }

void seekTo(GstElement* pipeline, qint64 ms)
{
    gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), ms * GST_MSECOND);
}

// mpg123 decodes MP3 at about half the CPU of libav's decoder, which wins the
// tie between the two by default.
void preferCheaperDecoders(GstRegistry* registry)
{
    auto mpg123 = GstRef<GstPluginFeature>::adopt(gst_registry_lookup_feature(registry, "mpg123audiodec"));
    if (mpg123)
        gst_plugin_feature_set_rank(mpg123.get(), GST_RANK_SECONDARY);
}

// The player reads the one file it is given and nothing else. Some formats
// name other resources (an HLS or DASH playlist its segments on a server, an
// SDP file a network session) and their demuxers would fetch them on their
// own; other sources reach the network or other files. Take all of these out
// of this process's registry before any pipeline is made.
void confineToLocalFiles(GstRegistry* registry)
{
    GList* factories = gst_registry_get_feature_list(registry, GST_TYPE_ELEMENT_FACTORY);
    for (GList* item = factories; item; item = item->next) {
        auto* factory = GST_ELEMENT_FACTORY(item->data);
        const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
        const bool reachesOut = klass && (strstr(klass, "Adaptive") || strstr(klass, "Network"));
        const bool otherSource = gst_element_factory_get_uri_type(factory) == GST_URI_SRC
            && g_strcmp0(GST_OBJECT_NAME(factory), "filesrc") != 0;
        if (reachesOut || otherSource)
            gst_registry_remove_feature(registry, GST_PLUGIN_FEATURE(factory));
    }
    gst_plugin_feature_list_free(factories);
}

// The MIDI synthesizer loads the first sound font it finds, which may be a
// large one that takes a second to load; the small General MIDI font, when
// installed, sounds right and loads in a twentieth of that.
constexpr const char* kSmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

void onElementSetup(GstElement*, GstElement* element, gpointer)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "fluiddec") == 0
        && g_file_test(kSmallSoundFont, G_FILE_TEST_IS_REGULAR))
        g_object_set(element, "soundfont", kSmallSoundFont, nullptr);
}

// playbin rather than playbin3: on GStreamer 1.22 playbin3 now and then
// never finishes prerolling a plain WAV file when the machine is busy.
GstRef<GstElement> makePlaybin()
{
    auto pipeline = GstRef<GstElement>::refSink(makeElement("playbin"));
    if (pipeline) {
        g_object_set(pipeline.get(), "flags", kPlayFlagAudio, "video-sink", makeElement("fakesink"),
                     "text-sink", makeElement("fakesink"), nullptr);
        g_signal_connect(pipeline.get(), "element-setup", G_CALLBACK(onElementSetup), nullptr);
    }
    return pipeline;
}

// A first pipeline pays once for what every later one reuses: typefinding,
// the parsers' and converters' set-up, the classes of playbin's insides, and
// each playbin its own list of decoders. A twentieth of a second of silence,
// played at full speed into a fake sink, pays it away from the first file a
// person opens.
void playSilence(GstElement* pipeline)
{
    constexpr quint32 kRate = 44100, kChannels = 2, kBytesPerFrame = 2 * kChannels;
    constexpr quint32 kDataBytes = kRate / 20 * kBytesPerFrame;
    struct [[gnu::packed]] WavHeader {
        char riff[4] = {'R', 'I', 'F', 'F'};
        quint32 riffSize = 36 + kDataBytes;
        char wave[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        quint32 fmtSize = 16;
        quint16 format = 1, channels = kChannels;
        quint32 rate = kRate, byteRate = kRate * kBytesPerFrame;
        quint16 blockAlign = kBytesPerFrame, bits = 16;
        char data[4] = {'d', 'a', 't', 'a'};
        quint32 dataSize = kDataBytes;
    };
    static_assert(sizeof(WavHeader) == 44);
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);

    gchar* rawPath = nullptr;
    const gint fd = g_file_open_tmp("melodin-XXXXXX.wav", &rawPath, nullptr);
    if (fd < 0)
        return;
    GCharPtr path(rawPath);
    QByteArray bytes(sizeof(WavHeader) + kDataBytes, '\0');
    const WavHeader header;
    std::memcpy(bytes.data(), &header, sizeof header);
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    GCharPtr uri(written ? gst_filename_to_uri(path.get(), nullptr) : nullptr);
    if (uri) {
        g_object_set(pipeline, "uri", uri.get(), "audio-sink", makeElement("fakesink"), nullptr);
        auto bus = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstMessagePtr(gst_bus_timed_pop_filtered(bus.get(), 2 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_bus_set_flushing(bus.get(), TRUE);
        gst_bus_set_flushing(bus.get(), FALSE);
    }
    g_unlink(path.get());
}

} // namespace

WarmPipeline::~WarmPipeline()
{
    if (!playbin_)
        return;
    GstElement* raw = nullptr;
    g_object_get(playbin_.get(), "audio-sink", &raw, nullptr);
    if (auto sink = GstRef<GstElement>::adopt(raw))
        gst_element_set_state(sink.get(), GST_STATE_NULL);
}

AudioPipeline::AudioPipeline(QObject* parent) : QObject(parent) {}

AudioPipeline::~AudioPipeline()
{
    if (busWatch_)
        g_source_remove(busWatch_);
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    if (audioSink_)
        gst_element_set_state(audioSink_.get(), GST_STATE_NULL);
}

void AudioPipeline::useFakeAudioSink(bool on) { fakeAudioSink = on; }

void AudioPipeline::initialize()
{
    static std::once_flag once;
    // A throw leaves the flag unset, so a later call tries again.
    std::call_once(once, [] {
        GError* raw = nullptr;
        // No arguments: the media system reads no command line of ours.
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            GErrorPtr error(raw);
            throw EMCIDeviceError(MediaErrors::mediaSystemUnavailable(
                error ? QString::fromUtf8(error->message) : MediaErrors::unknownError()));
        }
        gst_pb_utils_init();
        preferCheaperDecoders(gst_registry_get());
        confineToLocalFiles(gst_registry_get());
    });
}

WarmPipeline AudioPipeline::warmUp()
{
    try {
        initialize();
    } catch (const Exception&) {
        return {}; // the first open says why
    }
    // Making an element loads its plug-in; the elements themselves go at once.
    for (const char* factory : {"pulsesink", "mpegaudioparse", "mpg123audiodec", "flacparse", "flacdec",
                                "oggdemux", "vorbisdec", "opusdec"})
        GstRef<GstElement>::refSink(gst_element_factory_make(factory, nullptr));
    auto pipeline = makePlaybin();
    if (!pipeline)
        return {};
    playSilence(pipeline.get());
    // Connecting to the sound server takes a round trip or two: done here,
    // neither the first open nor the UI thread waits for it. The pipeline
    // takes the sink over in this state at its first preroll.
    if (GstElement* sink = makeAudioSink()) {
        g_object_set(pipeline.get(), "audio-sink", sink, nullptr);
        if (gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_SUCCESS)
            gst_element_set_state(sink, GST_STATE_NULL); // the first open says why
    }
    return WarmPipeline(std::move(pipeline));
}

void AudioPipeline::ensurePipeline(GstRef<GstElement> warmed)
{
    if (pipeline_)
        return;
    GstRef<GstElement> sink;
    if (warmed) {
        GstElement* raw = nullptr;
        g_object_get(warmed.get(), "audio-sink", &raw, nullptr);
        sink = GstRef<GstElement>::adopt(raw);
    }
    if (!sink)
        sink = GstRef<GstElement>::refSink(makeAudioSink());
    auto pipeline = warmed ? std::move(warmed) : makePlaybin();
    if (!pipeline || !sink)
        throw EMCIDeviceError(MediaErrors::mediaSystemUnavailable(
            QStringLiteral("its playback elements are not installed")));
    g_object_set(pipeline.get(), "audio-sink", sink.get(), nullptr);
    bus_ = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    busWatch_ = gst_bus_add_watch(bus_.get(), &AudioPipeline::onBusMessage, this);
    pipeline_ = std::move(pipeline);
    audioSink_ = std::move(sink);
}

void AudioPipeline::prepareOutput(WarmPipeline warmed)
{
    if (pipeline_)
        return;
    try {
        ensurePipeline(warmed.take());
    } catch (const Exception&) {
        return;
    }
    GstState state = GST_STATE_NULL;
    gst_element_get_state(audioSink_.get(), &state, nullptr, 0);
    outputPrepared_ = state == GST_STATE_READY;
}

void AudioPipeline::open(const QString& path)
{
    close();
    initialize();

    // Only regular files: a FIFO would block the file source for ever, and a
    // device or folder is no sound file.
    const QByteArray local = QFile::encodeName(path);
    struct stat st {};
    if (::stat(local.constData(), &st) != 0)
        throw EMCIDeviceError(MediaErrors::notFound(path));
    if (!S_ISREG(st.st_mode))
        throw EMCIDeviceError(MediaErrors::notARegularFile(path));

    ensurePipeline();
    GError* rawError = nullptr;
    GCharPtr uri(gst_filename_to_uri(local.constData(), &rawError));
    if (!uri) {
        GErrorPtr error(rawError);
        throw EMCIDeviceError(MediaErrors::openFailed(path, error.get()));
    }
    g_object_set(pipeline_.get(), "uri", uri.get(), nullptr);

    path_ = path;
    GErrorPtr error;
    bool fromOutput = false;
    gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
    const Wait wait = waitForPreroll(kPrerollTimeoutMs, &error, &fromOutput);
    const QString missing = missingPlugins_.join(QStringLiteral(", "));
    switch (wait) {
    case Wait::Done:
        break;
    case Wait::Error:
        if (std::exchange(outputPrepared_, false)) {
            // The output was connected ahead of time; if the sound server
            // went away since, the sink cannot even say what it takes, and
            // the error may come from anywhere. Once more, connecting afresh.
            close();
            open(path);
            return;
        }
        if (fromOutput)
            failOpen(MediaErrors::noSoundOutput(path, error.get()));
        if (!missing.isEmpty()
            || g_error_matches(error.get(), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)
            || g_error_matches(error.get(), GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))
            failOpen(MediaErrors::pluginMissing(path, missing));
        failOpen(MediaErrors::openFailed(path, error.get()));
    case Wait::Timeout:
        failOpen(MediaErrors::timedOut(path));
    }
    if (!hasAudio()) {
        // An audio stream no decoder takes is reported as missing, not as silence.
        failOpen(missing.isEmpty() ? MediaErrors::noAudio(path) : MediaErrors::pluginMissing(path, missing));
    }

    length_ = queryDuration();
    if (length_ == 0)
        length_ = kUnknownLength;
    uri_ = uri.get();
    atEnd_ = false;
    parked_ = true;
    parkedAt_ = 0;
    errorReported_ = false;
    outputPrepared_ = false;
    prerolled_.start();
    setMode(Mode::Stopped);
}

void AudioPipeline::failOpen(const QString& message)
{
    close();
    throw EMCIDeviceError(message);
}

void AudioPipeline::close()
{
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    // A sink the pipeline never took over stays connected for the next
    // open, unless that connection failed.
    if (audioSink_ && !outputPrepared_)
        gst_element_set_state(audioSink_.get(), GST_STATE_NULL);
    path_.clear();
    uri_.clear();
    length_ = 0;
    atEnd_ = parked_ = false;
    setMode(Mode::NotOpen);
}

bool AudioPipeline::fromAudioSink(GstMessage* message) const
{
    GstObject* source = GST_MESSAGE_SRC(message);
    return source == GST_OBJECT(audioSink_.get())
        || gst_object_has_as_ancestor(source, GST_OBJECT(audioSink_.get()));
}

AudioPipeline::Wait AudioPipeline::waitForPreroll(gint64 timeoutMs, GErrorPtr* error,
                                                  bool* fromOutput)
{
    const gint64 deadline = g_get_monotonic_time() + timeoutMs * 1000;
    missingPlugins_.clear();
    for (;;) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0)
            return Wait::Timeout;
        GstMessagePtr message(gst_bus_timed_pop_filtered(
            bus_.get(), GstClockTime(left) * GST_USECOND,
            GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT)));
        if (!message)
            return Wait::Timeout;
        if (gst_is_missing_plugin_message(message.get())) {
            GCharPtr description(gst_missing_plugin_message_get_description(message.get()));
            if (description)
                missingPlugins_ << QString::fromUtf8(description.get());
            continue;
        }
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            // The first error says what went wrong; later ones only follow from it.
            GError* raw = nullptr;
            gst_message_parse_error(message.get(), &raw, nullptr);
            error->reset(raw);
            if (fromOutput)
                *fromOutput = fromAudioSink(message.get());
            return Wait::Error;
        }
        if (GST_MESSAGE_SRC(message.get()) == GST_OBJECT(pipeline_.get()))
            return Wait::Done;
    }
}

bool AudioPipeline::hasAudio() const
{
    // The audio sink has caps once a decoded audio stream reached it.
    auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(audioSink_.get(), "sink"));
    if (!pad)
        return false;
    GstCapsPtr caps(gst_pad_get_current_caps(pad.get()));
    return caps != nullptr;
}

qint64 AudioPipeline::queryDuration() const
{
    gint64 duration = 0;
    if (gst_element_query_duration(pipeline_.get(), GST_FORMAT_TIME, &duration) && duration > 0)
        return toMs(duration);
    return 0;
}

qint64 AudioPipeline::length()
{
    if (length_ == kUnknownLength) {
        length_ = queryDuration();
        if (length_ == 0)
            length_ = discoverLength();
    }
    return length_;
}

qint64 AudioPipeline::discoverLength()
{
    // An MP3 with no header that states its length: its parser estimates the
    // length only after playing a while. The discoverer finds it by decoding
    // ahead in a pipeline of its own, without sound. Asked for only when
    // needed, so that a file that is to play starts first.
    if (!discoverer_)
        discoverer_.reset(gst_discoverer_new(kDiscoverTimeout, nullptr));
    if (!discoverer_)
        return 0;
    GObjectPtr<GstDiscovererInfo> info(
        gst_discoverer_discover_uri(discoverer_.get(), uri_.constData(), nullptr));
    if (!info || gst_discoverer_info_get_result(info.get()) != GST_DISCOVERER_OK)
        return 0;
    const GstClockTime duration = gst_discoverer_info_get_duration(info.get());
    return GST_CLOCK_TIME_IS_VALID(duration) ? toMs(gint64(duration)) : 0;
}

qint64 AudioPipeline::position()
{
    if (!isOpen())
        return 0;
    if (atEnd_)
        return length();
    if (parked_)
        return parkedAt_;
    gint64 ns = 0;
    if (!gst_element_query_position(pipeline_.get(), GST_FORMAT_TIME, &ns) || ns < 0)
        return 0;
    const qint64 ms = toMs(ns);
    return length_ > 0 ? qMin(ms, length_) : ms;
}

void AudioPipeline::play()
{
    if (mode_ == Mode::Playing || !isOpen())
        return;
    errorReported_ = false;
    if (atEnd_) {
        restartFrom(0);
    } else if (parked_ && !(parkedAt_ == 0 && prerolled_.isValid()
                            && prerolled_.elapsed() < kFreshPrerollMs)) {
        restartFrom(parkedAt_);
    } else {
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
        parked_ = false;
        setMode(Mode::Playing);
    }
}

void AudioPipeline::restartFrom(qint64 ms)
{
    // Through READY, so that the new preroll goes straight on to PLAYING.
    gst_element_set_state(pipeline_.get(), GST_STATE_READY);
    atEnd_ = parked_ = false;
    prerolled_.invalidate();
    if (ms > 0) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        GErrorPtr error;
        bool fromOutput = false;
        const Wait wait = waitForPreroll(kPrerollTimeoutMs, &error, &fromOutput);
        if (wait == Wait::Done) {
            seekTo(pipeline_.get(), ms);
            waitForPreroll(kPrerollTimeoutMs, &error);
        }
        if (wait == Wait::Error) {
            parkedAt_ = ms;
            handlePlaybackError(std::move(error), fromOutput);
            return;
        }
    }
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    setMode(Mode::Playing);
}

void AudioPipeline::pause()
{
    if (mode_ == Mode::Playing) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        setMode(Mode::Paused);
    } else if (mode_ == Mode::Paused) {
        play();
    }
}

void AudioPipeline::stop()
{
    if (mode_ == Mode::Playing || mode_ == Mode::Paused) {
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        setMode(Mode::Stopped);
    }
}

void AudioPipeline::seek(qint64 ms)
{
    if (!isOpen())
        return;
    const qint64 end = length();
    ms = qMax<qint64>(0, end > 0 ? qMin(ms, end) : ms);
    atEnd_ = false;
    if (mode_ == Mode::Playing) {
        seekTo(pipeline_.get(), ms);
        return;
    }
    // Not playing: remember where to start; play() prerolls there.
    parked_ = true;
    parkedAt_ = ms;
    prerolled_.invalidate();
    setMode(Mode::Stopped);
}

void AudioPipeline::seekToEnd()
{
    if (!isOpen())
        return;
    gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
    atEnd_ = true;
    parked_ = false;
    setMode(Mode::Stopped);
}

void AudioPipeline::setMode(Mode mode)
{
    if (mode_ == mode)
        return;
    mode_ = mode;
    emit modeChanged(mode);
}

void AudioPipeline::handlePlaybackError(GErrorPtr error, bool fromOutput)
{
    // Free the sound device; play() will start again from where it was.
    gst_element_set_state(pipeline_.get(), GST_STATE_READY);
    atEnd_ = false;
    parked_ = true;
    prerolled_.invalidate();
    setMode(Mode::Stopped);
    if (errorReported_)
        return;
    errorReported_ = true;
    emit playbackFailed(MediaErrors::playbackFailed(path_, error.get(), fromOutput));
}

gboolean AudioPipeline::onBusMessage(GstBus*, GstMessage* message, gpointer self)
{
    static_cast<AudioPipeline*>(self)->onBusMessage(message);
    return G_SOURCE_CONTINUE;
}

void AudioPipeline::onBusMessage(GstMessage* message)
{
    if (!isOpen())
        return;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        if (mode_ == Mode::Playing) {
            gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
            atEnd_ = true;
            setMode(Mode::Stopped);
        }
        break;
    case GST_MESSAGE_ERROR: {
        if (mode_ != Mode::Playing && mode_ != Mode::Paused)
            break;
        const qint64 at = position();
        GError* raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        parkedAt_ = at;
        handlePlaybackError(GErrorPtr(raw), fromAudioSink(message));
        break;
    }
    default:
        break;
    }
}
