#include "MediaSystem.h"

#include "FdSource.h"
#include "FirstPiece.h"
#include "RingSink.h"
#include "WarmUpMedia.h"

#include <gst/pbutils/pbutils.h>

#include <glib/gstdio.h>

#include <cstring>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr guint kPlayFlagAudio = 1u << 1;
// The MIDI synthesizer loads the first sound font it finds, which may be a
// large one that takes a second to load; the small General MIDI font, when
// installed, sounds right and loads in a twentieth of that.
constexpr const char* kSmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* kSynthFactory = "fluiddec";
MediaSystemOptions options;

GstElement* makeElement(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// mpg123 decodes MP3 with less CPU than libav's decoder, which wins the tie
// between the two by default.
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
// of this process's registry before any pipeline is made. The sandbox forbids
// the network as well; this keeps such files failing with a clear message.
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

void hide(GstRegistry* registry, const std::string& name)
{
    if (auto feature = GstRef<GstPluginFeature>::adopt(gst_registry_lookup_feature(registry, name.c_str())))
        gst_plugin_feature_set_rank(feature.get(), GST_RANK_NONE);
}

// Points a MIDI synthesizer at the small sound font, when it is installed.
bool useSmallSoundFont(GstElement* synth)
{
    if (!g_file_test(kSmallSoundFont, G_FILE_TEST_IS_REGULAR))
        return false;
    g_object_set(synth, "soundfont", kSmallSoundFont, nullptr);
    return true;
}

void onElementSetup(GstElement*, GstElement* element, gpointer)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "fluiddec") == 0)
        useSmallSoundFont(element);
}

// fluidsynth sets libinstpatch up with every synthesizer it makes and takes
// it down with the last one it deletes: one MIDI file after another, it is
// set up anew for each, and each set-up leaves some kilobytes behind for
// good. A set-up of our own keeps it standing. Call once a synthesizer has
// been made, which loads the library.
void keepInstrumentLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen("libinstpatch-1.0.so.2", RTLD_NOLOAD | RTLD_LAZY);
        if (!library)
            return; // a synthesizer built without it
        if (auto setUp = reinterpret_cast<void (*)()>(dlsym(library, "ipatch_init")))
            setUp();
    });
}

// A MIDI synthesizer started ahead, its sound font loaded, for the next MIDI
// file's pipeline to take: starting one is slow, its sound font loaded anew,
// even while another holds the same font.
struct SpareSynth {
    std::mutex lock;
    ReadyElement synth;
};
SpareSynth spare;

GstRef<GstElement> takeSpareSynth()
{
    const std::lock_guard hold(spare.lock);
    return spare.synth.release();
}

} // namespace

// The synthesizer as decoders see it: a bin around the spare, or around a new
// one when there is none. Ranked just above the synthesizer it wraps.
struct MelodinSynth {
    GstBin parent;
};
struct MelodinSynthClass {
    GstBinClass parent;
};
G_DEFINE_TYPE(MelodinSynth, melodin_synth, GST_TYPE_BIN)

static void melodin_synth_class_init(MelodinSynthClass* klass)
{
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "MIDI synthesizer, started ahead", "Codec/Decoder/Audio",
                                          "Plays MIDI events with a synthesizer whose sound font is loaded",
                                          "Melodin");
    const auto factory = GstRef<GstElementFactory>::adopt(gst_element_factory_find(kSynthFactory));
    if (!factory)
        return;
    for (const GList* item = gst_element_factory_get_static_pad_templates(factory.get()); item; item = item->next)
        gst_element_class_add_pad_template(element,
                                           gst_static_pad_template_get(static_cast<GstStaticPadTemplate*>(item->data)));
}

static void melodin_synth_init(MelodinSynth* self)
{
    GstRef<GstElement> synth = takeSpareSynth();
    if (!synth) {
        synth = GstRef<GstElement>::refSink(makeElement(kSynthFactory));
        if (!synth || !useSmallSoundFont(synth.get()))
            return; // no pads: the decoder list moves on to the synthesizer itself
    }
    gst_bin_add(GST_BIN(self), synth.get());
    for (const char* name : {"sink", "src"}) {
        auto target = GstRef<GstPad>::adopt(gst_element_get_static_pad(synth.get(), name));
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), name);
        if (target && templ)
            gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(name, target.get(), templ));
    }
}

namespace {

// Ranks the wrapper just above the synthesizer, unless that is out of use.
void registerSynth(GstRegistry* registry)
{
    auto synth = GstRef<GstPluginFeature>::adopt(gst_registry_lookup_feature(registry, kSynthFactory));
    if (!synth || !g_file_test(kSmallSoundFont, G_FILE_TEST_IS_REGULAR))
        return;
    const guint rank = gst_plugin_feature_get_rank(synth.get());
    if (rank != GST_RANK_NONE)
        gst_element_register(nullptr, "melodinsynth", rank + 1, melodin_synth_get_type());
}

// A fake sink that takes what the sound output takes, so that the warm-up
// negotiates as a file's sound will.
GstRef<GstElement> makeStandInSink()
{
    auto filter = GstRef<GstElement>::refSink(makeElement("capsfilter"));
    auto sink = GstRef<GstElement>::refSink(makeElement("fakesink"));
    if (!filter || !sink)
        return sink;
    const GstCapsPtr caps(RingSink::caps());
    g_object_set(filter.get(), "caps", caps.get(), nullptr);
    auto bin = GstRef<GstElement>::refSink(gst_bin_new(nullptr));
    gst_bin_add_many(GST_BIN(bin.get()), filter.get(), sink.get(), nullptr);
    gst_element_link(filter.get(), sink.get());
    auto input = GstRef<GstPad>::adopt(gst_element_get_static_pad(filter.get(), "sink"));
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", input.get()));
    return bin;
}

} // namespace

namespace MediaSystem {

bool start(const MediaSystemOptions& given, std::string* error)
{
    options = given;
    GError* raw = nullptr;
    // No arguments: the media system reads no command line of ours.
    if (!gst_init_check(nullptr, nullptr, &raw)) {
        GErrorPtr failure(raw);
        *error = failure && failure->message ? failure->message : "";
        return false;
    }
    gst_pb_utils_init();
    GstRegistry* registry = gst_registry_get();
    preferCheaperDecoders(registry);
    if (options.confineRegistry)
        confineToLocalFiles(registry);
    for (const std::string& name : options.hiddenFeatures)
        hide(registry, name);
    registerSynth(registry);
    FdSource::registerElement();
    return true;
}

// playbin rather than playbin3: on GStreamer 1.22 playbin3 now and then
// never finishes prerolling a plain WAV file when the machine is busy.
GstRef<GstElement> makePlaybin()
{
    auto playbin = GstRef<GstElement>::refSink(makeElement("playbin"));
    if (playbin) {
        g_object_set(playbin.get(), "flags", kPlayFlagAudio, "video-sink", makeElement("fakesink"),
                     "text-sink", makeElement("fakesink"), nullptr);
        g_signal_connect(playbin.get(), "element-setup", G_CALLBACK(onElementSetup), nullptr);
        if (options.ring)
            g_object_set(playbin.get(), "audio-filter", FirstPiece::make(), nullptr);
    }
    return playbin;
}

GstRef<GstElement> makeAudioSink()
{
    if (options.fakeSink) {
        auto sink = GstRef<GstElement>::refSink(makeElement("fakesink"));
        if (sink)
            g_object_set(sink.get(), "sync", TRUE, nullptr);
        return sink;
    }
    if (options.ring)
        return GstRef<GstElement>::refSink(RingSink::make(options.ring));
    return GstRef<GstElement>::refSink(makeElement("autoaudiosink"));
}

HiddenFile::HiddenFile(const char* suffix, std::string_view bytes)
{
    gchar* rawPath = nullptr;
    fd_ = g_file_open_tmp((std::string("melodin-XXXXXX") + suffix).c_str(), &rawPath, nullptr);
    if (fd_ < 0)
        return;
    // Gone from the file system at once; read through the descriptor.
    const GCharPtr path(rawPath);
    g_unlink(path.get());
    if (::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()))
        uri_.reset(g_strdup(FdSource::uri(fd_).c_str()));
}

HiddenFile::~HiddenFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

std::string floatSilence()
{
    // In floating point, as Vorbis, Opus and MIDI decode.
    constexpr guint32 kRate = 44100, kChannels = 2, kBytesPerFrame = 4 * kChannels;
    constexpr guint32 kDataBytes = kRate / 20 * kBytesPerFrame;
    struct [[gnu::packed]] WavHeader {
        char riff[4] = {'R', 'I', 'F', 'F'};
        guint32 riffSize = 36 + kDataBytes;
        char wave[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        guint32 fmtSize = 16;
        guint16 format = 3, channels = kChannels; // IEEE float
        guint32 rate = kRate, byteRate = kRate * kBytesPerFrame;
        guint16 blockAlign = kBytesPerFrame, bits = 32;
        char data[4] = {'d', 'a', 't', 'a'};
        guint32 dataSize = kDataBytes;
    };
    static_assert(sizeof(WavHeader) == 44);
    static_assert(G_BYTE_ORDER == G_LITTLE_ENDIAN);
    std::string bytes(sizeof(WavHeader) + kDataBytes, '\0');
    const WavHeader header;
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

} // namespace

// The first Ogg Vorbis or FLAC file in a process also pays for its demuxer's
// and decoder's first use (their code paged in, Vorbis' tables built): the
// warm-up pays it instead, before any file is chosen.
WarmUpFiles::WarmUpFiles()
    : files_{HiddenFile(".wav", floatSilence()), HiddenFile(".ogg", WarmUpMedia::kVorbis),
             HiddenFile(".flac", WarmUpMedia::kFlac)}
{
}

void dropSpareSynth()
{
    // Set to NULL once the lock is let go: a pipeline taking the spare in the
    // meantime need not wait for it.
    ReadyElement unused;
    {
        const std::lock_guard hold(spare.lock);
        unused = std::move(spare.synth);
    }
}

bool warmUp(GstElement* playbin, const WarmUpFiles& files)
{
    // Making an element loads its plug-in; the elements themselves go at once.
    // Ogg Vorbis and FLAC are loaded below, by playing them.
    for (const char* factory : {"mpegaudioparse", "mpg123audiodec", "opusdec", "midiparse"})
        GstRef<GstElement>::refSink(makeElement(factory));
    // The MIDI synthesizer's first start in a process loads its libraries and
    // builds its tables, and every start loads the sound font: paid now, with
    // the small font (a large one would take far longer, and is left for a
    // MIDI file to load). It is kept for the first MIDI file to take.
    auto synth = GstRef<GstElement>::refSink(makeElement(kSynthFactory));
    if (synth)
        keepInstrumentLibrary();
    if (synth && useSmallSoundFont(synth.get())) {
        ReadyElement started = ReadyElement::start(std::move(synth));
        const std::lock_guard hold(spare.lock);
        spare.synth = std::move(started);
    }
    auto bus = GstRef<GstBus>::adopt(gst_element_get_bus(playbin));
    bool allPlayed = true;
    for (const HiddenFile& file : files) {
        if (!file.uri()) {
            allPlayed = false;
            continue;
        }
        g_object_set(playbin, "uri", file.uri(), "audio-sink", makeStandInSink().get(), nullptr);
        gst_element_set_state(playbin, GST_STATE_PLAYING);
        const GstMessagePtr end(gst_bus_timed_pop_filtered(bus.get(), 2 * GST_SECOND,
                                                           GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        gst_element_set_state(playbin, GST_STATE_NULL);
        gst_bus_set_flushing(bus.get(), TRUE);
        gst_bus_set_flushing(bus.get(), FALSE);
        allPlayed = allPlayed && end && GST_MESSAGE_TYPE(end.get()) == GST_MESSAGE_EOS;
    }
    return allPlayed;
}

} // namespace MediaSystem
