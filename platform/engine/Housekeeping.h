#pragma once

// Gives memory the engine no longer needs back to the system, when nothing
// waits for it: the warm-up's spare MIDI synthesizer once the first file has
// opened, and what a file left with the allocator once it has closed.
//
// Threading: the engine's main thread; the timers run on the default main
// context.

#include "GstHandle.h"

class Housekeeping {
public:
    // Before any thread is made: see the allocator set-up in the source.
    Housekeeping();
    ~Housekeeping();
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // A file went through the pipeline, whether or not it opened.
    void fileTried();
    // A file was let go, or none was open.
    void fileClosed();

private:
    AttachedSource spareSynthDrop_;
    bool spareSynthDropped_ = false;
    AttachedSource trim_;
};
