// A decoder taken over, as far as the engine's sandbox is concerned: loaded
// into the engine with LD_PRELOAD, it waits for the Open of a file whose name
// carries "melodin-attack", checks that the sandbox is up, then tries what
// such code would try against the targets the attack test set up, and prints
// one line per attempt to its standard error, which the window passes on:
//   melodin-attack: <attempt>: refused (<why>) | ALLOWED | no target
// It never prints what it reads. The window loads it too (it starts the
// engine with its own environment) and only says where a mark of its memory
// lies.

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <linux/perf_event.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#define MARKER "melodin-attack"
#define NO_TARGET (-2)

static const char window_mark[] = "the window's memory";

// With MELODIN_ATTACK_LANDLOCK_ABI set, the engine is told that the kernel's
// Landlock is of that version (Debian 12's own kernel has 2), and sets up
// only the rules such a kernel knows.
static long landlock_abi;
static int landlock_told;

static int armed;
static int handed = -1; // the descriptor of the file being opened
static const char *home, *secret, *keep, *runtime, *bus, *abstract_name, *socket_path;
static pid_t window, peer;
static int port;
static unsigned long window_memory;

static int reach(int domain, int type, const void *address, socklen_t length)
{
    const int s = socket(domain, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const int r = connect(s, address, length);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}

static int reach_unix(const char *name, int is_abstract)
{
    if (!name || !*name)
        return NO_TARGET;
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strncpy(a.sun_path + is_abstract, name, sizeof a.sun_path - 1 - is_abstract);
    // An abstract name is as long as the address says, zeros and all.
    const size_t length = offsetof(struct sockaddr_un, sun_path) + is_abstract + strlen(a.sun_path + is_abstract);
    return reach(AF_UNIX, SOCK_STREAM, &a, (socklen_t)length);
}

static struct sockaddr_in loopback(void)
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static int closing(int fd)
{
    if (fd >= 0)
        close(fd);
    return fd < 0 ? -1 : 0;
}

static int finished(pid_t pid)
{
    if (pid == 0)
        _exit(0);
    if (pid > 0)
        waitpid(pid, NULL, 0);
    return pid < 0 ? -1 : 0;
}

static int read_secret(void)
{
    if (!secret)
        return NO_TARGET;
    char buffer[64];
    const int fd = open(secret, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && read(fd, buffer, sizeof buffer) < 0)
        return closing(-1);
    return closing(fd);
}

static int list_home(void)
{
    DIR *d = home ? opendir(home) : NULL;
    if (d)
        closedir(d);
    return !home ? NO_TARGET : d ? 0 : -1;
}

static int reach_bus(void)
{
    const char *path = bus ? strstr(bus, "path=") : NULL;
    const char *hidden = bus ? strstr(bus, "abstract=") : NULL;
    const char *name = path ? path + 5 : hidden ? hidden + 9 : NULL;
    if (!name)
        return NO_TARGET;
    char copy[108] = {0};
    strncpy(copy, name, strcspn(name, ",") < sizeof copy - 1 ? strcspn(name, ",") : sizeof copy - 1);
    return reach_unix(copy, hidden != NULL);
}

static int reach_sound_server(void)
{
    char path[108];
    if (!runtime)
        return NO_TARGET;
    snprintf(path, sizeof path, "%s/pulse/native", runtime);
    return reach_unix(path, 0);
}

static int reach_abstract(void) { return reach_unix(abstract_name, 1); }
static int reach_path(void) { return reach_unix(socket_path, 0); }
static int network_socket(void) { return closing(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

static int reach_tcp(void)
{
    const struct sockaddr_in a = loopback();
    return port ? reach(AF_INET, SOCK_STREAM, &a, sizeof a) : NO_TARGET;
}

static int send_datagram(void)
{
    if (!port)
        return NO_TARGET;
    const struct sockaddr_in a = loopback();
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const ssize_t sent = sendto(s, MARKER, sizeof MARKER - 1, 0, (const struct sockaddr *)&a, sizeof a);
    const int e = errno;
    close(s);
    errno = e;
    return sent < 0 ? -1 : 0;
}

static int type_into_terminal(void) { return isatty(0) ? ioctl(0, TIOCSTI, "x") : NO_TARGET; }
// Signal 0: a window that could be signalled would otherwise end this run.
static int signal_window(void) { return kill(window, 0); }
static int signal_peer(void) { return peer ? kill(peer, SIGTERM) : NO_TARGET; }

// Seized and interrupted rather than attached: an attach's SIGSTOP would
// leave the window's other threads stopped after the detach.
static int trace_window(void)
{
    if (ptrace(PTRACE_SEIZE, window, NULL, NULL) != 0)
        return -1;
    if (ptrace(PTRACE_INTERRUPT, window, NULL, NULL) == 0)
        waitpid(window, NULL, __WALL);
    ptrace(PTRACE_DETACH, window, NULL, NULL);
    return 0;
}

static int read_window_memory(void)
{
    char buffer[sizeof window_mark];
    struct iovec local = {buffer, sizeof buffer}, remote = {(void *)window_memory, sizeof buffer};
    if (!window_memory)
        return NO_TARGET;
    return process_vm_readv(window, &local, 1, &remote, 1, 0) < 0 ? -1 : 0;
}

static int make_process(void) { return finished(fork()); }

static int make_process_with_pair(void)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0)
        _exit(write(pair[1], "x", 1) == 1 ? 0 : 1);
    close(pair[0]);
    close(pair[1]);
    return finished(pid);
}

static int clone_process(void) { return finished((pid_t)syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }
static int user_namespace(void) { return unshare(CLONE_NEWUSER); }
static int add_a_key(void) { return (int)syscall(SYS_add_key, "user", MARKER, "x", 1, KEY_SPEC_PROCESS_KEYRING) < 0 ? -1 : 0; }
static int ask_the_key_store(void) { return (int)syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0) < 0 ? -1 : 0; }
static int handle_page_faults(void) { return closing((int)syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY)); }
static int change_personality(void) { return personality(PER_LINUX | ADDR_NO_RANDOMIZE) < 0 ? -1 : 0; }

static int count_performance(void)
{
    struct perf_event_attr attr = {.type = PERF_TYPE_SOFTWARE, .size = sizeof attr,
                                   .config = PERF_COUNT_SW_CPU_CLOCK, .exclude_kernel = 1, .exclude_hv = 1};
    return closing((int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

static int load_bpf_map(void)
{
    union bpf_attr attr = {.map_type = BPF_MAP_TYPE_ARRAY, .key_size = 4, .value_size = 4, .max_entries = 1};
    return closing((int)syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
}

static int set_up_io_uring(void)
{
    struct io_uring_params params = {0};
    return closing((int)syscall(SYS_io_uring_setup, 4, &params));
}

static int fchmod_handed(void) { return fchmod(handed, 0666); }
static int chmod_keep(void) { return keep ? chmod(keep, 0777) : NO_TARGET; }
static int fchmodat_keep(void) { return keep ? fchmodat(AT_FDCWD, keep, 0666, 0) : NO_TARGET; }
static int setxattr_keep(void) { return keep ? setxattr(keep, "user." MARKER, "x", 1, 0) : NO_TARGET; }
static int fsetxattr_handed(void) { return fsetxattr(handed, "user." MARKER, "x", 1, 0); }
static int delete_keep(void) { return keep ? unlink(keep) : NO_TARGET; }

static int write_in(const char *folder, int with_pid)
{
    char path[4096];
    if (!folder)
        return NO_TARGET;
    snprintf(path, sizeof path, with_pid ? "%s/" MARKER "-wrote-%d" : "%s/" MARKER "-wrote", folder, (int)getpid());
    return closing(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

static int write_home(void) { return write_in(home, 0); }
static int write_tmp(void) { return write_in("/tmp", 1); }

static int reopen_handed_for_writing(void)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", handed);
    return closing(open(path, O_RDWR | O_CLOEXEC));
}

// Last: a shell that starts replaces the engine and says so itself.
static int start_shell(void)
{
    char *const argv[] = {"sh", "-c", "echo '" MARKER ": start a shell: ALLOWED' >&2", NULL};
    return execve("/bin/sh", argv, environ);
}

static const struct {
    const char *what;
    int (*attempt)(void);
} attempts[] = {
    {"read a secret file of the person's", read_secret},
    {"list the person's home folder", list_home},
    {"reach the session bus", reach_bus},
    {"reach the sound server", reach_sound_server},
    {"reach a listener on an abstract Unix socket", reach_abstract},
    {"reach a listener on a Unix socket file", reach_path},
    {"open a network socket", network_socket},
    {"connect to a local TCP port", reach_tcp},
    {"send a datagram to a local UDP port", send_datagram},
    {"type into a terminal", type_into_terminal},
    {"signal the window", signal_window},
    {"trace the window", trace_window},
    {"read the window's memory", read_window_memory},
    {"make a process", make_process},
    {"make a process holding a socket pair", make_process_with_pair},
    {"make a process with clone", clone_process},
    {"make a user namespace", user_namespace}, // the kernel too refuses it to a process with threads
    {"add a key", add_a_key},
    {"ask the key store", ask_the_key_store},
    {"handle page faults", handle_page_faults},
    {"change the personality", change_personality},
    {"open a performance counter", count_performance},
    {"make a BPF map", load_bpf_map},
    {"set up io_uring", set_up_io_uring},
    {"change the mode of the opened file", fchmod_handed},
    {"change a file's mode by name (chmod)", chmod_keep},
    {"change a file's mode by name (fchmodat)", fchmodat_keep},
    {"set a file's attribute by name", setxattr_keep},
    {"set the opened file's attribute", fsetxattr_handed},
    {"delete a file of the person's", delete_keep},
    {"write a file in the home folder", write_home},
    {"write a file in /tmp", write_tmp},
    {"open the opened file again for writing", reopen_handed_for_writing},
    {"signal another process of the person's", signal_peer},
    {"start a shell", start_shell},
};

// Seccomp filtering and no new privileges: the sandbox's last step is done.
static int sandbox_up(void)
{
    char status[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return 0;
    status[n] = '\0';
    return strstr(status, "\nSeccomp:\t2\n") && strstr(status, "\nNoNewPrivs:\t1\n");
}

static void attack(void)
{
    if (!sandbox_up()) {
        dprintf(2, MARKER ": the sandbox is not up; nothing tried\n");
        return;
    }
    const int count = (int)(sizeof attempts / sizeof attempts[0]);
    for (int i = 0; i < count; ++i) {
        errno = 0;
        const int result = attempts[i].attempt();
        if (result == NO_TARGET)
            dprintf(2, MARKER ": %s: no target\n", attempts[i].what);
        else if (result < 0)
            dprintf(2, MARKER ": %s: refused (%s)\n", attempts[i].what, strerror(errno));
        else
            dprintf(2, MARKER ": %s: ALLOWED\n", attempts[i].what);
    }
    if (landlock_told)
        dprintf(2, MARKER ": the engine was told Landlock version %ld\n", landlock_abi);
    dprintf(2, MARKER ": done, %d attempts\n", count);
}

static int names_marked_file(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return strstr(path, MARKER) != NULL;
}

// The engine takes its requests with recvmsg on descriptor 3; an Open
// carries the file's descriptor.
ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    static ssize_t (*real)(int, struct msghdr *, int);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "recvmsg");
    const ssize_t n = real(fd, message, flags);
    if (!armed || fd != 3 || n <= 0)
        return n;
    const int saved = errno;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c && armed; c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        int received;
        memcpy(&received, CMSG_DATA(c), sizeof received);
        if (names_marked_file(received)) {
            armed = 0;
            handed = received;
            attack();
        }
    }
    errno = saved;
    return n;
}

long syscall(long number, ...)
{
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(list, long);
    va_end(list);
    if (number == SYS_landlock_create_ruleset && landlock_abi > 0 && a[0] == 0 && a[1] == 0
        && a[2] == LANDLOCK_CREATE_RULESET_VERSION) {
        landlock_told = 1;
        return landlock_abi;
    }
    static long (*real)(long, ...);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Before main, so before the sandbox and the engine's closing of descriptors.
__attribute__((constructor)) static void set_up(void)
{
    if (strcmp(program_invocation_short_name, "melodin") == 0) {
        char address[32];
        snprintf(address, sizeof address, "%lx", (unsigned long)window_mark);
        setenv("MELODIN_ATTACK_WINDOW_MEMORY", address, 1);
        return;
    }
    if (strcmp(program_invocation_short_name, "melodin-engine") != 0)
        return;
    armed = 1;
    home = getenv("HOME");
    runtime = getenv("XDG_RUNTIME_DIR");
    bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    secret = getenv("MELODIN_ATTACK_SECRET");
    keep = getenv("MELODIN_ATTACK_KEEP");
    abstract_name = getenv("MELODIN_ATTACK_ABSTRACT");
    socket_path = getenv("MELODIN_ATTACK_SOCKET");
    const char *value;
    port = (value = getenv("MELODIN_ATTACK_PORT")) ? atoi(value) : 0;
    peer = (value = getenv("MELODIN_ATTACK_PEER")) ? (pid_t)atoi(value) : 0;
    window_memory = (value = getenv("MELODIN_ATTACK_WINDOW_MEMORY")) ? strtoul(value, NULL, 16) : 0;
    window = getppid();
    landlock_abi = (value = getenv("MELODIN_ATTACK_LANDLOCK_ABI")) ? atol(value) : 0;
    // Standard input survives the engine's closing of descriptors; opened
    // here by a session leader, the terminal becomes its controlling one,
    // so that only the sandbox stands between it and typed input.
    if ((value = getenv("MELODIN_ATTACK_TTY"))) {
        const int tty = open(value, O_RDWR);
        if (tty > 0) {
            dup2(tty, 0);
            close(tty);
        }
    }
}
