#pragma once

// Owning handles for GStreamer and GLib objects. Every reference the player
// holds lives in one of these; nothing else calls an unref function.

#include <gst/gst.h>

#include <cstdlib>
#include <memory>
#include <utility>

// One reference to a GstObject (an element, a bus, a pad...).
// adopt(): takes over a reference the caller already owns (gst_element_get_bus,
// gst_element_get_static_pad...). refSink(): takes a newly made, possibly
// floating object (gst_element_factory_make) and owns it for good.
template <class T>
class GstRef {
public:
    GstRef() = default;
    static GstRef adopt(T* object)
    {
        // A floating object is owned by nobody yet: adopting it would leave
        // it floating, and the first container it meets would take it away.
        if (object && g_object_is_floating(object)) {
            g_critical("GstRef::adopt given a floating %s; use refSink", G_OBJECT_TYPE_NAME(object));
            std::abort();
        }
        return GstRef(object);
    }
    static GstRef refSink(T* object)
    {
        if (object)
            gst_object_ref_sink(object);
        return GstRef(object);
    }

    GstRef(const GstRef&) = delete;
    GstRef& operator=(const GstRef&) = delete;
    GstRef(GstRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GstRef& operator=(GstRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~GstRef() { reset(); }

    void reset()
    {
        if (object_)
            gst_object_unref(std::exchange(object_, nullptr));
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit GstRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

struct GstMessageUnref {
    void operator()(GstMessage* m) const { gst_message_unref(m); }
};
struct GstCapsUnref {
    void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct GstBufferUnref {
    void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
struct GstTagListUnref {
    void operator()(GstTagList* t) const { gst_tag_list_unref(t); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
    void operator()(gchar* s) const { g_free(s); }
};

using GstMessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;
using GstCapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
using GstBufferPtr = std::unique_ptr<GstBuffer, GstBufferUnref>;
using GstTagListPtr = std::unique_ptr<GstTagList, GstTagListUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
// For plain GObjects that are not GstObjects (a GstDiscoverer...).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A GSource attached to the thread-default main context for as long as this
// lives (a bus watch, a timer, a file descriptor).
class AttachedSource {
public:
    AttachedSource() = default;
    explicit AttachedSource(GSource* source) : source_(source)
    {
        if (source_)
            g_source_attach(source_, nullptr);
    }
    AttachedSource(AttachedSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    AttachedSource& operator=(AttachedSource&& other) noexcept
    {
        if (this != &other) {
            reset();
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    ~AttachedSource() { reset(); }

    void reset()
    {
        if (GSource* source = std::exchange(source_, nullptr)) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
    explicit operator bool() const { return source_ != nullptr; }

    // Runs `fn` once, `seconds` from now, unless the source goes first.
    template <class Fn>
    static AttachedSource runOnceAfter(guint seconds, Fn fn)
    {
        GSource* source = g_timeout_source_new_seconds(seconds);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<Fn*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
        return AttachedSource(source);
    }

private:
    GSource* source_ = nullptr;
};

// A signal handler connected to an object for as long as this lives; holds a
// reference to the object, so that disconnecting always finds it.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer object, const char* signal, GCallback callback, gpointer data)
        : object_(object ? g_object_ref(object) : nullptr),
          id_(object ? g_signal_connect(object, signal, callback, data) : 0)
    {
    }
    SignalConnection(SignalConnection&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), id_(std::exchange(other.id_, 0))
    {
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept
    {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~SignalConnection() { reset(); }

    void reset()
    {
        if (gpointer object = std::exchange(object_, nullptr)) {
            g_signal_handler_disconnect(object, std::exchange(id_, 0));
            g_object_unref(object);
        }
    }

private:
    gpointer object_ = nullptr;
    gulong id_ = 0;
};

// An element kept out of a pipeline in READY, what it loads at READY loaded,
// and set back to NULL when it goes.
class ReadyElement {
public:
    ReadyElement() = default;
    // Null when the element refuses READY.
    static ReadyElement start(GstRef<GstElement> element)
    {
        ReadyElement ready;
        if (element && gst_element_set_state(element.get(), GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS)
            ready.element_ = std::move(element);
        else if (element)
            gst_element_set_state(element.get(), GST_STATE_NULL);
        return ready;
    }
    ReadyElement(ReadyElement&&) noexcept = default;
    ReadyElement& operator=(ReadyElement&& other) noexcept
    {
        if (this != &other) {
            reset();
            element_ = std::move(other.element_);
        }
        return *this;
    }
    ~ReadyElement() { reset(); }

    void reset()
    {
        if (element_) {
            gst_element_set_state(element_.get(), GST_STATE_NULL);
            element_.reset();
        }
    }
    // Hands the element over, still READY, to a bin that will set it to NULL.
    GstRef<GstElement> release() { return std::move(element_); }
    explicit operator bool() const { return bool(element_); }

private:
    GstRef<GstElement> element_;
};
