/* Starts a program and prints how many milliseconds passed until a viewable
 * window with the given title appeared on the X display; then ends it.
 * Usage: winwait TITLE PROGRAM [ARGS...] */
#define _POSIX_C_SOURCE 200809L
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int titled(Display* d, Window w, const char* title, Atom name, Atom utf8)
{
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* value = NULL;
    int match = 0;
    /* The length 256 counts 32-bit units, so up to 1024 bytes of title are read. Xlib puts a zero
       byte after the data, which lets strcmp work. A window without the property still gives
       Success, but with a null value. */
    if (XGetWindowProperty(d, w, name, 0, 256, False, utf8, &type, &format, &n, &after, &value) == Success
        && value) {
        match = strcmp((const char*)value, title) == 0;
        XFree(value);
    }
    /* A title can be set before the window is mapped; IsViewable also requires every ancestor to
       be mapped. */
    if (match) {
        XWindowAttributes a;
        match = XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    }
    return match;
}

static int find(Display* d, Window w, const char* title, Atom name, Atom utf8, int depth)
{
    if (titled(d, w, title, name, utf8))
        return 1;
    /* The root is depth 0, so windows at depth 4 are still tested but their children are not. */
    if (depth > 3)
        return 0;
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    int found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i)
            found = find(d, children[i], title, name, utf8, depth + 1);
        if (children)
            XFree(children);
    }
    return found;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: winwait TITLE PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "winwait: no display\n");
        return 2;
    }
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    /* Taken before the fork, so process creation and program loading count towards the result. */
    const double start = now_ms();
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 1;
    for (;;) {
        if (find(d, DefaultRootWindow(d), argv[1], name, utf8, 0)) {
            printf("%.1f\n", now_ms() - start);
            status = 0;
            break;
        }
        /* With WNOHANG, waitpid gives 0 while the child runs; the wait ends at its exit or after
           20 seconds. */
        if (waitpid(child, NULL, WNOHANG) == child || now_ms() - start > 20000) {
            fprintf(stderr, "winwait: no window titled '%s'\n", argv[1]);
            child = 0;
            break;
        }
        /* The 1 ms pause and the tree walk limit how finely the time is measured. */
        nanosleep(&(struct timespec){0, 1000000}, NULL);
    }
    /* A failed fork leaves -1, and kill would take that as every process it may signal. */
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, NULL, 0);
    }
    XCloseDisplay(d);
    return status;
}
