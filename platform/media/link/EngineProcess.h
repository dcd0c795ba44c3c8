#pragma once

// One running media engine: its process and the window's end of the socket
// pair it was given. Gone with this object: asked to leave by closing the
// socket, killed if it does not within a moment, and reaped either way.

#include "UniqueFd.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

class EngineProcess {
public:
    // Starts `program` with `arguments`, its end of a new socket pair as
    // descriptor 3, and each of `handed` (a descriptor of ours, the number
    // the engine gets) beside it. Null, with `error` set, when it cannot start.
    static std::unique_ptr<EngineProcess> start(const QString& program, const QStringList& arguments,
                                                const std::vector<std::pair<int, int>>& handed, QString* error);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    int socket() const { return socket_.get(); }
    pid_t pid() const { return pid_; }
    // What the engine prints (its standard output and error) arrives here:
    // pass it on to ours, line by line, marked as the engine's. False once
    // the engine closed it.
    int output() const { return output_.get(); }
    bool passOutputOn();
    // Kills the engine at once (it may be hung), reaps it and returns its
    // wait status (which says whether it had died on its own, and how).
    int kill();

private:
    EngineProcess(pid_t pid, UniqueFd socket, UniqueFd output)
        : pid_(pid), socket_(std::move(socket)), output_(std::move(output))
    {
    }
    bool reapWithin(int ms);

    pid_t pid_;
    UniqueFd socket_;
    UniqueFd output_;
    std::string pending_;
};
