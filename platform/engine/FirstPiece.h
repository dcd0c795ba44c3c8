#pragma once

// A filter ahead of the ring sink that hands the first sound of a file, and
// of every jump, over as one piece of at least ring::kFirstPieceUs. A sink
// prerolls on one buffer; were it a decoder's first short packet, Play would
// have to wait for the decoder before the window could start the stream.
// Everything after that piece passes as it comes, and nothing is cut: what
// is gathered goes on at any event that follows it (the end of the file
// among them).

#include <gst/gst.h>

namespace FirstPiece {

// A new filter (floating).
GstElement* make();

} // namespace FirstPiece
