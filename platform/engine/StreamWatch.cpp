#include "StreamWatch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// The hooks run on whichever thread the media system runs them: streaming
// threads, the sound server's, the engine's own. What they share is below,
// behind one lock, or atomic; what is a thread's own is thread_local.

namespace {

constexpr const char* kNoticeName = "melodin-stream-fault";
// A thread spins when, for this long, nothing got further while it wanted
// the CPU all the time, and still does: it ran, or waited to run. Counting
// the wait tells a spinning thread on a busy machine, which gets a fraction
// of a core, from one that waits for data. It must also have had some of
// the CPU: on a machine loaded far beyond its cores a short piece of work
// waits to run for as long.
constexpr gint64 kSpinWallUs = 1'000'000;
constexpr gint64 kSpinRunNs = 200'000'000;
constexpr int kSpinRunnablePercent = 80;

// Nanoseconds a thread has run and waited to run, as the scheduler counts.
struct Runnable {
    gint64 runNs = -1;
    gint64 waitNs = 0;
};

Runnable runnableOf(pid_t tid)
{
    Runnable r;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return r; // the thread is gone
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return r;
    text[n] = '\0';
    long long run = 0, wait = 0;
    if (std::sscanf(text, "%lld %lld", &run, &wait) == 2) {
        r.runNs = run;
        r.waitNs = wait;
    }
    return r;
}

gint64 runnableNs(const Runnable& r) { return r.runNs + r.waitNs; }

struct Thread {
    pid_t tid = 0;
    // What the thread had run and waited, and when, as its progress was
    // last counted, and at the last look; the waiting thread's alone once
    // the thread is listed.
    Runnable base;
    gint64 sinceUs = 0;
    Runnable last;
    gint64 lastUs = 0;
    // Changing an element's state: loading a large sound font takes a
    // second of CPU, and is no spin.
    std::atomic<int> changingState{0};
};

struct Watched {
    GstRef<GstBus> bus;
    std::vector<std::shared_ptr<Thread>> threads;
    GErrorPtr error;
    bool fromOutput = false;
};

// Read without the lock, on every buffer; only to compare with, and to look
// for among an element's ancestors.
std::atomic<GstElement*> watchedPipeline{nullptr};
std::atomic<GstElement*> watchedSink{nullptr};
std::atomic<unsigned long> progress{0};
std::mutex lock;
Watched* watched = nullptr;

// The elements this thread is changing the state of, outermost first.
thread_local std::vector<GstElement*> changing;
// Errors posted during one of those state changes, held until it ends.
struct Deferred {
    GstElement* until;
    GstMessagePtr message;
};
thread_local std::vector<Deferred> deferred;
// This thread, while it runs a task of the watched pipeline.
thread_local std::shared_ptr<Thread> self;

bool within(GstObject* object, GstElement* element)
{
    return element && (object == GST_OBJECT(element) || gst_object_has_as_ancestor(object, GST_OBJECT(element)));
}

void moved() { progress.fetch_add(1, std::memory_order_relaxed); }

bool isElementWith(GstObject* object, GstElementFlags flag)
{
    return object && GST_IS_ELEMENT(object) && GST_OBJECT_FLAG_IS_SET(object, flag);
}

// Keeps the first error and tells the waiting thread.
void tell(GstMessage* message)
{
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    GErrorPtr error(raw);
    // Before the lock: the ancestors' own locks are taken on the way up.
    const bool fromOutput = within(GST_MESSAGE_SRC(message), watchedSink.load());
    GstRef<GstBus> bus;
    {
        const std::lock_guard hold(lock);
        if (!watched || watched->error)
            return;
        watched->fromOutput = fromOutput;
        watched->error = std::move(error);
        bus = GstRef<GstBus>::adopt(GST_BUS(gst_object_ref(watched->bus.get())));
    }
    gst_bus_post(bus.get(), gst_message_new_application(nullptr, gst_structure_new_empty(kNoticeName)));
}

void onError(GstElement* element, GstMessage* message)
{
    if (GST_MESSAGE_SRC(message) != GST_OBJECT(element))
        return; // a bin passing it on
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    const GErrorPtr error(raw);
    // uridecodebin holds these back, and says so itself once no stream at
    // all could be decoded.
    if (g_error_matches(error.get(), GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)
        || g_error_matches(error.get(), GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))
        return;
    if (!within(GST_OBJECT(element), watchedPipeline.load()))
        return;
    // An error of an element this thread is changing the state of belongs
    // to that change: decodebin drops an element it tries that fails, and
    // tries the next. Only a change that did not fail lets it stand.
    for (GstElement* changed : changing) {
        if (within(GST_OBJECT(element), changed)) {
            deferred.push_back({changed, GstMessagePtr(gst_message_ref(message))});
            return;
        }
    }
    tell(message);
}

void onStreamStatus(GstElement* element, GstMessage* message)
{
    GstStreamStatusType type{};
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    if (owner != element)
        return; // a bin passing it on
    if (type == GST_STREAM_STATUS_TYPE_ENTER) {
        // Posted by the task's own thread as it starts.
        if (!within(GST_OBJECT(element), watchedPipeline.load()))
            return;
        auto thread = std::make_shared<Thread>();
        thread->tid = gettid();
        thread->base = thread->last = runnableOf(thread->tid);
        thread->sinceUs = thread->lastUs = g_get_monotonic_time();
        thread->changingState = int(changing.size());
        self = thread;
        const std::lock_guard hold(lock);
        if (watched)
            watched->threads.push_back(std::move(thread));
    } else if (type == GST_STREAM_STATUS_TYPE_LEAVE && self) {
        const std::lock_guard hold(lock);
        if (watched)
            std::erase(watched->threads, self);
        self.reset();
    }
}

void onPostMessage(GObject*, GstClockTime, GstElement* element, GstMessage* message)
{
    if (!watchedPipeline.load(std::memory_order_relaxed))
        return;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        onError(element, message);
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS)
        onStreamStatus(element, message);
}

void onChangeStatePre(GObject*, GstClockTime, GstElement* element, GstStateChange)
{
    changing.push_back(element);
    if (self)
        self->changingState = int(changing.size());
}

void onChangeStatePost(GObject*, GstClockTime, GstElement* element, GstStateChange, GstStateChangeReturn result)
{
    if (const auto it = std::find(changing.rbegin(), changing.rend(), element); it != changing.rend())
        changing.erase(std::next(it).base());
    if (self)
        self->changingState = int(changing.size());
    if (watchedPipeline.load(std::memory_order_relaxed))
        moved();
    if (deferred.empty())
        return;
    std::vector<GstMessagePtr> stand;
    std::erase_if(deferred, [&](Deferred& d) {
        if (d.until != element)
            return false;
        if (result != GST_STATE_CHANGE_FAILURE)
            stand.push_back(std::move(d.message));
        return true;
    });
    for (const GstMessagePtr& message : stand)
        tell(message.get());
}

// Bytes out of the file source, or into a sink. Empty buffers are none: a
// parser that reads nothing and sends nothing on, for ever, spins all the same.
void pushed(GstPad* pad, gsize bytes)
{
    if (bytes == 0 || !watchedPipeline.load(std::memory_order_relaxed))
        return;
    GstPad* peer = GST_PAD_PEER(pad);
    if (isElementWith(GST_OBJECT_PARENT(pad), GST_ELEMENT_FLAG_SOURCE)
        || (peer && isElementWith(GST_OBJECT_PARENT(peer), GST_ELEMENT_FLAG_SINK)))
        moved();
}

void onPushBuffer(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer)
{
    pushed(pad, gst_buffer_get_size(buffer));
}

void onPushList(GObject*, GstClockTime, GstPad* pad, GstBufferList* list)
{
    pushed(pad, gst_buffer_list_calculate_size(list));
}

void onPulled(GObject*, GstClockTime, GstPad*, GstBuffer* buffer, GstFlowReturn result)
{
    if (result == GST_FLOW_OK && buffer && gst_buffer_get_size(buffer) > 0
        && watchedPipeline.load(std::memory_order_relaxed))
        moved();
}

void onEvent(GObject*, GstClockTime, GstPad*, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS && watchedPipeline.load(std::memory_order_relaxed))
        moved();
}

} // namespace

// The hooks belong to a tracer object; this one records nothing.
struct MelodinStreamWatch {
    GstTracer parent;
};
struct MelodinStreamWatchClass {
    GstTracerClass parent;
};
G_DEFINE_TYPE(MelodinStreamWatch, melodin_stream_watch, GST_TYPE_TRACER)
static void melodin_stream_watch_class_init(MelodinStreamWatchClass*) {}
static void melodin_stream_watch_init(MelodinStreamWatch*) {}

void StreamWatch::install()
{
    auto tracer = GstRef<GstTracer>::refSink(
        static_cast<GstTracer*>(g_object_new(melodin_stream_watch_get_type(), nullptr)));
    // The hooks keep it until the media system ends, after a leak tracer
    // may have looked.
    GST_OBJECT_FLAG_SET(tracer.get(), GST_OBJECT_FLAG_MAY_BE_LEAKED);
    const struct {
        const char* hook;
        GCallback callback;
    } hooks[] = {
        {"element-post-message-pre", G_CALLBACK(onPostMessage)},
        {"element-change-state-pre", G_CALLBACK(onChangeStatePre)},
        {"element-change-state-post", G_CALLBACK(onChangeStatePost)},
        {"pad-push-pre", G_CALLBACK(onPushBuffer)},
        {"pad-push-list-pre", G_CALLBACK(onPushList)},
        {"pad-pull-range-post", G_CALLBACK(onPulled)},
        {"pad-push-event-pre", G_CALLBACK(onEvent)},
    };
    for (const auto& [hook, callback] : hooks)
        gst_tracing_register_hook(tracer.get(), hook, callback);
}

StreamWatch::StreamWatch(GstElement* pipeline, GstElement* sink)
{
    auto state = std::make_unique<Watched>();
    state->bus = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline));
    progressSeen_ = progress.load();
    {
        const std::lock_guard hold(lock);
        watched = state.release();
    }
    watchedSink = sink;
    watchedPipeline = pipeline;
}

StreamWatch::~StreamWatch()
{
    watchedPipeline = nullptr;
    watchedSink = nullptr;
    std::unique_ptr<Watched> state;
    const std::lock_guard hold(lock);
    state.reset(std::exchange(watched, nullptr));
}

bool StreamWatch::isNotice(GstMessage* message)
{
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_APPLICATION && gst_message_has_name(message, kNoticeName);
}

std::optional<StreamWatch::Error> StreamWatch::takeError()
{
    const std::lock_guard hold(lock);
    if (!watched || !watched->error)
        return std::nullopt;
    return Error{GErrorPtr(g_error_copy(watched->error.get())), watched->fromOutput};
}

bool StreamWatch::spinning()
{
    const gint64 nowUs = g_get_monotonic_time();
    const unsigned long seen = progress.load();
    const bool wentOn = seen != progressSeen_;
    progressSeen_ = seen;
    // Runnable most of the time from `from` to `to`, `wallUs` apart.
    const auto busy = [](const Runnable& from, const Runnable& to, gint64 wallUs) {
        return (runnableNs(to) - runnableNs(from)) * 100 >= wallUs * 1000 * kSpinRunnablePercent;
    };
    const std::lock_guard hold(lock);
    if (!watched)
        return false;
    for (const auto& thread : watched->threads) {
        const Runnable r = runnableOf(thread->tid);
        if (r.runNs < 0)
            continue;
        if (wentOn || thread->changingState > 0 || thread->base.runNs < 0) {
            thread->base = r;
            thread->sinceUs = nowUs;
        } else if (nowUs - thread->sinceUs >= kSpinWallUs && r.runNs - thread->base.runNs >= kSpinRunNs
                   && busy(thread->base, r, nowUs - thread->sinceUs) && busy(thread->last, r, nowUs - thread->lastUs)) {
            return true;
        }
        thread->last = r;
        thread->lastUs = nowUs;
    }
    return false;
}
