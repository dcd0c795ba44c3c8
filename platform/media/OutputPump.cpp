#include "PulseOutput.h"

#include "Protocol.h"
#include "Trace.h"

#include <algorithm>
#include <utility>

void PulseOutput::enterEpoch(const ring::Control& c)
{
    // Skipped over an epoch, or told to: what was queued is dropped.
    const bool drop = c.flush || c.epoch != epoch + 1;
    const std::uint64_t before = epochWritten;
    trace::mark("window", "epoch entered");
    ring->available();
    ring->skipTo(c.start);
    epoch = c.epoch;
    epochWritten = 0;
    heard.epoch = epoch;
    heard.reported = false;
    heard.writtenUs = 0;
    if (stream && streamFormat == c.format) {
        // Same format: the stream plays on, or is emptied.
        if (drop)
            flushStream();
        else if (base)
            *base += before;
    } else {
        streamWanted = true;
    }
    publishHeard();
}

void PulseOutput::pump()
{
    if (!ring)
        return;
    const std::optional<ring::Control> c = ring->control();
    if (ring->broken()) {
        if (!std::exchange(reportedBroken, true) && events.engineBroken)
            events.engineBroken(tag);
        dropRing();
        return;
    }
    if (!c)
        return; // the engine is mid-write; its bell comes when it is done
    control = *c;
    if (c->epoch == 0)
        return;
    if (c->epoch != epoch) {
        // What came before plays out first, in its own format.
        const bool follows = epoch != 0 && !c->flush && c->epoch == epoch + 1;
        if (follows && ring->readPosition() < c->start) {
            writeAvailable();
            if (ring->readPosition() < c->start)
                return;
        }
        enterEpoch(*c);
    }
    if (heard.failedEpoch == epoch)
        return; // until the next epoch
    if (!context)
        connect();
    if (!connected())
        return; // the connection's readiness pumps again
    if (streamWanted) {
        streamWanted = false;
        if (!useStreamFor(c->format)) {
            failEpoch();
            return;
        }
    }
    if (!ready(stream.get()) || !base)
        return; // the stream's readiness, or the report after a flush, pumps again
    writeAvailable();
    const bool allWritten = c->ended && ring->readPosition() >= c->end;
    // Starts once enough is queued for the first mix, or all there is.
    const bool enough = epochWritten >= streamFormat.bytesFor(kStartUs) || allWritten;
    if (!c->play || serverCorked)
        setCorked(true);
    else if (enough)
        setCorked(false);
    if (allWritten && c->play && drainAsked != epoch) {
        drainAsked = epoch;
        if (epochWritten == 0) {
            drained();
        } else {
            forget(pa_stream_drain(stream.get(), [](pa_stream* s, int success, void* data) {
                auto& out = *static_cast<PulseOutput*>(data);
                if (success && s == out.stream.get() && out.ring && out.drainAsked == out.epoch)
                    out.drained();
            }, this));
        }
    }
}

void PulseOutput::drained()
{
    heard.drainedEpoch = epoch;
    spare.clear();
    publishHeard();
    ring->wakeEngine();
}

// Writes what the ring holds of the current (or the ending) epoch, as much
// as the server has room for.
void PulseOutput::writeAvailable()
{
    if (!ready(stream.get()) || !base)
        return;
    const std::uint32_t frame = streamFormat.frameBytes();
    std::size_t inRing = ring->available();
    if (ring->broken())
        return;
    // Not beyond the next epoch's start, which is in another format.
    if (control.epoch != epoch && control.start > ring->readPosition())
        inRing = std::min<std::size_t>(inRing, std::size_t(control.start - ring->readPosition()));
    size_t room = pa_stream_writable_size(stream.get());
    if (room == size_t(-1))
        return;
    std::size_t length = std::min(inRing, room);
    length -= length % frame;
    while (length > 0) {
        void* buffer = nullptr;
        size_t piece = length;
        if (pa_stream_begin_write(stream.get(), &buffer, &piece) < 0 || !buffer || piece < frame)
            break;
        piece -= piece % frame;
        ring->peek(static_cast<unsigned char*>(buffer), piece);
        if (epochWritten == 0)
            trace::mark("window", "first write");
        if (pa_stream_write(stream.get(), buffer, piece, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            break;
        ring->take(piece);
        epochWritten += piece;
        streamEmpty = false;
        length -= piece;
        room -= piece;
    }
    const bool settled = !corked && protocol::monotonicNs() - uncorkedNs >= kSettleUs * 1000;
    if (settled)
        spare.clear();
    if (settled && !deep) {
        const std::optional<std::int64_t> queued = queuedUs();
        if (queued && *queued >= kDeepUs)
            setDeep(true);
    }
    // Room left: the engine rings once there is enough to be worth a write,
    // at the latest when half of what is queued has played.
    if (room >= frame && !epochEnded()) {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream.get());
        const std::size_t queued = attr && attr->tlength > room ? attr->tlength - room : 0;
        std::size_t want = std::max<std::size_t>(queued / 2, frame);
        if (epochWritten < streamFormat.bytesFor(kStartUs))
            want = std::size_t(streamFormat.bytesFor(kStartUs) - epochWritten);
        want = std::min<std::size_t>(want, room);
        ring->wakeWhenAvailable(want - want % frame + (want % frame ? frame : 0));
    }
}

void PulseOutput::publishHeard()
{
    if (!ring)
        return;
    heard.epoch = epoch;
    heard.corked = corked;
    heard.writtenUs = epochWritten ? streamFormat.usFor(epochWritten) : 0;
    const pa_timing_info* timing = ready(stream.get()) && base ? pa_stream_get_timing_info(stream.get()) : nullptr;
    heard.reported = timing && !timing->read_index_corrupt;
    if (heard.reported) {
        const auto read = std::uint64_t(std::max<int64_t>(timing->read_index, 0));
        heard.report = ServerReport{read > *base ? streamFormat.usFor(read - *base) : 0,
                                    std::int64_t(timing->sink_usec), protocol::monotonicNs() / 1000, timing->playing != 0};
    }
    ring->publish(heard);
}

void PulseOutput::failEpoch()
{
    if (!ring || epoch == 0 || heard.failedEpoch == epoch)
        return;
    heard.failedEpoch = epoch;
    trace::mark("window", "epoch failed");
    publishHeard();
    ring->wakeEngine();
}
