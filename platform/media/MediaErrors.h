#pragma once

// Every sentence the player shows a person, in one place.

#include <QString>

struct _GError;
typedef struct _GError GError;

namespace MediaErrors {

// Raised by every command that needs an open file.
QString noDeviceOpen();
// The media system gave no text of its own.
QString unknownError();

QString notFound(const QString& path);
QString notARegularFile(const QString& path);
QString noAudio(const QString& path);
QString timedOut(const QString& path);
QString mediaSystemUnavailable(const QString& reason);
// No installed plug-in reads `path`; `missing` names what would, if known.
QString pluginMissing(const QString& path, const QString& missing);
// The sound output refused `path` (no sound server or device, say).
QString noSoundOutput(const QString& path, const GError* error);
// A failure the media system reported while opening `path`.
QString openFailed(const QString& path, const GError* error);
// A failure while playing `path`; `output` when the sound output failed.
QString playbackFailed(const QString& path, const GError* error, bool output);

} // namespace MediaErrors
