/*
 * A GStreamer source element that reads a regular file through a descriptor number carried in its
 * address. uri() writes the number, uriSet parses and stores it, sourceStart checks it, and the
 * base class then calls sourceSize and sourceFill. The address must be set before the element
 * starts, or sourceStart fails. Reads name their own offset and leave the descriptor's file
 * position alone, so elements sharing it do not disturb each other.
 */
#include "FdSource.h"

#include <gst/base/gstbasesrc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kScheme = "melodin-fd";

GstStaticPadTemplate sourceTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

} // namespace

// Reads a file through a descriptor it was handed, at any offset (pread), so
// that demuxers pull what they need as from a file source, and so that the
// same descriptor serves a restart and the length's search alike.
struct MelodinFdSource {
    // Must stay first: GObject treats a pointer to the instance as a pointer to its parent, and
    // self() casts back on that basis.
    GstBaseSrc parent;
    // -1 until uriSet accepts an address; borrowed, so nothing here closes it.
    int fd;
    // Own copy of the accepted address, freed on replacement and in sourceFinalize.
    gchar* uri;
};
struct MelodinFdSourceClass {
    GstBaseSrcClass parent_class;
};

// Declared ahead because the type macro below names it, while its definition needs the handlers
// further down.
static void melodin_fd_source_uri_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(MelodinFdSource, melodin_fd_source, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, melodin_fd_source_uri_init))

namespace {

MelodinFdSource* self(gpointer object) { return reinterpret_cast<MelodinFdSource*>(object); }

gboolean sourceStart(GstBaseSrc* src)
{
    struct stat st {};
    // Pipes, sockets and directories are refused here, which is what lets sourceSeekable say yes
    // without looking and sourceSize trust st_size.
    if (self(src)->fd < 0 || ::fstat(self(src)->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("No file to read"), (nullptr));
        return FALSE;
    }
    return TRUE;
}

gboolean sourceSeekable(GstBaseSrc*) { return TRUE; }

gboolean sourceSize(GstBaseSrc* src, guint64* size)
{
    struct stat st {};
    if (::fstat(self(src)->fd, &st) != 0)
        return FALSE;
    *size = guint64(st.st_size);
    return TRUE;
}

// pread may return less than asked, so it repeats until the buffer is full or the file ends. Asked
// for 4096 bytes at 8192 with 1000 left, it reads 1000, then 0, shrinks the buffer to 1000 and
// marks it 8192 to 9192. The next call, at 9192, reads nothing and returns EOS.
GstFlowReturn sourceFill(GstBaseSrc* src, guint64 offset, guint length, GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE))
        return GST_FLOW_ERROR;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(self(src)->fd, map.data + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved at once, since unmapping may change errno before the message is built.
            const int error = errno;
            gst_buffer_unmap(buffer, &map);
            GST_ELEMENT_ERROR(src, RESOURCE, READ, (nullptr), ("%s", std::strerror(error)));
            return GST_FLOW_ERROR;
        }
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    gst_buffer_unmap(buffer, &map);
    if (done == 0)
        return GST_FLOW_EOS;
    gst_buffer_resize(buffer, 0, gssize(done));
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + done;
    return GST_FLOW_OK;
}

void sourceFinalize(GObject* object)
{
    g_free(self(object)->uri);
    G_OBJECT_CLASS(melodin_fd_source_parent_class)->finalize(object);
}

GstURIType uriType(GType) { return GST_URI_SRC; }

const gchar* const* uriProtocols(GType)
{
    // Static because the caller gets a pointer to the array itself, which has to outlive the call.
    static const gchar* const protocols[] = {kScheme, nullptr};
    return protocols;
}

// The caller frees the result, so it gets a copy; null while no address is set.
gchar* uriGet(GstURIHandler* handler) { return g_strdup(self(handler)->uri); }

// melodin-fd://N: descriptor N, which stays the caller's to close.
gboolean uriSet(GstURIHandler* handler, const gchar* uri, GError** error)
{
    const std::string prefix = std::string(kScheme) + "://";
    const std::string given = uri ? uri : "";
    char* end = nullptr;
    const long fd = given.starts_with(prefix) ? std::strtol(given.c_str() + prefix.size(), &end, 10) : -1;
    if (fd < 0 || fd > 1'000'000 || !end || *end != '\0' || end == given.c_str() + prefix.size()) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Not a descriptor: %s", given.c_str());
        return FALSE;
    }
    GST_OBJECT_LOCK(handler);
    self(handler)->fd = int(fd);
    g_free(self(handler)->uri);
    self(handler)->uri = g_strdup(uri);
    GST_OBJECT_UNLOCK(handler);
    return TRUE;
}

} // namespace

static void melodin_fd_source_uri_init(gpointer iface, gpointer)
{
    auto* uri = static_cast<GstURIHandlerInterface*>(iface);
    uri->get_type = uriType;
    uri->get_protocols = uriProtocols;
    uri->get_uri = uriGet;
    uri->set_uri = uriSet;
}

static void melodin_fd_source_init(MelodinFdSource* src)
{
    // GObject zeroes new instances, but 0 is a valid descriptor, so "none" has to be set
    // explicitly.
    src->fd = -1;
    src->uri = nullptr;
}

static void melodin_fd_source_class_init(MelodinFdSourceClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = sourceFinalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element, "Handed file source", "Source/File",
                                          "Reads a file through a descriptor it was handed", "Melodin");
    gst_element_class_add_static_pad_template(element, &sourceTemplate);
    auto* base = GST_BASE_SRC_CLASS(klass);
    base->start = sourceStart;
    base->is_seekable = sourceSeekable;
    base->get_size = sourceSize;
    // With fill rather than create, the base class allocates each buffer and sourceFill only
    // writes into it.
    base->fill = sourceFill;
}

namespace FdSource {

void registerElement()
{
    // The null plugin registers the element for this process only. Its rank lets GStreamer pick it
    // when it looks for a source that handles the scheme.
    gst_element_register(nullptr, "melodinfdsrc", GST_RANK_PRIMARY, melodin_fd_source_get_type());
}

std::string uri(int fd) { return std::string(kScheme) + "://" + std::to_string(fd); }

} // namespace FdSource
