/*
 * Waits for a pipeline to preroll by popping messages off its bus, and turns the way the wait
 * ended into a failure with a text for the person. Missing plug-ins are gathered along the way
 * without ending the wait, since the error that ends it may not name them. The result starts out
 * as a time-out and is overwritten only when a message settles it, so a return at the deadline
 * needs nothing more.
 */
#include "Preroll.h"

#include "StreamWatch.h"

#include <gst/pbutils/missing-plugins.h>

#include <algorithm>

namespace {

// How often a watched wait looks at the pipeline's threads.
constexpr gint64 kLookEveryUs = 50'000;

// The element's own messages count, and those of anything nested inside it, since an output can be
// a bin whose inner element posts the error. A null element matches nothing.
bool fromElement(GstMessage* message, GstElement* element)
{
    GstObject* source = GST_MESSAGE_SRC(message);
    return element
        && (source == GST_OBJECT(element) || gst_object_has_as_ancestor(source, GST_OBJECT(element)));
}

// The media system's text of an error, led by what it means for the file
// when it is about the file's content: its own texts seldom say ("Internal
// data stream error.").
std::string withCause(const GError* error)
{
    std::string text = messageOf(error);
    // Error codes are numbered per domain, so the switch below means something only for stream
    // errors.
    if (!error || error->domain != GST_STREAM_ERROR)
        return text;
    const char* cause = nullptr;
    switch (error->code) {
    case GST_STREAM_ERROR_TYPE_NOT_FOUND:
    case GST_STREAM_ERROR_WRONG_TYPE:
        cause = "It is not a kind of file this player knows, or it is damaged";
        break;
    case GST_STREAM_ERROR_FAILED:
    case GST_STREAM_ERROR_NOT_IMPLEMENTED:
    case GST_STREAM_ERROR_DECODE:
    case GST_STREAM_ERROR_DEMUX:
    case GST_STREAM_ERROR_FORMAT:
        cause = "The file is damaged, or of a kind this player cannot read";
        break;
    default:
        return text;
    }
    // With GST_STREAM_ERROR_FAILED and "Internal data stream error." this gives "The file is
    // damaged, or of a kind this player cannot read (Internal data stream error.)".
    return text.empty() ? std::string(cause) : std::string(cause) + " (" + text + ")";
}

} // namespace

std::string messageOf(const GError* error)
{
    return error && error->message ? error->message : "";
}

PrerollResult waitForPreroll(GstElement* pipeline, GstElement* sink, gint64 deadlineUs, StreamWatch* watch)
{
    PrerollResult result;
    auto bus = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline));
    // The filtered pop discards messages of other types that it passes, so they are gone from the
    // bus afterwards.
    GstMessageType types = GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT);
    if (watch)
        types = GstMessageType(types | GST_MESSAGE_APPLICATION);
    gint64 lookAtUs = g_get_monotonic_time() + kLookEveryUs;
    for (;;) {
        const gint64 now = g_get_monotonic_time();
        const gint64 left = deadlineUs - now;
        if (left <= 0)
            return result;
        if (watch && now >= lookAtUs) {
            if (watch->spinning()) {
                result.spun = true;
                return result;
            }
            lookAtUs = now + kLookEveryUs;
        }
        // With a watch the wait is cut into slices: 300 ms before the deadline it sleeps at most
        // 50 ms, 20 ms before it at most 20 ms. An empty slice goes round the loop, which checks
        // the deadline again.
        const gint64 wait = watch ? std::clamp<gint64>(lookAtUs - now, 0, left) : left;
        GstMessagePtr message(gst_bus_timed_pop_filtered(bus.get(), GstClockTime(wait) * GST_USECOND, types));
        if (!message)
            continue;
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_APPLICATION) {
            // An error the bus may never carry. Whatever reached the bus
            // before came out first: the missing plug-ins, or the error itself.
            if (!StreamWatch::isNotice(message.get()))
                continue;
            // The watch is not null here: application messages pass the filter only when there is
            // one.
            std::optional<StreamWatch::Error> error = watch->takeError();
            if (!error)
                continue;
            result.error = std::move(error->error);
            result.fromOutput = error->fromOutput;
            result.outcome = PrerollResult::Outcome::Error;
            return result;
        }
        if (gst_is_missing_plugin_message(message.get())) {
            GCharPtr description(gst_missing_plugin_message_get_description(message.get()));
            if (description) {
                if (!result.missingPlugins.empty())
                    result.missingPlugins += ", ";
                result.missingPlugins += description.get();
            }
            continue;
        }
        if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            // The parsed error is a copy that the caller owns, which the result takes over.
            gst_message_parse_error(message.get(), &raw, nullptr);
            result.error.reset(raw);
            result.fromOutput = fromElement(message.get(), sink);
            result.outcome = PrerollResult::Outcome::Error;
            return result;
        }
        if (GST_MESSAGE_SRC(message.get()) == GST_OBJECT(pipeline)) {
            result.outcome = PrerollResult::Outcome::Ready;
            return result;
        }
    }
}

OpenFailure classify(const PrerollResult& result)
{
    using protocol::Failure;
    switch (result.outcome) {
    case PrerollResult::Outcome::Ready:
        return {};
    case PrerollResult::Outcome::TimedOut:
        // Still a time-out: the engine that holds the spinning thread is
        // given up as after any other.
        if (result.spun)
            return {Failure::TimedOut, "reading it went round in circles without getting anywhere"};
        return {Failure::TimedOut, {}};
    case PrerollResult::Outcome::Error:
        break;
    }
    const GError* error = result.error.get();
    // The order matters: an output error says nothing about the file, and a missing plug-in
    // explains more than the general stream error that may follow it.
    if (result.fromOutput)
        return {Failure::NoSoundOutput, messageOf(error)};
    if (!result.missingPlugins.empty() || g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)
        || g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))
        return {Failure::PluginMissing, result.missingPlugins};
    return {Failure::OpenFailed, withCause(error)};
}
