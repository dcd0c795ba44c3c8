/*
 * Turns a failure code, a path and an optional detail text into the sentence shown to a person.
 * The functions keep no state; they only build strings, so callers must pass the path before they
 * forget it. MediaEngine puts the results into the EMCIDeviceError it throws or into its
 * playbackFailed signal.
 */
#include "MediaErrors.h"

#include <QDir>

namespace MediaErrors {
namespace {

QString quoted(const QString& path)
{
    return u'"' + QDir::toNativeSeparators(path) + u'"';
}

// Keeps a sentence from ending in a bare colon or empty brackets when no detail came with the
// failure.
QString reasonOf(const QString& detail)
{
    return detail.isEmpty() ? unknownError() : detail;
}

} // namespace

QString noDeviceOpen() { return QStringLiteral("No MCI device open"); }
QString unknownError() { return QStringLiteral("Unknown error code"); }

QString mediaSystemUnavailable(const QString& reason)
{
    return QStringLiteral("The media system cannot start: %1").arg(reason);
}

QString openFailed(const QString& path, protocol::Failure failure, const QString& detail)
{
    using protocol::Failure;
    switch (failure) {
    case Failure::NotFound:
        return QStringLiteral("Cannot open %1: the file does not exist").arg(quoted(path));
    case Failure::NotARegularFile:
        return QStringLiteral("Cannot open %1: it is not a regular file").arg(quoted(path));
    case Failure::NoAudio:
        return QStringLiteral("Cannot play %1: it contains no sound").arg(quoted(path));
    // The detail decides the wording here: with one the file is called damaged, without one that
    // is offered only as a possibility.
    case Failure::TimedOut:
        // The engine saw why: a thread that went round in circles.
        if (!detail.isEmpty())
            return QStringLiteral("Cannot open %1: the file is damaged\n(%2)").arg(quoted(path), detail);
        return QStringLiteral("Cannot open %1: it did not become ready to play in time "
                              "(it may be damaged, or hold no sound)")
            .arg(quoted(path));
    case Failure::PluginMissing:
        if (detail.isEmpty())
            return QStringLiteral("Cannot open %1: no installed plug-in can read this kind of file")
                .arg(quoted(path));
        return QStringLiteral("Cannot open %1: no installed plug-in can read it (%2 needed)")
            .arg(quoted(path), detail);
    case Failure::NoSoundOutput:
    case Failure::OutputLost:
        return QStringLiteral("Cannot play %1: no sound output is available\n(%2)")
            .arg(quoted(path), reasonOf(detail));
    // The path is left out, since this failure does not depend on the file.
    case Failure::MediaSystemUnavailable:
        return mediaSystemUnavailable(reasonOf(detail));
    // Listed instead of a default, so that a compiler which checks switches over enums can point
    // out a new Failure value without a sentence.
    case Failure::None:
    case Failure::OpenFailed:
    case Failure::PlaybackFailed:
    case Failure::BadRequest:
        break;
    }
    // Both values go into one arg() call, which does not search inserted text for markers. With
    // chained calls, a file named 50%2.wav would have the detail put into its name.
    return QStringLiteral("Cannot open %1:\n%2").arg(quoted(path), reasonOf(detail));
}

QString playbackFailed(const QString& path, protocol::Failure failure, const QString& detail)
{
    if (failure == protocol::Failure::OutputLost)
        return QStringLiteral("Playback of %1 stopped: the sound output went away\n(%2)")
            .arg(quoted(path), reasonOf(detail));
    if (failure == protocol::Failure::TimedOut)
        return QStringLiteral("Playback of %1 stopped: the file did not become ready to play in time")
            .arg(quoted(path));
    return QStringLiteral("Playback of %1 stopped:\n%2").arg(quoted(path), reasonOf(detail));
}

// The promise of a new start holds because MediaEngine::request() starts the engine whenever the
// link is not running.
QString engineStopped(const QString& path, bool whileOpening)
{
    return QStringLiteral("The media system stopped unexpectedly while %1 %2; "
                          "the next file opened starts it again")
        .arg(whileOpening ? QStringLiteral("opening") : QStringLiteral("playing"), quoted(path));
}

} // namespace MediaErrors
