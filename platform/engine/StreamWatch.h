#pragma once

// What a pipeline's own threads do while it prerolls, seen through the media
// system's tracing hooks rather than its bus:
// - every error an element inside it posts, also one a bin keeps to itself.
//   decodebin drops the errors of an element it is still trying out, and a
//   demuxer's thread, started by that trial, may fail on a damaged file
//   before the trial ends: the pipeline would then never hear of it;
// - a streaming thread that burns CPU and gets nowhere: no byte read, no new
//   format, no buffer into a sink.

#include "GstHandle.h"

#include <optional>
#include <string>

class StreamWatch {
public:
    // Once, after the media system started and before any pipeline runs:
    // hooks cannot be taken back; they do next to nothing while no pipeline
    // is watched.
    static void install();

    // Watches `pipeline` until this goes; one at a time. Made before the
    // pipeline leaves NULL, so that it sees its threads start.
    StreamWatch(GstElement* pipeline, GstElement* sink);
    ~StreamWatch();
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // Posted on the pipeline's bus once an error was seen, which may never
    // reach the bus itself.
    static bool isNotice(GstMessage* message);

    struct Error {
        GErrorPtr error;
        // Posted by the sink or an element inside it.
        bool fromOutput = false;
    };
    // The first error an element of the pipeline posted, if any.
    std::optional<Error> takeError();

    // Whether a thread of the pipeline has burnt CPU for about a second
    // without anything getting further; asked for every so often.
    bool spinning();

private:
    unsigned long progressSeen_ = 0;
};
