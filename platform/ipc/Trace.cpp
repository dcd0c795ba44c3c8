#include "Trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace trace {

bool enabled()
{
    static const bool on = [] {
        const char* value = std::getenv("MELODIN_TRACE");
        return value && std::strcmp(value, "1") == 0;
    }();
    return on;
}

void mark(const char* side, const char* what)
{
    if (!enabled())
        return;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "melodin-trace %lld %s %s\n",
                                static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000, side, what);
    if (n <= 0)
        return;
    // One write: lines of both processes never mix. A lost line is a lost
    // measurement, nothing more.
    const ssize_t written = ::write(STDERR_FILENO, line, std::min<std::size_t>(std::size_t(n), sizeof line - 1));
    static_cast<void>(written);
}

} // namespace trace
