#include "Preroll.h"

#include <gst/pbutils/missing-plugins.h>

namespace {

bool fromElement(GstMessage* message, GstElement* element)
{
    GstObject* source = GST_MESSAGE_SRC(message);
    return element
        && (source == GST_OBJECT(element) || gst_object_has_as_ancestor(source, GST_OBJECT(element)));
}

} // namespace

std::string messageOf(const GError* error)
{
    return error && error->message ? error->message : "";
}

PrerollResult waitForPreroll(GstElement* pipeline, GstElement* sink, gint64 deadlineUs)
{
    PrerollResult result;
    auto bus = GstRef<GstBus>::adopt(gst_element_get_bus(pipeline));
    for (;;) {
        const gint64 left = deadlineUs - g_get_monotonic_time();
        if (left <= 0)
            return result;
        GstMessagePtr message(gst_bus_timed_pop_filtered(
            bus.get(), GstClockTime(left) * GST_USECOND,
            GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_ELEMENT)));
        if (!message)
            return result;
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

bool mayBeStaleOutput(const PrerollResult& result)
{
    // A sink whose server went away cannot say what it takes: no decoder
    // then fits, or the decoder upstream fails to agree on a format and
    // reports it as its own error. A file no demuxer recognises is not this.
    const GError* error = result.error.get();
    return result.outcome == PrerollResult::Outcome::Error
        && (result.fromOutput || !result.missingPlugins.empty()
            || g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)
            || g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND)
            || g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION)
            || g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT)
            || g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED)
            || g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE)
            || g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED));
}

OpenFailure classify(const PrerollResult& result)
{
    using protocol::Failure;
    switch (result.outcome) {
    case PrerollResult::Outcome::Ready:
        return {};
    case PrerollResult::Outcome::TimedOut:
        return {Failure::TimedOut, {}};
    case PrerollResult::Outcome::Error:
        break;
    }
    const GError* error = result.error.get();
    if (result.fromOutput)
        return {Failure::NoSoundOutput, messageOf(error)};
    if (!result.missingPlugins.empty() || g_error_matches(error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN)
        || g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))
        return {Failure::PluginMissing, result.missingPlugins};
    return {Failure::OpenFailed, messageOf(error)};
}
