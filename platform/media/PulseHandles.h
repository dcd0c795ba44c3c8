#pragma once

// Owning handles for libpulse, for the sound output's units.

#include <pulse/pulseaudio.h>

#include <memory>

// A stream or the context goes with the loop's
// lock held (its thread may be running); the loop itself goes unlocked.
struct LoopFree {
    void operator()(pa_threaded_mainloop* loop) const
    {
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};
struct ContextClose {
    void operator()(pa_context* context) const
    {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamClose {
    void operator()(pa_stream* stream) const
    {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        pa_stream_set_event_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
template <auto release>
struct ReleaseWith {
    template <class T>
    void operator()(T* object) const { release(object); }
};
using LoopPtr = std::unique_ptr<pa_threaded_mainloop, LoopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextClose>;
using StreamPtr = std::unique_ptr<pa_stream, StreamClose>;
using OperationPtr = std::unique_ptr<pa_operation, ReleaseWith<pa_operation_unref>>;
using ProplistPtr = std::unique_ptr<pa_proplist, ReleaseWith<pa_proplist_free>>;

// Asks the server and does not wait for the answer.
inline void forget(pa_operation* operation) { const OperationPtr owned(operation); }

// Holds the loop's lock for as long as this lives (the UI thread's calls).
class Locked {
public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pa_threaded_mainloop* loop_;
};
