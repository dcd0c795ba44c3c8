#pragma once

// The sound output: an audio sink that plays through the sound server
// (PulseAudio, or PipeWire's PulseAudio service) over libpulse.
//
// It can make its playback stream before any file's format is known, corked,
// and the first file that opens takes that stream over. Making a stream is a
// round trip on PulseAudio but 15-40 ms on PipeWire, where the server makes
// and links a node for it: paid while the Open dialog is up, not between the
// Return and the first sound.
//
// The server's queue is the sink's only one: the pipeline's thread writes
// each piece into the stream where the clock says it plays, and the clock is
// the position the server reports. A stream that starts empty plays once a
// few tens of milliseconds are queued.
//
// Properties, besides the audio sink's own: "volume" (linear, 0 to 10) and
// "mute", as the sound mixer shows them for the stream, both ways; and
// "stream-properties", the mixer's names for the stream (a GstStructure of
// strings), taken by the next stream or the held one. A title tag in the
// stream names it too.
//
// It takes 16-bit samples at any rate: stereo, which the held stream plays,
// or three channels and more in a stream of their own. The playbin's
// converters turn everything else into that.

#include <gst/gst.h>

namespace ServerSink {

// A new sink (floating), or null when the type cannot be made.
GstElement* make();

// The formats the sink takes (a new reference).
GstCaps* caps();

// Makes the stream the next format takes over. The sink must be READY or
// beyond (connected). False when the server does not make it; the first open
// then makes its own.
bool holdStream(GstElement* sink);

} // namespace ServerSink
