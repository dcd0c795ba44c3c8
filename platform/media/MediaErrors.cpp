#include "MediaErrors.h"

#include <QDir>

#include <glib.h>

namespace MediaErrors {
namespace {

QString quoted(const QString& path)
{
    return u'"' + QDir::toNativeSeparators(path) + u'"';
}

QString reasonOf(const GError* error)
{
    if (!error || !error->message || !*error->message)
        return unknownError();
    return QString::fromUtf8(error->message);
}

} // namespace

QString noDeviceOpen() { return QStringLiteral("No MCI device open"); }
QString unknownError() { return QStringLiteral("Unknown error code"); }

QString notFound(const QString& path)
{
    return QStringLiteral("Cannot open %1: the file does not exist").arg(quoted(path));
}

QString notARegularFile(const QString& path)
{
    return QStringLiteral("Cannot open %1: it is not a regular file").arg(quoted(path));
}

QString noAudio(const QString& path)
{
    return QStringLiteral("Cannot play %1: it contains no sound").arg(quoted(path));
}

QString timedOut(const QString& path)
{
    return QStringLiteral("Cannot open %1: it did not become ready to play in time "
                          "(it may be damaged, or hold no sound)")
        .arg(quoted(path));
}

QString pluginMissing(const QString& path, const QString& missing)
{
    if (missing.isEmpty())
        return QStringLiteral("Cannot open %1: no installed plug-in can read this kind of file")
            .arg(quoted(path));
    return QStringLiteral("Cannot open %1: no installed plug-in can read it (%2 needed)")
        .arg(quoted(path), missing);
}

QString mediaSystemUnavailable(const QString& reason)
{
    return QStringLiteral("The media system cannot start: %1").arg(reason);
}

QString openFailed(const QString& path, const GError* error)
{
    return QStringLiteral("Cannot open %1:\n%2").arg(quoted(path), reasonOf(error));
}

QString noSoundOutput(const QString& path, const GError* error)
{
    return QStringLiteral("Cannot play %1: no sound output is available\n(%2)")
        .arg(quoted(path), reasonOf(error));
}

QString playbackFailed(const QString& path, const GError* error, bool output)
{
    if (output)
        return QStringLiteral("Playback of %1 stopped: the sound output went away\n(%2)")
            .arg(quoted(path), reasonOf(error));
    return QStringLiteral("Playback of %1 stopped:\n%2").arg(quoted(path), reasonOf(error));
}

} // namespace MediaErrors
