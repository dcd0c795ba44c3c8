#pragma once

// The bounded wait for a pipeline to become ready to play, and what its
// outcome means for the person who asked to open a file.

#include "GstHandle.h"
#include "Protocol.h"

class StreamWatch;

#include <string>

struct PrerollResult {
    enum class Outcome { Ready, Error, TimedOut };
    Outcome outcome = Outcome::TimedOut;
    // The first error: later ones only follow from it.
    GErrorPtr error;
    // The error came from the sound output.
    bool fromOutput = false;
    // What the pipeline said it lacks, for a person ("Vorbis decoder").
    std::string missingPlugins;
    // Timed out early: a thread of the pipeline went round in circles. It
    // still does, and the pipeline cannot be stopped.
    bool spun = false;
};

// Waits on `pipeline`'s bus until it has prerolled, failed, or `deadlineUs`
// (monotonic, microseconds) has passed. `sink` tells output errors apart.
// With `watch`, also until an element posted an error the bus never heard
// of, or a thread of the pipeline spins.
PrerollResult waitForPreroll(GstElement* pipeline, GstElement* sink, gint64 deadlineUs,
                             StreamWatch* watch = nullptr);


struct OpenFailure {
    protocol::Failure failure = protocol::Failure::None;
    std::string detail;
};

// What a failed preroll tells the person.
OpenFailure classify(const PrerollResult& result);

// The media system's text of `error`, or empty.
std::string messageOf(const GError* error);
