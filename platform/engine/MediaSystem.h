#pragma once

// The engine's media system: GStreamer started once with the registry this
// program allows, and the elements every pipeline is made of.

#include "AudioRing.h"
#include "GstHandle.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

struct MediaSystemOptions {
    // Play into a fake sink that runs in real time, not the sound server.
    bool fakeSink = false;
    // Take network sources and playlist demuxers out of the registry.
    bool confineRegistry = true;
    // Element factories to rank out of use (for tests of missing decoders).
    std::vector<std::string> hiddenFeatures;
    // Where the sound goes when it is not the fake sink: the window's ring.
    ring::Producer* ring = nullptr;
};

namespace MediaSystem {

// Starts GStreamer and applies the registry policy. Returns false, with
// `error` set, when it cannot start. Call once, before anything else.
bool start(const MediaSystemOptions& options, std::string* error);

// An audio-only playbin: no video or subtitle sink is ever made.
GstRef<GstElement> makePlaybin();
// The sound output (the window's ring), or the fake sink.
GstRef<GstElement> makeAudioSink();

// A file written before the engine may write no more: already gone from the
// file system, read through its descriptor for as long as this lives.
class HiddenFile {
public:
    HiddenFile(const char* suffix, std::string_view bytes);
    ~HiddenFile();
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    // Null when it could not be written.
    const gchar* uri() const { return uri_.get(); }

private:
    int fd_ = -1;
    GCharPtr uri_;
};

// What the warm-up plays: a twentieth of a second of silence in a WAV file
// in floating point, then a tenth of a second of a quiet tone in Ogg Vorbis
// and in FLAC.
class WarmUpFiles {
public:
    WarmUpFiles();
    const HiddenFile* begin() const { return files_.data(); }
    const HiddenFile* end() const { return files_.data() + files_.size(); }

private:
    std::array<HiddenFile, 3> files_;
};

// Loads the plug-ins a first file most likely needs and plays `files`
// through `playbin` into a fake sink that takes what the sound output takes,
// so that the first open does not pay for typefinding, the decoder list and
// the first use of a demuxer and decoder.
// Starts a MIDI synthesizer with its sound font for the first MIDI file to
// take. True when every file played to its end.
bool warmUp(GstElement* playbin, const WarmUpFiles& files);
// Lets the synthesizer the warm-up started go, if no file took it.
void dropSpareSynth();

} // namespace MediaSystem
