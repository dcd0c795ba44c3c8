#include "EngineProcess.h"

#include "Protocol.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long a leaving engine may take to stop its pipeline and go.
constexpr int kLeaveTimeoutMs = 1000;

// RAII for the spawn attributes and file actions.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

std::unique_ptr<EngineProcess> EngineProcess::start(const QString& program, const QStringList& arguments,
                                                    const std::vector<std::pair<int, int>>& handed, QString* error)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    UniqueFd mine(pair[0]);
    const UniqueFd theirs(pair[1]);
    // Every descriptor handed over is first moved above the numbers the
    // engine gets: duplicating one onto itself would leave it to close on
    // exec, and onto another that is still to be handed would lose that one.
    constexpr int kAbove = 16;
    std::vector<std::pair<UniqueFd, int>> moved;
    moved.emplace_back(UniqueFd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kAbove)), protocol::kEngineFd);
    for (const auto& [fd, as] : handed)
        moved.emplace_back(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, kAbove)), as);
    // What the engine prints comes to us through a pipe: it never holds
    // our terminal, whose input a process on it could fill.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    UniqueFd said(output[0]);
    UniqueFd says(output[1]);
    ::fcntl(said.get(), F_SETFL, O_NONBLOCK);
    moved.emplace_back(UniqueFd(::fcntl(says.get(), F_DUPFD_CLOEXEC, kAbove)), STDOUT_FILENO);
    moved.emplace_back(UniqueFd(::fcntl(says.get(), F_DUPFD_CLOEXEC, kAbove)), STDERR_FILENO);
    for (const auto& [fd, as] : moved)
        if (fd.get() < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return nullptr;
        }

    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> argBytes{path};
    for (const QString& argument : arguments)
        argBytes.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& bytes : argBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    for (const auto& [fd, as] : moved)
        posix_spawn_file_actions_adddup2(&setup.actions, fd.get(), as);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // A session of its own: no controlling terminal to inject input into.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.constData(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawned != 0) {
        *error = QStringLiteral("%1: %2").arg(program, QString::fromLocal8Bit(std::strerror(spawned)));
        return nullptr;
    }
    return std::unique_ptr<EngineProcess>(new EngineProcess(pid, std::move(mine), std::move(said)));
}

EngineProcess::~EngineProcess()
{
    // A closed socket asks the engine to leave; one that does not is hung.
    socket_.reset();
    if (pid_ > 0 && !reapWithin(kLeaveTimeoutMs))
        kill();
    passOutputOn();
}

bool EngineProcess::passOutputOn()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        pending_.append(chunk, std::size_t(n));
        // Whole lines, each marked as the engine's unless the engine marked
        // it itself; a line that never ends goes out in pieces.
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos || pending_.size() >= sizeof chunk) {
            const std::size_t length = end == std::string::npos ? pending_.size() : end;
            const std::string_view line(pending_.data(), length);
            const bool marked = line.starts_with("melodin-") || line.starts_with("(melodin-engine:");
            std::fprintf(stderr, "%s%.*s\n", marked ? "" : "melodin-engine| ", int(line.size()), line.data());
            pending_.erase(0, end == std::string::npos ? length : length + 1);
        }
    }
}

int EngineProcess::kill()
{
    if (pid_ <= 0)
        return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

bool EngineProcess::reapWithin(int ms)
{
    for (int waited = 0;; waited += 5) {
        const pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
        if (done == pid_ || (done < 0 && errno != EINTR)) {
            pid_ = -1;
            return true;
        }
        if (waited >= ms)
            return false;
        ::usleep(5000);
    }
}
