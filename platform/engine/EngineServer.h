#pragma once

// Serves the window over the inherited socket: one request at a time, each
// answered with the state after it, and unasked reports while playing.

#include "GstHandle.h"
#include "Housekeeping.h"
#include "MediaSystem.h"
#include "Player.h"
#include "Protocol.h"

#include <string>

class EngineServer {
public:
    // `startError` is set when the media system could not start: every open
    // then fails with it.
    EngineServer(int fd, std::string startError);
    ~EngineServer();
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    // The warm-up, before the sandbox is complete.
    void prepare(const MediaSystem::WarmUpFiles& files);
    // Says hello, then serves until the window closes its end or sends
    // something that is not the protocol.
    void run();

private:
    static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
    static gboolean onReportDue(gpointer self);
    bool handle(protocol::Message& request);
    void send(protocol::Type type, std::uint32_t id, protocol::Writer& body);
    void sendStatus();
    void followPlayback();

    int fd_;
    std::string startError_;
    // Before the player, which tells it of files, and before any thread.
    Housekeeping housekeeping_;
    Player player_;
    GMainLoop* loop_ = nullptr;
    AttachedSource socketWatch_;
    AttachedSource reportTimer_;
};
