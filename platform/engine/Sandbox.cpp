#include "Sandbox.h"

#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Rights of later Landlock versions than the headers of this system know.
constexpr std::uint64_t kFsTruncate = 1ULL << 14;                // version 3
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;     // version 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;                 // version 6

// The kernel's ruleset attribute as of version 6; older kernels are given
// only the leading fields they know.
struct RulesetAttr {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

void report(const std::string& line) { std::fprintf(stderr, "melodin-engine: %s\n", line.c_str()); }

long threadCount()
{
    long threads = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Threads: %ld", &threads) == 1)
                break;
        std::fclose(status);
    }
    return threads;
}

// What the engine reads after its start, besides the descriptors it is
// handed: its libraries and plug-ins, the sound font, their configuration,
// and its own entries in /proc. Not the person's files, nor the runtime
// folder where the session bus and the sound server listen.
constexpr const char* kReadable[] = {"/usr", "/lib", "/lib64", "/etc", "/proc/self", "/sys/devices/system/cpu"};

// Grants reading under `path`, when it exists.
bool allowReading(int ruleset, const char* path)
{
    const int dir = ::open(path, O_PATH | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = dir;
    const long added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::close(dir);
    return added == 0;
}

// The engine writes nothing: it plays what it is given, and the one temporary
// file of its warm-up is gone before this. It reads only the system's
// folders; the files a person chose come as descriptors. Rights handled with
// no rule that grants them are refused everywhere.
std::string restrictFileSystem()
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        const std::string line = std::string("Landlock is not available (") + std::strerror(errno)
            + "): the file system stays writable to the engine";
        report(line);
        return line;
    }
    if (const long threads = threadCount(); threads != 1)
        report("Landlock holds only for the threads made from now on, and " + std::to_string(threads)
               + " are running");
    RulesetAttr attr;
    attr.handledAccessFs = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR
        | LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR
        | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR
        | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO
        | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        attr.handledAccessFs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        attr.handledAccessFs |= kFsTruncate;
    // Version 6 also confines abstract Unix sockets (a session bus may
    // listen on one) and signals to the engine itself.
    std::size_t size = sizeof attr.handledAccessFs;
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof attr;
    }
    const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) {
        const std::string line = std::string("Landlock refused the rules (") + std::strerror(errno) + ")";
        report(line);
        return line;
    }
    bool granted = true;
    for (const char* path : kReadable)
        granted = allowReading(ruleset, path) && granted;
    if (!granted) {
        const std::string line = std::string("Landlock refused a folder to read (") + std::strerror(errno) + ")";
        report(line);
        ::close(ruleset);
        return line;
    }
    const long restricted = syscall(SYS_landlock_restrict_self, ruleset, 0);
    const int savedErrno = errno;
    ::close(ruleset);
    if (restricted != 0) {
        const std::string line = std::string("Landlock could not restrict the engine (")
            + std::strerror(savedErrno) + ")";
        report(line);
        return line;
    }
    return "Landlock version " + std::to_string(abi) + ": no writes anywhere, reads only in the system's folders"
        + (abi >= 6 ? "; no abstract Unix sockets or signals outside the engine" : "");
}

// RAII for a libseccomp filter context.
class SeccompFilter {
public:
    explicit SeccompFilter(std::uint32_t defaultAction) : ctx_(seccomp_init(defaultAction)) {}
    ~SeccompFilter()
    {
        if (ctx_)
            seccomp_release(ctx_);
    }
    SeccompFilter(const SeccompFilter&) = delete;
    SeccompFilter& operator=(const SeccompFilter&) = delete;
    scmp_filter_ctx get() const { return ctx_; }

private:
    scmp_filter_ctx ctx_;
};

// What a decoding process does: its memory, its threads and their
// scheduling, the time, signals to itself, and reads and writes on the
// descriptors it holds or opens for reading (Landlock decides which files).
// The calls every format, jumps, MIDI, a server restart and a clean exit make,
// under the sanitizers too, and calls of the same harmless kinds that rarer
// paths of the same libraries make. Everything else answers "not here",
// which libraries that probe take in their stride.
constexpr const char* kAllowed[] = {
    // descriptors and files
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "lseek", "close", "close_range",
    "dup", "dup2", "dup3", "fcntl", "fstat", "newfstatat", "stat", "lstat", "statx", "fstatfs", "statfs",
    "open", "openat", "access", "faccessat", "faccessat2", "readlink", "readlinkat", "getdents64", "getcwd",
    "fadvise64", "fsync", "fdatasync", "pipe", "pipe2", "eventfd2",
    // waiting
    "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
    "epoll_pwait2", "futex", "futex_waitv", "nanosleep", "clock_nanosleep", "sched_yield",
    // the control socket, and the pairs GStreamer wakes its threads with
    "recvmsg", "recvfrom", "sendmsg", "sendto", "socketpair", "shutdown", "getsockopt", "setsockopt",
    "getsockname", "getpeername",
    // memory
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "mlock", "munlock", "mincore", "membarrier",
    "get_mempolicy", "set_mempolicy",
    // threads (clone is below, threads only) and their scheduling
    "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "exit", "exit_group", "gettid",
    "sched_getaffinity", "sched_setaffinity", "sched_getattr", "sched_setattr", "sched_getparam",
    "sched_setparam", "sched_getscheduler", "sched_setscheduler", "sched_get_priority_max",
    "sched_get_priority_min", "getpriority", "setpriority", "prctl", "arch_prctl",
    // signals, to this process only (kill and tgkill are below)
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "rt_sigtimedwait", "sigaltstack", "restart_syscall",
    // who and when
    "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
    "getpgrp", "getpgid", "getsid", "uname", "sysinfo", "getrusage", "getrlimit", "prlimit64", "times",
    "clock_gettime", "clock_getres", "gettimeofday", "time", "getrandom", "umask",
};

std::string restrictSystemCalls()
{
    SeccompFilter filter(SCMP_ACT_ERRNO(ENOSYS));
    scmp_filter_ctx ctx = filter.get();
    int rc = ctx ? 0 : -ENOMEM;
    // Threads of the media system made before this (its thread pools) take
    // the filter too.
    if (rc == 0)
        rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    // Adds a rule, unless one before it failed.
    const auto rule = [&](std::uint32_t action, int call, auto... conditions) {
        if (rc == 0)
            rc = seccomp_rule_add(ctx, action, call, sizeof...(conditions), conditions...);
    };
    for (const char* name : kAllowed)
        if (const int call = seccomp_syscall_resolve_name(name); call != __NR_SCMP_ERROR)
            rule(SCMP_ACT_ALLOW, call);
    // Refused by name, with an answer that says so, what a decoder taken
    // over would try first: sockets that reach a session bus or a sound
    // server (which run code of the caller's choice), programs, processes,
    // other processes' memory, the kernel's key store, tracing and debugging
    // interfaces, namespaces and mounts, the modes, owners and attributes of
    // files (Landlock does not cover those, and a handed descriptor is the
    // person's file), and io_uring, which works out of this filter's sight.
    for (const int call : {SCMP_SYS(socket), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                           SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(execve), SCMP_SYS(execveat)})
        rule(SCMP_ACT_ERRNO(EACCES), call);
    for (const int call :
         {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv),
          SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal),
          SCMP_SYS(tkill), SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(bpf),
          SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd), SCMP_SYS(personality), SCMP_SYS(unshare),
          SCMP_SYS(setns), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot),
          SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown),
          SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(setxattr), SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr),
          SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr), SCMP_SYS(io_uring_setup),
          SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
        rule(SCMP_ACT_ERRNO(EPERM), call);
    // A filter cannot read clone3's flags, so clone3 answers "not here" (it
    // is not on the list) and the C library makes its threads with clone
    // instead; and threads are all the engine makes, never a process.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
    // Signals for the engine itself only: not the window, nor any other
    // process of the person's.
    const auto self = scmp_datum_t(::getpid());
    for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill)}) {
        rule(SCMP_ACT_ALLOW, call, SCMP_A0(SCMP_CMP_EQ, self));
        rule(SCMP_ACT_ERRNO(EPERM), call, SCMP_A0(SCMP_CMP_NE, self));
    }
    // Any request of a descriptor but typing into a terminal. The kernel
    // reads the request's low 32 bits, so the test masks the rest. (A rule
    // on the descriptor that always holds, not one with no test at all: that
    // would take precedence over the refusals.)
    for (const unsigned long request : {TIOCSTI, TIOCLINUX})
        rule(SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffU, scmp_datum_t(request)));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(ioctl), SCMP_A0(SCMP_CMP_GE, 0));
    if (rc == 0)
        rc = seccomp_load(ctx);
    if (rc != 0) {
        const std::string line = std::string("the system call filter is not available (")
            + std::strerror(-rc) + "): the engine can still reach the network and start programs";
        report(line);
        return line;
    }
    return "seccomp: only the system calls of decoding, the rest answer \"not here\"; no sockets but pairs within the engine, no io_uring, no exec, no process but threads, "
          "no signals outside the engine, no terminal input, no tracing, keys, namespaces or mounts, "
          "no file modes, owners or attributes";
}

// No set-user-ID program can give the engine back what it drops, and both
// layers need this to go up without privileges.
bool dropNewPrivileges()
{
    static const bool dropped = [] {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            return true;
        report(std::string("cannot drop new privileges (") + std::strerror(errno) + "): no sandbox");
        return false;
    }();
    return dropped;
}

} // namespace

namespace Sandbox {

std::string forbidWrites()
{
    return dropNewPrivileges() ? restrictFileSystem() : "no sandbox";
}

std::string forbidNetworkAndPrograms()
{
    return dropNewPrivileges() ? restrictSystemCalls() : "no sandbox";
}

} // namespace Sandbox
