/*
 * Runs the engine's side of the socket on a GLib main loop: a readable socket leads to onReadable,
 * then to handle, which drives the player and answers under the request's id. Messages sent with
 * id 0 are unasked: Hello, Status, Tags and PlaybackError. The player's callbacks and each
 * answered request end in followPlayback, which ties the report timer to the Playing mode. run
 * blocks until receiving fails or handle refuses a message.
 */
#include "EngineServer.h"

#include "Deadlines.h"
#include "Trace.h"

#include <glib-unix.h>

using protocol::Failure;
using protocol::Message;
using protocol::Type;

EngineServer::EngineServer(int fd, std::string startError)
    : fd_(fd),
      startError_(std::move(startError)),
      player_(housekeeping_, [this] { sendStatus(); followPlayback(); },
              [this](Failure failure, const std::string& detail) {
                  protocol::Writer body;
                  body.i64(std::int64_t(failure)).str(detail).status(player_.status());
                  send(Type::PlaybackError, 0, body);
                  followPlayback();
              }),
      loop_(g_main_loop_new(nullptr, FALSE))
{
}

EngineServer::~EngineServer()
{
    // Both sources call back with a bare pointer to this, so they go first. The player is closed
    // here, while every member still exists, because its callbacks use reportTimer_, which is
    // declared after player_ and so destroyed before it.
    reportTimer_.reset();
    socketWatch_.reset();
    player_.close();
    g_main_loop_unref(loop_);
}

void EngineServer::prepare(const MediaSystem::WarmUpFiles& files)
{
    // With a start error the player is left alone; handle refuses each open with the same text.
    if (startError_.empty())
        player_.prepare(files);
}

void EngineServer::run()
{
    // Hello is sent before the socket is watched, so it precedes every reply.
    protocol::Writer hello;
    hello.u32(protocol::kVersion);
    send(Type::Hello, 0, hello);
    GSource* watch = g_unix_fd_source_new(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(watch, G_SOURCE_FUNC(&EngineServer::onReadable), this, nullptr);
    socketWatch_ = AttachedSource(watch);
    g_main_loop_run(loop_);
}

void EngineServer::send(Type type, std::uint32_t id, protocol::Writer& body)
{
    // A window that is gone ends the loop through its closed socket.
    protocol::send(fd_, type, id, body.take());
}

void EngineServer::sendStatus()
{
    protocol::Writer body;
    body.status(player_.status());
    send(Type::Status, 0, body);
}

void EngineServer::followPlayback()
{
    const bool playing = player_.mode() == protocol::Mode::Playing;
    // A timer already running is kept. Restarting it here would begin the interval again at every
    // request and status, and frequent ones could hold the next report back indefinitely.
    if (playing && !reportTimer_) {
        GSource* timer = g_timeout_source_new(deadlines::kEngineReportInterval.count());
        g_source_set_callback(timer, &EngineServer::onReportDue, this, nullptr);
        reportTimer_ = AttachedSource(timer);
    } else if (!playing) {
        reportTimer_.reset();
    }
}

gboolean EngineServer::onReportDue(gpointer self)
{
    static_cast<EngineServer*>(self)->sendStatus();
    return G_SOURCE_CONTINUE;
}

gboolean EngineServer::onReadable(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<EngineServer*>(data);
    Message request;
    const protocol::IoResult result = protocol::receive(self->fd_, 0, &request);
    if (result == protocol::IoResult::TimedOut)
        return G_SOURCE_CONTINUE; // woken for nothing
    if (result != protocol::IoResult::Ok || !self->handle(request)) {
        // Removing the source only detaches it from the loop; socketWatch_ still holds its
        // reference until the destructor.
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// False means the message broke the protocol: no reply is sent and the loop ends. A file that
// fails to open is an ordinary outcome instead, reported through failure and detail in the reply.
bool EngineServer::handle(Message& request)
{
    protocol::Reader args(request.body);
    Failure failure = Failure::None;
    std::string detail;
    switch (request.type) {
    case Type::Open: {
        trace::mark("engine", "open received");
        // The path is only for messages; the file comes as its descriptor.
        args.str();
        if (!args.ok() || request.descriptors.size() != 1)
            return false;
        if (!startError_.empty()) {
            failure = Failure::MediaSystemUnavailable;
            detail = startError_;
            break;
        }
        // The deadline is a point in time, not a span: the monotonic clock counts microseconds, so
        // the allowance is converted to them before it is added.
        const Player::OpenResult result =
            player_.open(std::move(request.descriptors.front()), g_get_monotonic_time() + std::chrono::microseconds(deadlines::kEngineOpen).count());
        failure = result.failure;
        detail = result.detail;
        // Tags go out ahead of the reply, so the window receives them before it learns that the
        // open succeeded.
        if (failure == Failure::None) {
            protocol::Writer tags;
            tags.tags(player_.tags());
            send(Type::Tags, 0, tags);
        }
        break;
    }
    case Type::Seek: {
        // Checked before seeking, so that a body too short for a position never moves the player.
        const std::int64_t ms = args.i64();
        if (!args.ok())
            return false;
        player_.seek(ms);
        break;
    }
    case Type::Close: player_.close(); break;
    case Type::Play:
        trace::mark("engine", "play received");
        player_.play();
        break;
    case Type::PauseOrResume:
        // Only Paused resumes; in every other mode the request goes to pause().
        if (player_.mode() == protocol::Mode::Paused)
            player_.resume();
        else
            player_.pause();
        break;
    case Type::Stop: player_.stop(); break;
    case Type::SeekToEnd: player_.seekToEnd(); break;
    case Type::Length: player_.length(); break;
    default:
        return false; // not a request
    }
    if (!args.ok())
        return false;
    protocol::Writer reply;
    // The status is read after the request has run. Only Open sets failure; other requests answer
    // with None and an empty detail.
    reply.i64(std::int64_t(failure)).str(detail).status(player_.status());
    send(Type::Reply, request.id, reply);
    followPlayback();
    return true;
}
