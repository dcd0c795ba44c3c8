#pragma once

// Every sentence the player shows a person, in one place.

#include "Protocol.h"

#include <QString>

namespace MediaErrors {

// Raised by every command that needs an open file.
QString noDeviceOpen();
// The media system gave no text of its own.
QString unknownError();

QString mediaSystemUnavailable(const QString& reason);
// Opening `path` failed as the engine says; `detail` is the media system's
// own text, what is missing, or why the engine gave up waiting.
QString openFailed(const QString& path, protocol::Failure failure, const QString& detail);
// Playback of `path` stopped as the engine says.
QString playbackFailed(const QString& path, protocol::Failure failure, const QString& detail);
// The engine died or stopped answering while it worked on `path`.
QString engineStopped(const QString& path, bool whileOpening);

} // namespace MediaErrors
