#include "Housekeeping.h"

#include "MediaSystem.h"

#include <utility>

#include <malloc.h>

Housekeeping::Housekeeping()
{
    // What the engine frees goes back to the system a second after a close
    // (fileClosed), but malloc_trim leaves what lies free at the top of a
    // thread's own arena, and the C library lets that grow to twice the
    // largest block freed: a MIDI file's sound font, 11 MB, in the arena of
    // each thread that ever loaded one. One arena for all threads, whose top
    // the trim does give back; the engine's few threads seldom allocate at
    // the same time. Before any thread is made, or it would keep its own.
    mallopt(M_ARENA_MAX, 1);
}

Housekeeping::~Housekeeping()
{
    spareSynthDrop_.reset();
    MediaSystem::dropSpareSynth();
}

void Housekeeping::fileTried()
{
    // The warm-up's MIDI synthesizer waits for the first file only: memory
    // while the Open dialog first shows, not while anything plays. Freeing
    // it takes milliseconds, so not between the open and the sound.
    if (std::exchange(spareSynthDropped_, true))
        return;
    spareSynthDrop_ = AttachedSource::runOnceAfter(1, [] {
        MediaSystem::dropSpareSynth();
        malloc_trim(0);
    });
}

void Housekeeping::fileClosed()
{
    // The MIDI synthesizer's large buffers, once freed, stay with the C
    // library's allocator (about 16 MB for every MIDI file played): give
    // them back to the system. A second after the last close, so that a
    // close followed at once by an open does not give back memory the open
    // is about to take again.
    trim_ = AttachedSource::runOnceAfter(1, [] { malloc_trim(0); });
}
