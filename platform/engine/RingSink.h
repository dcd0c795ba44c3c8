#pragma once

// The engine's sound output: a sink that writes decoded frames into the
// audio ring, in the format they decode to, for the window to play. The
// engine holds no connection to the sound server.
//
// It writes as fast as the pipeline decodes, up to a second ahead of what
// the window has taken, and then waits; the first buffer of a file goes into
// the ring while it prerolls, so that Play only has to start the stream.
// Positions come from what the window says it heard; the end of a stream is
// told once the window has played it out.

#include "AudioRing.h"

#include <gst/gst.h>

namespace RingSink {

// A new sink (floating) writing into `producer`, which outlives it.
GstElement* make(ring::Producer* producer);

// The formats the sink takes (a new reference).
GstCaps* caps();

} // namespace RingSink
