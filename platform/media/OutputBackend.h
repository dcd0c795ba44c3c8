#pragma once

// The sound output's implementation lives in a module of its own, loaded when
// the output is first made (as the Open dialog first shows): libpulse and the
// libraries it brings are not loaded, nor their memory kept, until a person
// goes to play something.

#include "SoundOutput.h"

class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    virtual void prepare() = 0;
    virtual void attach(ring::Consumer ring, int tag) = 0;
    virtual void detach() = 0;
    virtual void setVolume(double volume) = 0;
    virtual void setNames(const std::string& title, const std::string& artist) = 0;
    virtual SoundOutput::Hold heldByServer() const = 0;
    virtual SoundOutput::Shape shape() const = 0;
};

// The module, beside the engine, and the one function it exports: makes an
// output the caller owns.
constexpr const char* kOutputModule = "libmelodin-output.so";
constexpr const char* kMakeOutput = "melodin_make_output";
using MakeOutput = OutputBackend* (*)(SoundOutput::Events events);
