#pragma once

// The short pieces the warm-up plays, compiled in from warmup/ (made by
// scripts/make-warmup-media.sh).

#include <string_view>

namespace WarmUpMedia {

extern const std::string_view kVorbis;
extern const std::string_view kFlac;

} // namespace WarmUpMedia
