// Measures one launch of a program on the X display in $DISPLAY and prints one line:
//
//   tabbito-probe DIR PROGRAM [X,Y,W,H]...
//
// PROGRAM starts in the working directory DIR. Its window is found by its _NET_WM_PID; the
// first frame is there when the window's pixels, read back from the X server every
// millisecond, show the teal background at (2, 2) and a white pixel in each box (window
// coordinates), and it is timed at the start of the check that found it. 100 ms later the
// program gets SIGTERM, as at a session's end, and is collected with wait4(). Times run from
// just before fork().
//
// The line: mapped_ms painted_ms paint_cpu_ms cpu_ms max_rss_kib, as key=value pairs.
// paint_cpu_ms is the CPU time of all the program's threads when that check saw the background;
// cpu_ms (user + system) and max_rss_kib are those of the whole run, from wait4(). On any
// failure the line is error=... and the exit code is 1.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int settleMs = 100;
constexpr int timeoutMs = 15000;
constexpr unsigned long teal = 0x008080;

struct Box
{
    int x = 0, y = 0, width = 1, height = 1;
};

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string &why)
{
    std::printf("error=%s\n", why.c_str());
    std::exit(1);
}

int ignoreXError(Display *, XErrorEvent *)
{
    return 0; // a window not yet viewable, or already gone: the next poll tries again
}

long windowPid(Display *display, Atom pidAtom, Window window)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

unsigned long toRgb(const Visual *visual, unsigned long pixel)
{
    unsigned long rgb = 0;
    for (unsigned long mask : {visual->red_mask, visual->green_mask, visual->blue_mask}) {
        unsigned long value = pixel & mask;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            value >>= 1;
        }
        rgb = (rgb << 8) | (mask ? value * 255 / mask : 0);
    }
    return rgb;
}

// Whether every pixel of the box passes the test (all) or at least one does (any).
template <typename Test>
bool boxHas(Display *display, Window window, const Box &box, bool all, Test test)
{
    XImage *image =
        XGetImage(display, window, box.x, box.y, box.width, box.height, AllPlanes, ZPixmap);
    if (!image)
        return false;
    const Visual *visual = DefaultVisual(display, DefaultScreen(display));
    bool found = all;
    for (int y = 0; y < box.height && found == all; ++y) {
        for (int x = 0; x < box.width && found == all; ++x)
            found = test(toRgb(visual, XGetPixel(image, x, y)));
    }
    XDestroyImage(image);
    return found;
}

bool showsBackground(Display *display, Window window)
{
    return boxHas(display, window, Box{2, 2, 1, 1}, true,
                  [](unsigned long rgb) { return rgb == teal; });
}

bool showsWhiteInEach(Display *display, Window window, const std::vector<Box> &whiteBoxes)
{
    for (const Box &box : whiteBoxes) {
        if (!boxHas(display, window, box, false, [](unsigned long rgb) {
                return ((rgb >> 16) & 0xff) >= 0xf0 && ((rgb >> 8) & 0xff) >= 0xf0 &&
                       (rgb & 0xff) >= 0xf0;
            }))
            return false;
    }
    return true;
}

// CPU time of every thread of the process so far, from the scheduler's own account.
double cpuMsSoFar(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (!dir)
        return -1;
    unsigned long long ns = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (FILE *file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r")) {
            unsigned long long onCpu = 0;
            if (std::fscanf(file, "%llu", &onCpu) == 1)
                ns += onCpu;
            std::fclose(file);
        }
    }
    ::closedir(dir);
    return ns / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tabbito-probe DIR PROGRAM [X,Y,W,H]...\n");
        return 2;
    }
    std::vector<Box> whiteBoxes;
    for (int i = 3; i < argc; ++i) {
        Box box;
        if (std::sscanf(argv[i], "%d,%d,%d,%d", &box.x, &box.y, &box.width, &box.height) != 4 ||
            box.width < 1 || box.height < 1)
            fail(std::string("bad box ") + argv[i]);
        whiteBoxes.push_back(box);
    }

    Display *display = XOpenDisplay(nullptr);
    if (!display)
        fail("cannot open the X display");
    fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC); // not the program's to inherit
    XSetErrorHandler(ignoreXError);
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(argv[1]) == 0)
            ::execl(argv[2], argv[2], static_cast<char *>(nullptr));
        std::perror(argv[2]);
        ::_exit(127);
    }
    if (pid < 0)
        fail("fork failed");

    Window window = None;
    double mappedMs = -1, paintedMs = -1, paintCpuMs = -1;
    std::string failure;
    while (paintedMs < 0) {
        if (msSince(start) > timeoutMs) {
            failure = window ? "no first frame" : "no window mapped";
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            fail("the program ended before its first frame");
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (window)
                continue;
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                // The window manager reparents the program's window before mapping it, so the
                // map is watched on the window itself.
                const Window created = event.xcreatewindow.window;
                XSelectInput(display, created, StructureNotifyMask);
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, created, &attributes) &&
                    attributes.map_state != IsUnmapped &&
                    windowPid(display, pidAtom, created) == pid) {
                    window = created;
                    mappedMs = msSince(start);
                }
            } else if (event.type == MapNotify &&
                       windowPid(display, pidAtom, event.xmap.window) == pid) {
                window = event.xmap.window;
                mappedMs = msSince(start);
            }
        }
        // The frame is timed as the check that finds it starts, and its CPU time is read as soon
        // as the background shows: reading the boxes back takes the probe a millisecond or more,
        // longer for larger boxes, and none of it is the program's.
        const double checkMs = msSince(start);
        if (window && showsBackground(display, window)) {
            const double checkCpuMs = cpuMsSoFar(pid);
            if (showsWhiteInEach(display, window, whiteBoxes)) {
                paintedMs = checkMs;
                paintCpuMs = checkCpuMs;
                break;
            }
        }
        // Until the window is mapped only X events matter; then the pixels, every millisecond.
        pollfd events{ConnectionNumber(display), POLLIN, 0};
        ::poll(&events, 1, window ? 1 : 5);
    }

    ::poll(nullptr, 0, settleMs);
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    const auto stopping = Clock::now();
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (msSince(stopping) > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            failure = "did not end on SIGTERM";
            break;
        }
        ::poll(nullptr, 0, 1);
    }
    XCloseDisplay(display);
    if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        failure = "ended with status " + std::to_string(status);
    if (!failure.empty())
        fail(failure);

    const auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    std::printf("mapped_ms=%.2f painted_ms=%.2f paint_cpu_ms=%.2f cpu_ms=%.2f max_rss_kib=%ld\n",
                mappedMs, paintedMs, paintCpuMs, ms(usage.ru_utime) + ms(usage.ru_stime),
                usage.ru_maxrss);
    return 0;
}
