/*
 * Loads the real sound output from a separate module with dlopen and forwards the public calls to
 * the backend made there. The module is looked up when the first SoundOutput is constructed.
 * Without a backend the object can still be used: commands do nothing and queries return default
 * values.
 */
#include "SoundOutput.h"

#include "OutputBackend.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <dlfcn.h>

namespace {

// Loaded once and kept: outputs come and go with engines, the module stays.
MakeOutput loadModule()
{
    // The result is kept even when it is null, so a failed load is reported once and not tried
    // again in this process.
    static const MakeOutput make = [] () -> MakeOutput {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        const std::filesystem::path module = self.parent_path() / MELODIN_ENGINE_RELATIVE_DIR / kOutputModule;
        void* handle = error ? nullptr : dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* symbol = handle ? dlsym(handle, kMakeOutput) : nullptr;
        if (!symbol) {
            // When the executable's path could not be read, dlopen is skipped and dlerror() may
            // have no text; the reason then comes from `error`.
            const char* why = dlerror();
            std::fprintf(stderr, "melodin: no sound output (%s): %s\n", module.c_str(),
                         why ? why : error.message().c_str());
            return nullptr;
        }
        return reinterpret_cast<MakeOutput>(symbol);
    }();
    return make;
}

} // namespace

SoundOutput::SoundOutput(Events events)
{
    if (const MakeOutput make = loadModule())
        backend_.reset(make(std::move(events)));
}

// Defined here because unique_ptr needs the complete OutputBackend to delete it.
SoundOutput::~SoundOutput() = default;

void SoundOutput::prepare()
{
    if (backend_)
        backend_->prepare();
}

void SoundOutput::attach(ring::Consumer ring, int tag)
{
    if (backend_)
        backend_->attach(std::move(ring), tag);
}

void SoundOutput::detach()
{
    if (backend_)
        backend_->detach();
}

void SoundOutput::setVolume(double volume)
{
    if (backend_)
        backend_->setVolume(volume);
}

void SoundOutput::setNames(const std::string& title, const std::string& artist)
{
    if (backend_)
        backend_->setNames(title, artist);
}

SoundOutput::Hold SoundOutput::heldByServer() const { return backend_ ? backend_->heldByServer() : Hold{}; }

SoundOutput::Shape SoundOutput::shape() const { return backend_ ? backend_->shape() : Shape{}; }
