#pragma once

// Where a playback stream is in what it plays, from the sound server's
// reports: the sink's clock. Plain arithmetic, so that it can be tested
// without a server.

#include <algorithm>
#include <cstdint>
#include <optional>

// The server's last report on a stream, stamped with the monotonic clock
// when it arrived (libpulse stamps its own with the wall clock, which jumps
// when the machine resumes from suspend or the time is set).
struct ServerReport {
    int64_t readUs = 0;     // what the server had taken from the stream
    int64_t deviceUs = 0;   // of that, what the sound device still held
    int64_t arrivedUs = 0;  // monotonic
    bool playing = false;
};

// The position heard at `nowUs` (monotonic), or nothing while it is not
// known. While the stream plays the report moves on with the time since,
// never beyond the end of what was written (a machine that slept would
// otherwise jump ahead by the nap). Corked, the server's position is where
// it stopped; a report from before the cork would put the device's queue
// back into it, and waits for the next.
inline std::optional<int64_t> heardUs(const ServerReport& report, int64_t nowUs, bool corked, int64_t writtenUs)
{
    if (corked)
        return report.playing ? std::nullopt : std::optional<int64_t>(report.readUs);
    if (!report.playing)
        return report.readUs;
    const int64_t taken = std::min(report.readUs + std::max<int64_t>(nowUs - report.arrivedUs, 0),
                                   std::max(writtenUs, report.readUs));
    return std::max<int64_t>(taken - report.deviceUs, 0);
}
