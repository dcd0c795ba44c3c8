#pragma once

// How long each side waits for the other. The engine bounds its own work; the
// window gives the engine up only after the engine's bound and a margin for
// its answer to arrive, so an engine that keeps its bounds is never taken for
// hung.

#include <chrono>

namespace deadlines {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The engine's own bounds.
// An open becomes ready to play, or fails with what went wrong.
constexpr Ms kEngineOpen = 5000ms;
// Going back to a position of a file that already prerolled once is quick.
constexpr Ms kEngineRestart = 1500ms;
// The length of a file without a header that states it is found by decoding
// ahead.
constexpr Ms kEngineLength = 2500ms;
// Reports while playing: the window carries the position on between them by
// its own clock, and their silence tells it that the engine no longer answers.
// Each wakes both processes, so they are not more frequent.
constexpr Ms kEngineReportInterval = 1000ms;

// What the window allows the engine's answer on top of the engine's bound.
constexpr Ms kAnswerMargin = 1000ms;
// A busy machine may hold a report back this long before the engine is taken
// for lost.
constexpr Ms kReportLateness = 2000ms;

// The window's bounds.
// A cold start may rebuild the plug-in registry.
constexpr Ms kWindowStart = 15000ms;
constexpr Ms kWindowOpen = kEngineOpen + kAnswerMargin;
// Play, pause, stop and jumps: a play may preroll again.
constexpr Ms kWindowCommand = kEngineRestart + kAnswerMargin;
// The discoverer may overrun its bound by the piece it is decoding.
constexpr Ms kWindowLength = kEngineLength + kAnswerMargin + 500ms;
constexpr Ms kWindowReportSilence = kEngineReportInterval + kReportLateness;

static_assert(kWindowOpen > kEngineOpen && kWindowCommand > kEngineRestart &&
              kWindowLength > kEngineLength && kWindowReportSilence > kEngineReportInterval);

} // namespace deadlines
