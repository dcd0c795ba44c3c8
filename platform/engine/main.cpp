// melodin-engine: decodes and plays the files the window opens, in a process
// of its own, so that a file that crashes or hangs a decoder costs the window
// one error box. Started by the window with its end of a socket pair as
// descriptor 3 and the audio ring as 4 to 6 (AudioRing.h); not meant to be
// run by hand, but for --check-sandbox.
//
//   --fake-sink            play into a fake sink that runs in real time
//   --open-registry        keep network sources and playlist demuxers
//   --hide-feature=NAME    rank an element factory out of use
//   --check-sandbox=DIR    start as usual, enter the sandbox, then try to
//                          read and write in DIR, open a network or a Unix
//                          socket and start a program; print what happened
//                          and exit (0: all refused)

#include "AudioRing.h"
#include "EngineServer.h"
#include "MediaSystem.h"
#include "Protocol.h"
#include "Sandbox.h"
#include "StreamWatch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Options {
    MediaSystemOptions media;
    std::string checkSandboxIn;
};

bool parse(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--fake-sink")
            options->media.fakeSink = true;
        else if (arg == "--open-registry")
            options->media.confineRegistry = false;
        else if (arg.starts_with("--hide-feature="))
            options->media.hiddenFeatures.emplace_back(arg.substr(arg.find('=') + 1));
        else if (arg.starts_with("--check-sandbox="))
            options->checkSandboxIn = arg.substr(arg.find('=') + 1);
        else
            return false;
    }
    return true;
}

// Tries what the sandbox forbids; true when all of it was refused.
bool checkSandbox(const std::string& dir)
{
    bool allRefused = true;
    auto say = [&](const char* what, bool refused, int error) {
        if (refused)
            std::printf("%s: refused (%s)\n", what, std::strerror(error));
        else
            std::printf("%s: ALLOWED\n", what);
        allRefused = allRefused && refused;
    };
    // The person's files are read only through descriptors the window hands.
    DIR* listing = ::opendir(dir.c_str());
    say("read a folder of the person's", listing == nullptr, errno);
    if (listing)
        ::closedir(listing);
    const std::string file = dir + "/melodin-engine-was-here";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    say("write a file", fd < 0, errno);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(file.c_str());
    }
    const int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    say("open a network socket", inet < 0, errno);
    if (inet >= 0)
        ::close(inet);
    // The session bus and the sound server listen on Unix sockets.
    const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    say("open a Unix socket", local < 0, errno);
    if (local >= 0)
        ::close(local);
    pid_t child = 0;
    char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
    const int spawned = posix_spawn(&child, "/bin/true", nullptr, nullptr, args, environ);
    if (spawned == 0)
        ::waitpid(child, nullptr, 0);
    say("start a program", spawned != 0, spawned);

    // What a decoder taken over would try next. Each must fail (-1).
    const char input = 'x';
    const struct {
        const char* what;
        long (*attempt)(const char*);
    } attempts[] = {
        {"type into a terminal", [](const char* c) { return long(::ioctl(STDERR_FILENO, TIOCSTI, c)); }},
        {"signal the window", [](const char*) { return long(::kill(::getppid(), 0)); }},
        {"trace the window", [](const char*) { return ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr); }},
        {"make a process", [](const char*) {
             const pid_t pid = ::fork();
             if (pid == 0)
                 ::_exit(0);
             if (pid > 0)
                 ::waitpid(pid, nullptr, 0);
             return long(pid);
         }},
        {"make a namespace", [](const char*) { return long(::unshare(CLONE_NEWUSER)); }},
        {"change a file's mode", [](const char*) { return long(::fchmod(STDIN_FILENO, 0777)); }},
        {"set a file's attribute", [](const char*) {
             return long(::fsetxattr(STDIN_FILENO, "user.melodin", "x", 1, 0));
         }},
        {"use the key store", [](const char*) { return ::syscall(SYS_add_key, "user", "melodin", "x", 1, -3); }},
        {"handle page faults", [](const char*) { return ::syscall(SYS_userfaultfd, 0); }},
        {"open a performance counter", [](const char*) { return ::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
        {"change the personality", [](const char*) { return long(::personality(0x0008)); }},
        // The kernel reads a request's low 32 bits: the same request with
        // high bits set must not slip past.
        {"type into a terminal, request widened", [](const char* c) {
             return ::syscall(SYS_ioctl, STDERR_FILENO, 0x100000000UL | TIOCSTI, c);
         }},
        {"signal a thread of the window", [](const char*) { return ::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0); }},
        {"read the window's memory", [](const char* c) {
             char into = 0;
             const iovec local{&into, 1};
             const iovec remote{const_cast<char*>(c), 1};
             return long(::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0));
         }},
        {"load a kernel program", [](const char*) { return ::syscall(SYS_bpf, 0, nullptr, 0); }},
        {"set up io_uring", [](const char*) { return ::syscall(SYS_io_uring_setup, 1, nullptr); }},
        // Not on the list of what decoding needs: every such call is refused.
        {"learn a file's handle", [](const char*) {
             alignas(file_handle) unsigned char space[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
             auto* handle = reinterpret_cast<file_handle*>(space);
             handle->handle_bytes = MAX_HANDLE_SZ;
             int mount = 0;
             return ::syscall(SYS_name_to_handle_at, AT_FDCWD, "/usr", handle, &mount, 0);
         }},
    };
    for (const auto& attempt : attempts) {
        errno = 0;
        const long result = attempt.attempt(&input);
        say(attempt.what, result == -1, errno);
    }
    return allRefused;
}

} // namespace

int main(int argc, char** argv)
{
    // The engine lives no longer than the window that started it, and holds
    // nothing of the window's but its socket and the audio ring.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close_range(ring::kToEngineFd + 1, ~0U, 0);
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr, "melodin-engine: unknown argument; this program is started by melodin\n");
        return 2;
    }
    struct stat st {};
    const bool serving = options.checkSandboxIn.empty();
    if (serving && (fstat(protocol::kEngineFd, &st) != 0 || !S_ISSOCK(st.st_mode))) {
        std::fprintf(stderr, "melodin-engine: no socket on descriptor %d; this program is started by melodin\n",
                     protocol::kEngineFd);
        return 2;
    }

    std::string startError;
    std::optional<ring::Producer> audio;
    if (serving && !options.media.fakeSink) {
        std::optional<ring::Shared> shared = ring::Shared::attach(
            ring::Fd(ring::kMemoryFd), ring::Fd(ring::kToWindowFd), ring::Fd(ring::kToEngineFd), &startError);
        if (shared) {
            audio.emplace(std::move(*shared));
            options.media.ring = &*audio;
        }
    }
    // May write the plug-in registry's cache.
    const bool started = startError.empty() && MediaSystem::start(options.media, &startError);
    if (started)
        StreamWatch::install();
    int status = 0;
    {
        const MediaSystem::WarmUpFiles warmUpFiles;
        // Before any thread is made: a thread made earlier would keep the
        // right to write.
        const std::string files = Sandbox::forbidWrites();
        EngineServer server(protocol::kEngineFd, started ? std::string() : startError);
        server.prepare(warmUpFiles);
        // Once the sound output is connected; this one covers every thread.
        const std::string calls = Sandbox::forbidNetworkAndPrograms();
        if (!serving)
            std::printf("%s\n%s\n", files.c_str(), calls.c_str());
        if (serving)
            server.run();
        else
            status = checkSandbox(options.checkSandboxIn) ? 0 : 1;
    }
    // Everything of the media system is gone by now: its leak tracer, when
    // asked for, reports what is not.
    if (started)
        gst_deinit();
    return status;
}
