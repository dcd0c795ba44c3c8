// How much sooner the first sound comes when the sound server's playback
// stream already exists at the moment of "play": a measuring fixture, not
// product code. One round in one process:
//
//   held-stream fresh|held|held-rate SINK
//
// fresh: at "play" the stream is made (corked, as GStreamer's PulseAudio sink
// makes it), then a quarter second of a loud tone is written and the stream
// uncorked. held: the same stream is made 1.5 s before "play" and left
// corked; at "play" only the write and the uncork remain. held-rate: held,
// made at 48 kHz with a variable rate and moved to the tone's 44.1 kHz at
// "play", as a stream held for any file would be. The same process
// records SINK's monitor and stamps the first loud sample. Prints
//   mode=held made_ms=0.0 heard_ms=8.4 play_epoch=1797460249.495093
// made_ms: "play" to the stream ready; heard_ms: "play" to the first loud
// sample read from the monitor (the monitor's own latency included, the same
// in both modes); play_epoch: "play" on the wall clock, for a recorder
// outside the process to measure from. Buffer attributes as the engine's
// sink asks: one second queued, a quarter second per request, no
// prebuffering.
#include <pulse/pulseaudio.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kRate = 44100, kChannels = 2, kLoud = 3000 };

static pa_threaded_mainloop* loop;
static pa_context* context;
static double heardAt;

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double epochNow(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void wake(void) { pa_threaded_mainloop_signal(loop, 0); }
static void onContextState(pa_context* c, void* u) { (void)c, (void)u, wake(); }
static void onStreamState(pa_stream* s, void* u) { (void)s, (void)u, wake(); }

static void onRecorded(pa_stream* s, size_t n, void* u)
{
    (void)n, (void)u;
    const void* data;
    size_t length;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &length) == 0 && length > 0) {
        if (data && heardAt == 0) {
            const short* samples = data;
            for (size_t i = 0; i < length / sizeof *samples; ++i)
                if (abs(samples[i]) > kLoud) {
                    heardAt = nowMs();
                    wake();
                    break;
                }
        }
        pa_stream_drop(s);
    }
}

static void waitReady(pa_stream* s)
{
    while (pa_stream_get_state(s) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
            fprintf(stderr, "held-stream: %s\n", pa_strerror(pa_context_errno(context)));
            exit(1);
        }
        pa_threaded_mainloop_wait(loop);
    }
}

static pa_stream* makePlayback(const char* sink, int anyRate)
{
    const pa_sample_spec format = {PA_SAMPLE_S16LE, anyRate ? 48000 : kRate, kChannels};
    pa_stream* s = pa_stream_new(context, "held-stream", &format, NULL);
    pa_stream_set_state_callback(s, onStreamState, NULL);
    const pa_buffer_attr attr = {(uint32_t)-1, (uint32_t)pa_usec_to_bytes(1000000, &format), 0,
                                 (uint32_t)pa_usec_to_bytes(250000, &format), (uint32_t)-1};
    pa_stream_connect_playback(s, sink, &attr,
                               PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE
                                   | PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED
                                   | (anyRate ? PA_STREAM_VARIABLE_RATE : 0),
                               NULL, NULL);
    waitReady(s);
    return s;
}

static void recordMonitor(const char* sink)
{
    const pa_sample_spec format = {PA_SAMPLE_S16LE, kRate, kChannels};
    pa_stream* s = pa_stream_new(context, "held-stream monitor", &format, NULL);
    pa_stream_set_state_callback(s, onStreamState, NULL);
    pa_stream_set_read_callback(s, onRecorded, NULL);
    const pa_buffer_attr attr = {(uint32_t)-1, 0, 0, 0, (uint32_t)pa_usec_to_bytes(5000, &format)};
    char monitor[256];
    snprintf(monitor, sizeof monitor, "%s.monitor", sink);
    pa_stream_connect_record(s, monitor, &attr, PA_STREAM_ADJUST_LATENCY);
    waitReady(s);
}

static void play(pa_stream* s)
{
    const size_t frames = kRate / 4;
    short* tone = malloc(frames * kChannels * sizeof *tone);
    for (size_t i = 0; i < frames; ++i)
        tone[2 * i] = tone[2 * i + 1] = (short)(16000 * sin(2 * M_PI * 440 * (double)i / kRate));
    pa_stream_write(s, tone, frames * kChannels * sizeof *tone, free, 0, PA_SEEK_RELATIVE);
    pa_operation_unref(pa_stream_cork(s, 0, NULL, NULL));
}

int main(int argc, char** argv)
{
    const char* mode = argc == 3 ? argv[1] : "";
    const int held = strcmp(mode, "held") == 0, anyRate = strcmp(mode, "held-rate") == 0;
    if (!held && !anyRate && strcmp(mode, "fresh") != 0) {
        fprintf(stderr, "usage: held-stream fresh|held|held-rate SINK\n");
        return 2;
    }
    const char* sink = argv[2];
    loop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "held-stream");
    pa_context_set_state_callback(context, onContextState, NULL);
    pa_context_connect(context, NULL, PA_CONTEXT_NOFLAGS, NULL);
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            fprintf(stderr, "held-stream: no sound server\n");
            return 1;
        }
        pa_threaded_mainloop_wait(loop);
    }
    recordMonitor(sink);
    pa_stream* stream = held || anyRate ? makePlayback(sink, anyRate) : NULL;
    // The person looking for the file.
    pa_threaded_mainloop_unlock(loop);
    usleep(1500000);
    pa_threaded_mainloop_lock(loop);

    const double playAt = nowMs(), playEpoch = epochNow();
    if (!stream)
        stream = makePlayback(sink, 0);
    else if (anyRate)
        pa_operation_unref(pa_stream_update_sample_rate(stream, kRate, NULL, NULL));
    const double madeAt = nowMs();
    play(stream);
    while (heardAt == 0 && nowMs() - playAt < 2000)
        pa_threaded_mainloop_wait(loop);
    printf("mode=%s made_ms=%.1f heard_ms=%.1f play_epoch=%.6f\n", mode, madeAt - playAt,
           heardAt ? heardAt - playAt : -1.0, playEpoch);
    pa_threaded_mainloop_unlock(loop);
    return heardAt ? 0 : 1;
}
