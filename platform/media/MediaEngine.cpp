#include "MediaEngine.h"

#include "Deadlines.h"
#include "Exceptions.h"
#include "MediaErrors.h"
#include "SoundOutput.h"
#include "Trace.h"
#include "UniqueFd.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

using protocol::Failure;
using protocol::Type;

namespace {

qint64 msSince(qint64 ns) { return (protocol::monotonicNs() - ns) / 1'000'000; }

} // namespace

void MediaEngine::setOptions(const Options& options) { EngineLink::setOptions(options); }
MediaEngine::Options MediaEngine::options() { return EngineLink::options(); }

MediaEngine::MediaEngine(QObject* parent)
    : QObject(parent),
      link_({
          .status = [this](const protocol::Status& status) { applyStatus(status); },
          .playbackError =
              [this](Failure failure, const QString& detail, const protocol::Status& status) {
                  const QString path = path_;
                  applyStatus(status);
                  emit playbackFailed(MediaErrors::playbackFailed(path, failure, detail));
              },
          .tags = [this](protocol::Tags tags) { tags_ = std::move(tags); },
          .lost = [this](bool restart) { engineLostWhilePlaying(restart); },
          .ringAttached = [this](ring::Consumer consumer,
                                 int generation) { output_->attach(std::move(consumer), generation); },
          .ringDetached =
              [this] {
                  if (output_)
                      output_->detach();
              },
      })
{
    // Restarted by every report: it fires only when the reports stop.
    reportWatch_.setSingleShot(true);
    // A coarse timer may fire a little early, which would put the alarm off
    // by a whole interval.
    reportWatch_.setTimerType(Qt::PreciseTimer);
    reportWatch_.setInterval(deadlines::kWindowReportSilence);
    connect(&reportWatch_, &QTimer::timeout, this, &MediaEngine::checkReports);
}

MediaEngine::~MediaEngine() = default;

void MediaEngine::start()
{
    if (!options().fakeSink && !output_) {
        // Called on the output's thread: the word is carried over to this one.
        output_ = std::make_unique<SoundOutput>(SoundOutput::Events{
            [this](double volume) {
                QMetaObject::invokeMethod(this, [this, volume] {
                    if (volume != std::exchange(volume_, volume))
                        emit volumeChanged(volume);
                }, Qt::QueuedConnection);
            },
            [this](int generation) {
                QMetaObject::invokeMethod(this, [this, generation] { link_.ringBroken(generation); },
                                          Qt::QueuedConnection);
            }});
    }
    if (output_)
        output_->prepare();
    link_.start(output_ != nullptr);
}

MediaEngine::Reply MediaEngine::request(Type type, protocol::Writer body, std::chrono::milliseconds timeout,
                                        Activity activity, const std::vector<int>& descriptors)
{
    if (!link_.running())
        start();
    EngineLink::Answer answer = link_.request(type, std::move(body), timeout, descriptors);
    if (!answer.unavailable.isEmpty()) {
        applyStatus({});
        throw EMCIDeviceError(MediaErrors::mediaSystemUnavailable(answer.unavailable));
    }
    if (!answer.reply)
        throw EMCIDeviceError(engineLost(activity, answer.restart));
    applyStatus(answer.reply->status);
    return std::move(*answer.reply);
}

void MediaEngine::checkReports()
{
    if (!link_.running() || mode() != Mode::Playing)
        return;
    if (!link_.busy() && msSince(statusAtNs_) >= deadlines::kWindowReportSilence.count())
        engineLostWhilePlaying(link_.drop(Loss::Kind::Hung));
    else
        reportWatch_.start();
}

void MediaEngine::applyStatus(const protocol::Status& status)
{
    const Mode before = status_.mode;
    const std::int64_t lengthBefore = status_.lengthMs;
    status_ = status;
    statusAtNs_ = protocol::monotonicNs();
    if (status.mode == Mode::NotOpen) {
        path_.clear();
        tags_ = {};
    }
    if (status.mode == Mode::Playing)
        reportWatch_.start();
    else
        reportWatch_.stop();
    if (before != status.mode)
        emit modeChanged(status.mode);
    if (lengthBefore != status.lengthMs)
        emit lengthChanged();
}

QString MediaEngine::engineLost(Activity activity, bool restart)
{
    const QString message = MediaErrors::engineStopped(path_, activity == Activity::Opening);
    applyStatus({});
    if (restart)
        start();
    return message;
}

void MediaEngine::engineLostWhilePlaying(bool restart)
{
    // Nothing but the engine was lost when no file was open.
    const bool wasOpen = isOpen();
    const QString message = engineLost(Activity::Playing, restart);
    if (wasOpen)
        emit playbackFailed(message);
}

void MediaEngine::open(const QString& path)
{
    // The window opens the file and hands the engine its descriptor: the
    // engine reads no file of the person's by its path. Regular files only:
    // a FIFO would block a reader for ever, and a device or folder is no
    // sound file (opened without waiting, so that a FIFO cannot hold us).
    const QByteArray name = QFile::encodeName(path);
    UniqueFd file(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    Failure refused = Failure::None;
    QString why;
    if (file.get() < 0)
        refused = errno == ENOENT || errno == ENOTDIR ? Failure::NotFound : Failure::OpenFailed;
    else if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        refused = Failure::NotARegularFile;
    if (refused == Failure::OpenFailed)
        why = QString::fromLocal8Bit(std::strerror(errno));
    if (refused != Failure::None) {
        close();
        applyStatus({});
        throw EMCIDeviceError(MediaErrors::openFailed(path, refused, why));
    }
    ::fcntl(file.get(), F_SETFL, 0);

    // Errors from here on name this file: an engine lost while opening too.
    path_ = path;
    tags_ = {};
    protocol::Writer body;
    body.str(name.toStdString());
    trace::mark("window", "open sent");
    const Reply reply = request(Type::Open, std::move(body), deadlines::kWindowOpen, Activity::Opening, {file.get()});
    trace::mark("window", "open answered");
    if (reply.failure == Failure::None) {
        // The mixer lists the stream by the file's title, or its name.
        if (output_)
            output_->setNames(tags_.title.empty() ? QFileInfo(path).fileName().toStdString() : tags_.title,
                              tags_.artist);
        return;
    }
    if (reply.failure == Failure::TimedOut) {
        // A decoder that never answers may keep a thread of the engine
        // spinning for ever: the next file gets a fresh engine.
        if (link_.drop(Loss::Kind::Hung))
            start();
    }
    applyStatus({});
    throw EMCIDeviceError(MediaErrors::openFailed(path, reply.failure, reply.detail));
}

void MediaEngine::close()
{
    if (!link_.running() || !isOpen()) {
        applyStatus({});
        return;
    }
    try {
        request(Type::Close, {}, deadlines::kWindowCommand, Activity::Playing);
    } catch (const EMCIDeviceError&) {
        // Closed either way; nothing was lost.
    }
}

void MediaEngine::play()
{
    trace::mark("window", "play sent");
    request(Type::Play, {}, deadlines::kWindowCommand, Activity::Playing);
    trace::mark("window", "play answered");
}

void MediaEngine::pauseOrResume() { request(Type::PauseOrResume, {}, deadlines::kWindowCommand, Activity::Playing); }
void MediaEngine::stop() { request(Type::Stop, {}, deadlines::kWindowCommand, Activity::Playing); }
void MediaEngine::seekToEnd() { request(Type::SeekToEnd, {}, deadlines::kWindowCommand, Activity::Playing); }

void MediaEngine::seek(qint64 ms)
{
    protocol::Writer body;
    body.i64(ms);
    request(Type::Seek, std::move(body), deadlines::kWindowCommand, Activity::Playing);
}

void MediaEngine::setVolume(double volume)
{
    if (!isOpen())
        return;
    volume = std::clamp(volume, 0.0, 10.0);
    if (output_)
        output_->setVolume(volume);
    if (volume != std::exchange(volume_, volume))
        emit volumeChanged(volume);
}

qint64 MediaEngine::length()
{
    if (!isOpen())
        return 0;
    if (status_.lengthMs < 0)
        request(Type::Length, {}, deadlines::kWindowLength, Activity::Playing);
    return std::max<qint64>(0, status_.lengthMs);
}

std::optional<qint64> MediaEngine::knownLength() const
{
    if (!isOpen() || status_.lengthMs < 0)
        return std::nullopt;
    return status_.lengthMs;
}

qint64 MediaEngine::position() const
{
    if (!isOpen())
        return 0;
    qint64 ms = status_.positionMs;
    if (status_.mode == Mode::Playing) {
        // Carried on by the clock since the report, but for the time the
        // sound server held the stream (a call), when nothing played.
        const std::int64_t now = protocol::monotonicNs();
        std::int64_t elapsed = now - statusAtNs_;
        if (output_) {
            const SoundOutput::Hold hold = output_->heldByServer();
            const std::int64_t from = std::max<std::int64_t>(hold.since, statusAtNs_);
            const std::int64_t until = hold.until ? std::min(hold.until, now) : now;
            if (hold.since && until > from)
                elapsed -= until - from;
        }
        ms += elapsed / 1'000'000;
    }
    return status_.lengthMs > 0 ? std::min<qint64>(ms, status_.lengthMs) : ms;
}
