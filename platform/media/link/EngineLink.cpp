/*
 * Runs one engine process at a time and exchanges messages with it over a socket. start() spawns
 * it without waiting; request() first waits for its hello, then for the reply that carries its own
 * id, and drainEvents() reads what arrives while no request waits. Both readers pass messages that
 * are not replies through handleEvent(), and treat one it refuses as the loss of the engine.
 * `busy_` keeps the two from reading the socket at the same time.
 */
#include "EngineLink.h"

#include "Deadlines.h"
#include "EngineProcess.h"
#include "Events.h"
#include "Trace.h"

#include <QCoreApplication>
#include <QDir>
#include <QScopedValueRollback>
#include <QSocketNotifier>

#include <csignal>
#include <string>
#include <utility>

#include <sys/wait.h>

using protocol::Message;
using protocol::Type;

namespace {

// Shared by every link in the process and read in start(), so a change reaches the next engine,
// not one already running.
EngineLink::Options engineOptions;

QString enginePath()
{
    return QDir(QCoreApplication::applicationDirPath())
        .filePath(QStringLiteral(MELODIN_ENGINE_RELATIVE_DIR "/melodin-engine"));
}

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
        // A timeout of 120 ms gives slices that end near 50, 100 and 120 ms. A slice that runs out
        // before the deadline only gives the window its turn; the caller sees TimedOut once the
        // whole deadline has passed.
        const std::int64_t slice = std::min(deadlineNs, protocol::monotonicNs() + kSliceNs);
        const protocol::IoResult result = receiveFromEngine(fd, slice, message);
        if (result != protocol::IoResult::TimedOut || protocol::monotonicNs() >= deadlineNs)
            return result;
        wait.keepWindowAlive();
    }
}

// Turns a duration into a fixed point on the monotonic clock, so that several waits in a row can
// share one limit.
std::int64_t deadlineIn(std::chrono::milliseconds timeout)
{
    return protocol::monotonicNs() + std::chrono::nanoseconds(timeout).count();
}

} // namespace

void EngineLink::setOptions(const Options& options) { engineOptions = options; }
EngineLink::Options EngineLink::options() { return engineOptions; }

EngineLink::EngineLink(Events events) : events_(std::move(events)) {}

// Does not go through teardown(): the notifiers go first, then EngineProcess closes the socket and
// gives the engine a moment to leave by itself. ringDetached is not called.
EngineLink::~EngineLink() = default;

void EngineLink::start(bool withRing)
{
    if (process_)
        return;
    QStringList arguments;
    if (engineOptions.fakeSink)
        arguments << QStringLiteral("--fake-sink");
    if (!engineOptions.confineRegistry)
        arguments << QStringLiteral("--open-registry");
    for (const QString& feature : engineOptions.hiddenFeatures)
        arguments << QStringLiteral("--hide-feature=") + feature;
    std::string why;
    std::optional<ring::Shared> ring = withRing ? ring::Shared::create(&why) : std::nullopt;
    std::vector<std::pair<int, int>> handed;
    // Each pair is our descriptor and the number it gets in the engine. These are bare numbers, so
    // `ring` must stay alive and unmoved until the process has been spawned.
    if (ring)
        handed = {{ring->memoryFd(), ring::kMemoryFd},
                  {ring->toWindowFd(), ring::kToWindowFd},
                  {ring->toEngineFd(), ring::kToEngineFd}};
    QString error;
    process_ = EngineProcess::start(enginePath(), arguments, handed, &error);
    trace::mark("window", "engine started");
    ready_ = false;
    // Counted before ringAttached is called, so the number given out with the ring is the one
    // ringBroken() later compares.
    ++generation_;
    if (!process_)
        return;
    if (ring)
        events_.ringAttached(ring::Consumer(std::move(*ring)), generation_);
    notifier_ = std::make_unique<QSocketNotifier>(process_->socket(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &EngineLink::drainEvents);
    outputNotifier_ = std::make_unique<QSocketNotifier>(process_->output(), QSocketNotifier::Read);
    // The bare pointers stay valid for the lambda: teardown() and the destructor destroy the
    // notifier, and its connection with it, before the process.
    EngineProcess* process = process_.get();
    QSocketNotifier* notifier = outputNotifier_.get();
    connect(notifier, &QSocketNotifier::activated, this, [process, notifier] {
        // A closed pipe stays readable, so the notifier would fire without end if it were left
        // enabled.
        if (!process->passOutputOn())
            notifier->setEnabled(false);
    });
}

QString EngineLink::ensureReady()
{
    if (!process_)
        return QStringLiteral("its engine %1 cannot be started").arg(QDir::toNativeSeparators(enginePath()));
    if (ready_)
        return {};
    Message hello;
    if (receiveKeepingWindowAlive(process_->socket(), deadlineIn(deadlines::kWindowStart), &hello)
            == protocol::IoResult::Ok
        && handleHello(hello))
        return {};
    // An engine that never became ready is not counted in `loss_`. With the process gone, later
    // requests get the "cannot be started" text until start() is called again.
    teardown();
    return QStringLiteral("its engine did not start");
}

EngineLink::Answer EngineLink::request(Type type, protocol::Writer body, std::chrono::milliseconds timeout,
                                       const std::vector<int>& descriptors)
{
    // The window is kept alive while this waits: nothing of the link's own
    // may run in between.
    const QScopedValueRollback<bool> busy(busy_, true);
    Answer answer;
    answer.unavailable = ensureReady();
    if (!answer.unavailable.isEmpty())
        return answer;
    const std::uint32_t id = ++lastId_;
    // Set only after the hello, so a slow start does not use up the request's time. It covers all
    // the waiting below: events that come before the reply do not extend it.
    const std::int64_t deadline = deadlineIn(timeout);
    const protocol::IoResult sent = protocol::send(process_->socket(), type, id, body.take(), descriptors);
    if (sent != protocol::IoResult::Ok) {
        answer.restart = lose(sent);
        return answer;
    }
    for (;;) {
        Message message;
        const protocol::IoResult received = receiveKeepingWindowAlive(process_->socket(), deadline, &message);
        if (received != protocol::IoResult::Ok) {
            answer.restart = lose(received);
            return answer;
        }
        if (message.type != Type::Reply) {
            if (!handleEvent(message)) {
                answer.restart = lose(protocol::IoResult::Garbage);
                return answer;
            }
            continue;
        }
        // The fields must be read in this order. One ok() after the last read covers them all, and
        // since one request is outstanding at a time, a reply with another id counts as garbage.
        protocol::Reader reader(message.body);
        Reply reply;
        reply.failure = reader.failure();
        reply.detail = QString::fromStdString(reader.str());
        reply.status = reader.status();
        if (!reader.ok() || message.id != id) {
            answer.restart = lose(protocol::IoResult::Garbage);
            return answer;
        }
        answer.reply = std::move(reply);
        return answer;
    }
}

// Accepts one hello per engine: a second one, or another message in its place, is refused. The
// engine becomes ready only if its protocol version equals ours.
bool EngineLink::handleHello(const Message& message)
{
    if (ready_ || message.type != Type::Hello)
        return false;
    protocol::Reader reader(message.body);
    ready_ = reader.u32() == protocol::kVersion && reader.ok();
    trace::mark("window", "engine ready");
    return ready_;
}

// Returns false for a message that breaks the protocol, and the callers then drop the engine. Each
// body is checked after its last field is read and before its event is called, so handlers do not
// see half-read values.
bool EngineLink::handleEvent(const Message& message)
{
    if (!ready_)
        return handleHello(message);
    protocol::Reader reader(message.body);
    switch (message.type) {
    case Type::Status: {
        const protocol::Status status = reader.status();
        if (!reader.ok())
            return false;
        events_.status(status);
        return true;
    }
    case Type::PlaybackError: {
        const protocol::Failure failure = reader.failure();
        const QString detail = QString::fromStdString(reader.str());
        const protocol::Status status = reader.status();
        if (!reader.ok())
            return false;
        events_.playbackError(failure, detail, status);
        return true;
    }
    case Type::Tags: {
        protocol::Tags tags = reader.tags();
        if (!reader.ok())
            return false;
        events_.tags(std::move(tags));
        return true;
    }
    default:
        return false;
    }
}

void EngineLink::drainEvents()
{
    // Checked again for every message, because an event handler may have dropped the engine or
    // begun a request of its own.
    while (process_ && !busy_) {
        Message message;
        // A deadline of 0 has already passed on the monotonic clock, so TimedOut here means that
        // nothing more is queued, not that the engine hangs.
        const protocol::IoResult result = receiveFromEngine(process_->socket(), 0, &message);
        if (result == protocol::IoResult::TimedOut)
            return;
        if (result != protocol::IoResult::Ok || message.type == Type::Reply || !handleEvent(message)) {
            // Gone or garbled with no command waiting.
            events_.lost(lose(result == protocol::IoResult::Ok ? protocol::IoResult::Garbage : result));
            return;
        }
    }
}

void EngineLink::ringBroken(int generation)
{
    // A report about engine 3 that arrives once engine 4 has started is ignored, so it cannot take
    // down the new one.
    if (!process_ || generation != generation_)
        return;
    // teardown() must not run now, as request() is still using the process and its socket. Killing
    // the engine makes that wait fail, and request() then does the dropping.
    if (busy_) {
        // A request waits for this engine: it finds it gone and says so.
        ::kill(process_->pid(), SIGKILL);
        return;
    }
    events_.lost(drop(Loss::Kind::Garbled));
}

bool EngineLink::lose(protocol::IoResult result)
{
    using Kind = Loss::Kind;
    return drop(result == protocol::IoResult::TimedOut ? Kind::Hung
                    : result == protocol::IoResult::Garbage ? Kind::Garbled
                                                            : Kind::Died);
}

bool EngineLink::drop(Loss::Kind kind)
{
    // Read before teardown(), which resets `ready_`.
    const bool wasReady = ready_;
    // SIGKILL does not change the wait status of an engine that has already ended: one that
    // crashed on SIGSEGV still reports that signal, and one that exited normally gives 0.
    const int status = teardown();
    loss_.kind = kind;
    // Killed by us only when it was hung; otherwise it had died already.
    loss_.signal = kind == Loss::Kind::Died && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ++loss_.count;
    // A fresh engine warms up while the person reads the error; one that
    // never got ready is not started again until asked for.
    return wasReady;
}

int EngineLink::teardown()
{
    // The notifiers go before the descriptors they watch are closed. kill() comes before the reset
    // because it yields the wait status and leaves nothing to reap, so the destructor does not
    // wait for the engine to leave. The event goes out last, when the link already shows that no
    // engine runs.
    notifier_.reset();
    outputNotifier_.reset();
    const int status = process_ ? process_->kill() : 0;
    process_.reset();
    ready_ = false;
    events_.ringDetached();
    return status;
}
