#pragma once

// Moments of an open, for measuring where its time goes (bench/trace-open.sh).
// With MELODIN_TRACE=1 in the environment both the window and the engine
// write one line per moment to their standard error:
//   melodin-trace <wall clock, µs> <window|engine> <what>
// The wall clock lines them up with a recording of the sound server. Off,
// a moment costs one test of a flag.

namespace trace {

bool enabled();
// `what` is a fixed text; safe from any thread.
void mark(const char* side, const char* what);

} // namespace trace
