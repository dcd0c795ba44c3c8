#include "MediaEngine.h"

#include "Deadlines.h"
#include "EngineProcess.h"
#include "Events.h"
#include "Exceptions.h"
#include "MediaErrors.h"
#include "SoundOutput.h"
#include "Trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using protocol::Failure;
using protocol::Message;
using protocol::Type;

namespace {

MediaEngine::Options engineOptions;

QString enginePath()
{
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral(MELODIN_ENGINE_RELATIVE_DIR "/melodin-engine"));
}

qint64 msSince(qint64 ns) { return (protocol::monotonicNs() - ns) / 1'000'000; }

// The engine never hands us a descriptor: one that comes is closed, and the
// message is garbage.
protocol::IoResult receiveFromEngine(int fd, std::int64_t deadlineNs, Message* message)
{
    const protocol::IoResult result = protocol::receive(fd, deadlineNs, message);
    if (result == protocol::IoResult::Ok && !message->descriptors.empty()) {
        message->descriptors.clear();
        return protocol::IoResult::Garbage;
    }
    return result;
}

// Waits for the engine's next message until `deadlineNs`, keeping the window
// painted and answering meanwhile (see OutsideWait).
protocol::IoResult receiveKeepingWindowAlive(int fd, std::int64_t deadlineNs, Message* message)
{
    // Most answers come well within the first slice; the window is let go
    // on only for longer waits.
    constexpr std::int64_t kSliceNs = 50'000'000;
    OutsideWait wait;
    for (;;) {
        const std::int64_t slice = std::min(deadlineNs, protocol::monotonicNs() + kSliceNs);
        const protocol::IoResult result = receiveFromEngine(fd, slice, message);
        if (result != protocol::IoResult::TimedOut || protocol::monotonicNs() >= deadlineNs)
            return result;
        wait.keepWindowAlive();
    }
}

} // namespace

void MediaEngine::setOptions(const Options& options) { engineOptions = options; }
MediaEngine::Options MediaEngine::options() { return engineOptions; }

MediaEngine::MediaEngine(QObject* parent) : QObject(parent)
{
    // Restarted by every report: it fires only when the reports stop.
    reportWatch_.setSingleShot(true);
    // A coarse timer may fire a little early, which would put the alarm off
    // by a whole interval.
    reportWatch_.setTimerType(Qt::PreciseTimer);
    reportWatch_.setInterval(deadlines::kWindowReportSilence);
    connect(&reportWatch_, &QTimer::timeout, this, &MediaEngine::checkReports);
}

MediaEngine::~MediaEngine()
{
    notifier_.reset();
    outputNotifier_.reset();
    process_.reset();
    output_.reset();
}

void MediaEngine::start()
{
    QString error;
    if (!engineOptions.fakeSink && !output_) {
        // Called on the output's thread: the word is carried over to this one.
        output_ = std::make_unique<SoundOutput>(SoundOutput::Events{
            [this](double volume) {
                QMetaObject::invokeMethod(this, [this, volume] {
                    if (volume != std::exchange(volume_, volume))
                        emit volumeChanged(volume);
                }, Qt::QueuedConnection);
            },
            [this](int generation) {
                QMetaObject::invokeMethod(this, [this, generation] { ringBroken(generation); },
                                          Qt::QueuedConnection);
            }});
    }
    if (output_)
        output_->prepare();
    if (!process_) {
        QStringList arguments;
        if (engineOptions.fakeSink)
            arguments << QStringLiteral("--fake-sink");
        if (!engineOptions.confineRegistry)
            arguments << QStringLiteral("--open-registry");
        for (const QString& feature : engineOptions.hiddenFeatures)
            arguments << QStringLiteral("--hide-feature=") + feature;
        std::string why;
        std::optional<ring::Shared> ring = output_ ? ring::Shared::create(&why) : std::nullopt;
        std::vector<std::pair<int, int>> handed;
        if (output_) {
            if (ring)
                handed = {{ring->memoryFd(), ring::kMemoryFd},
                          {ring->toWindowFd(), ring::kToWindowFd},
                          {ring->toEngineFd(), ring::kToEngineFd}};
        }
        process_ = EngineProcess::start(enginePath(), arguments, handed, &error);
        trace::mark("window", "engine started");
        ready_ = false;
        ++generation_;
        if (process_ && ring)
            output_->attach(ring::Consumer(std::move(*ring)), generation_);
        if (process_) {
            notifier_ = std::make_unique<QSocketNotifier>(process_->socket(), QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, &MediaEngine::drainEvents);
            outputNotifier_ = std::make_unique<QSocketNotifier>(process_->output(), QSocketNotifier::Read);
            EngineProcess* process = process_.get();
            QSocketNotifier* notifier = outputNotifier_.get();
            connect(notifier, &QSocketNotifier::activated, this, [process, notifier] {
                if (!process->passOutputOn())
                    notifier->setEnabled(false);
            });
        }
    }
}

bool MediaEngine::ensureRunning(QString* error)
{
    if (!process_) {
        start();
        if (!process_) {
            *error = MediaErrors::mediaSystemUnavailable(
                QStringLiteral("its engine %1 cannot be started").arg(QDir::toNativeSeparators(enginePath())));
            return false;
        }
    }
    if (ready_)
        return true;
    Message hello;
    const std::int64_t deadline = protocol::monotonicNs() + std::chrono::nanoseconds(deadlines::kWindowStart).count();
    if (receiveKeepingWindowAlive(process_->socket(), deadline, &hello) == protocol::IoResult::Ok
        && handleHello(hello))
        return true;
    dropEngine();
    *error = MediaErrors::mediaSystemUnavailable(QStringLiteral("its engine did not start"));
    return false;
}

MediaEngine::Reply MediaEngine::request(Type type, protocol::Writer body, std::chrono::milliseconds timeout, Activity activity,
                                        const std::vector<int>& descriptors)
{
    // The window is kept alive while this waits: nothing of this object's
    // own may run in between.
    const QScopedValueRollback<bool> busy(busy_, true);
    QString error;
    if (!ensureRunning(&error)) {
        applyStatus({});
        throw EMCIDeviceError(error);
    }
    const std::uint32_t id = ++lastId_;
    const std::int64_t deadline = protocol::monotonicNs() + std::chrono::nanoseconds(timeout).count();
    const protocol::IoResult sent = protocol::send(process_->socket(), type, id, body.take(), descriptors);
    if (sent != protocol::IoResult::Ok)
        throw EMCIDeviceError(engineFailed(activity, sent));
    for (;;) {
        Message message;
        const protocol::IoResult received = receiveKeepingWindowAlive(process_->socket(), deadline, &message);
        if (received != protocol::IoResult::Ok)
            throw EMCIDeviceError(engineFailed(activity, received));
        if (message.type != Type::Reply) {
            if (!handleEvent(message))
                throw EMCIDeviceError(engineFailed(activity, protocol::IoResult::Garbage));
            continue;
        }
        protocol::Reader reader(message.body);
        Reply reply;
        reply.failure = reader.failure();
        reply.detail = QString::fromStdString(reader.str());
        const protocol::Status status = reader.status();
        if (!reader.ok() || message.id != id)
            throw EMCIDeviceError(engineFailed(activity, protocol::IoResult::Garbage));
        applyStatus(status);
        return reply;
    }
}

bool MediaEngine::handleHello(const Message& message)
{
    if (ready_ || message.type != Type::Hello)
        return false;
    protocol::Reader reader(message.body);
    ready_ = reader.u32() == protocol::kVersion && reader.ok();
    trace::mark("window", "engine ready");
    return ready_;
}

bool MediaEngine::handleEvent(const Message& message)
{
    if (!ready_)
        return handleHello(message);
    protocol::Reader reader(message.body);
    switch (message.type) {
    case Type::Status: {
        const protocol::Status status = reader.status();
        if (!reader.ok())
            return false;
        applyStatus(status);
        return true;
    }
    case Type::PlaybackError: {
        const Failure failure = reader.failure();
        const QString detail = QString::fromStdString(reader.str());
        const protocol::Status status = reader.status();
        if (!reader.ok())
            return false;
        const QString path = path_;
        applyStatus(status);
        emit playbackFailed(MediaErrors::playbackFailed(path, failure, detail));
        return true;
    }
    case Type::Tags: {
        protocol::Tags tags = reader.tags();
        if (!reader.ok())
            return false;
        tags_ = std::move(tags);
        return true;
    }
    default:
        return false;
    }
}

void MediaEngine::drainEvents()
{
    while (process_ && !busy_) {
        Message message;
        const protocol::IoResult result = receiveFromEngine(process_->socket(), 0, &message);
        if (result == protocol::IoResult::TimedOut)
            return;
        if (result != protocol::IoResult::Ok || message.type == Type::Reply || !handleEvent(message)) {
            // Gone or garbled with no command waiting: said only when a file
            // was open, since nothing else was lost.
            const bool wasOpen = isOpen();
            const QString message = engineFailed(
                Activity::Playing, result == protocol::IoResult::Ok ? protocol::IoResult::Garbage : result);
            if (wasOpen)
                emit playbackFailed(message);
            return;
        }
    }
}

void MediaEngine::checkReports()
{
    if (!process_ || mode() != Mode::Playing)
        return;
    if (!busy_ && msSince(statusAtNs_) >= deadlines::kWindowReportSilence.count())
        emit playbackFailed(engineFailed(Activity::Playing, protocol::IoResult::TimedOut));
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

QString MediaEngine::engineFailed(Activity activity, protocol::IoResult result)
{
    const QString message = MediaErrors::engineStopped(path_, activity == Activity::Opening);
    const bool wasReady = ready_;
    const int status = dropEngine();
    using Kind = Loss::Kind;
    loss_.kind = result == protocol::IoResult::TimedOut ? Kind::Hung
        : result == protocol::IoResult::Garbage        ? Kind::Garbled
                                                       : Kind::Died;
    // Killed by us only when it was hung; otherwise it had died already.
    loss_.signal = loss_.kind == Kind::Died && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ++loss_.count;
    applyStatus({});
    // A fresh engine warms up while the person reads the error; one that
    // never got ready is not started again until asked for.
    if (wasReady)
        start();
    return message;
}

void MediaEngine::replaceHungEngine()
{
    dropEngine();
    loss_ = {Loss::Kind::Hung, 0, loss_.count + 1};
    start();
}

int MediaEngine::dropEngine()
{
    notifier_.reset();
    outputNotifier_.reset();
    const int status = process_ ? process_->kill() : 0;
    process_.reset();
    ready_ = false;
    if (output_)
        output_->detach();
    return status;
}

void MediaEngine::ringBroken(int generation)
{
    if (!process_ || generation != generation_)
        return;
    if (busy_) {
        // A request waits for this engine: it finds it gone and says so.
        ::kill(process_->pid(), SIGKILL);
        return;
    }
    const bool wasOpen = isOpen();
    const QString message = engineFailed(Activity::Playing, protocol::IoResult::Garbage);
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

    path_ = path;
    tags_ = {};
    protocol::Writer body;
    body.str(name.toStdString());
    trace::mark("window", "open sent");
    const Reply reply = request(Type::Open, std::move(body), deadlines::kWindowOpen, Activity::Opening, {file.get()});
    trace::mark("window", "open answered");
    if (reply.failure == Failure::None) {
        path_ = path;
        // The mixer lists the stream by the file's title, or its name.
        if (output_)
            output_->setNames(tags_.title.empty() ? QFileInfo(path).fileName().toStdString() : tags_.title,
                              tags_.artist);
        return;
    }
    if (reply.failure == Failure::TimedOut) {
        // A decoder that never answers may keep a thread of the engine
        // spinning for ever: the next file gets a fresh engine.
        replaceHungEngine();
    }
    applyStatus({});
    throw EMCIDeviceError(MediaErrors::openFailed(path, reply.failure, reply.detail));
}

void MediaEngine::close()
{
    if (!process_ || !isOpen()) {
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

void MediaEngine::pause() { request(Type::PauseOrResume, {}, deadlines::kWindowCommand, Activity::Playing); }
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
