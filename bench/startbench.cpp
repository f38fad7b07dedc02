// Start-up benchmark: launches programs on the X display in $DISPLAY, round by round and
// alternating, and measures for each launch the time until its window is mapped, the time
// until its first frame shows the expected content, and its peak resident memory.
//
// Times run from just before fork(). The window is found by its _NET_WM_PID; its pixels are
// read back from the X server every millisecond once it is mapped.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the measured times free of jumps when the system's wall clock is
// adjusted.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Width and height start at 1, so a box given as X,Y alone is a single pixel.
struct Rect
{
    int x = 0, y = 0, width = 1, height = 1;
};

// What the first frame must show: the background colour at one pixel, and a white pixel
// (text) somewhere in each of the given boxes, all in window coordinates.
struct Program
{
    std::string name;
    // The child changes into its fresh working directory before execl(), so a relative path would
    // be looked up there.
    std::string path;
    // Optional so that parseOptions() can tell a missing --background. It refuses such a program,
    // which is why showsContent() dereferences this without a check.
    std::optional<Rect> background;
    // Compared for equality with what XConnection::pixels() returns, so it has the same 0xRRGGBB
    // layout.
    unsigned long backgroundRgb = 0x008080;
    std::vector<Rect> whiteText;
};

// The outcome of one launch. A time stays NaN when its event was not seen, and an empty failure
// text marks success.
struct Round
{
    double mappedMs = NAN;
    double paintedMs = NAN;
    long maxRssKiB = 0; // from wait4()
    long vmHwmKiB = 0;  // from /proc/<pid>/status just before the close
    int exitCode = -1;
    std::string failure;
};

struct Options
{
    int rounds = 60;
    int warmups = 3;
    // The pause between the end of the wait for the first frame and the memory reading that
    // precedes SIGTERM.
    int settleMs = 100;
    int gapMs = 100;
    // Bounds the wait for the first frame and then, counted afresh, the wait for the exit after
    // SIGTERM. A launch that hangs in both can thus take about twice this long.
    int timeoutMs = 10000;
    // The report goes to this path and the single launches to the same path with ".csv" appended.
    // When empty, neither file is written.
    std::string output;
    std::string label;
    std::vector<Program> programs;
};

int xErrors = 0;

// Replaces Xlib's default handler, which would end the benchmark on an ordinary race such as a
// window closing while it is being read. The failed call then reports its failure to the caller.
int countXError(Display *, XErrorEvent *)
{
    ++xErrors; // a window not yet viewable, or already gone: the next poll tries again
    return 0;
}

[[noreturn]] void usage(const std::string &why)
{
    std::cerr << "startbench: " << why << "\n"
              << "usage: startbench [--rounds N] [--warmups N] [--settle-ms N] [--gap-ms N]\n"
                 "                  [--timeout-ms N] [--output FILE] [--label TEXT]\n"
                 "                  --program NAME PATH --background X,Y [--white X,Y,W,H]...\n"
                 "                  --program NAME PATH ...\n";
    std::exit(2);
}

// Reads the first 2 or 4 numbers of the box. "10,20" with two fields gives x 10 and y 20 and
// leaves the size at 1 x 1.
Rect parseRect(const std::string &text, int fields)
{
    Rect rect;
    int *slots[] = {&rect.x, &rect.y, &rect.width, &rect.height};
    std::istringstream in(text);
    for (int i = 0; i < fields; ++i) {
        char comma = ',';
        // The first number has no comma before it. For the later ones the separator must be read
        // and be a comma before the number is tried.
        if ((i > 0 && !(in >> comma)) || comma != ',' || !(in >> *slots[i]))
            usage("bad box '" + text + "'");
    }
    return rect;
}

Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the loop's own index forward, so the value taken here is not examined as an option
        // in the next turn.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&] {
            const std::string value = next();
            char *end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            // strtol() stops at the first character it cannot use: "12x" leaves end at the x and
            // is refused, as is a negative number.
            if (*end || n < 0)
                usage("bad number '" + value + "'");
            return static_cast<int>(n);
        };
        // Options about content belong to the latest --program, so their place on the command line
        // matters.
        auto current = [&]() -> Program & {
            if (options.programs.empty())
                usage(arg + " before --program");
            return options.programs.back();
        };
        if (arg == "--rounds")
            options.rounds = number();
        else if (arg == "--warmups")
            options.warmups = number();
        else if (arg == "--settle-ms")
            options.settleMs = number();
        else if (arg == "--gap-ms")
            options.gapMs = number();
        else if (arg == "--timeout-ms")
            options.timeoutMs = number();
        else if (arg == "--output")
            options.output = next();
        else if (arg == "--label")
            options.label = next();
        else if (arg == "--program") {
            Program program;
            program.name = next();
            program.path = next();
            options.programs.push_back(program);
        } else if (arg == "--background")
            current().background = parseRect(next(), 2);
        else if (arg == "--white")
            current().whiteText.push_back(parseRect(next(), 4));
        else
            usage("unknown option " + arg);
    }
    if (options.programs.empty() || options.rounds < 1)
        usage("nothing to run");
    // This has to wait until all arguments are read, because --background comes after the
    // --program it belongs to.
    for (const Program &program : options.programs) {
        if (!program.background)
            usage(program.name + " has no --background pixel");
    }
    return options;
}

// Owns the one X connection that serves all launches and reads window properties and pixels over
// it. It cannot be copied, since the destructor closes the connection.
class XConnection
{
public:
    XConnection()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            std::cerr << "startbench: cannot open the X display\n";
            std::exit(2);
        }
        // The launched programs must not inherit the benchmark's connection.
        fcntl(ConnectionNumber(m_display), F_SETFD, FD_CLOEXEC);
        // The handler applies to the whole process, not just to this connection.
        XSetErrorHandler(countXError);
        m_root = DefaultRootWindow(m_display);
        // False creates the atom if no client has used the name yet. A program started later gets
        // the same atom for that name.
        m_pidAtom = XInternAtom(m_display, "_NET_WM_PID", False);
        // On the root window this mask reports the creation of top-level windows, which is where
        // runOnce() starts its search.
        XSelectInput(m_display, m_root, SubstructureNotifyMask);
        const Visual *visual = DefaultVisual(m_display, DefaultScreen(m_display));
        // The masks tell toRgb() where the channels lie in a pixel. Their order, red first,
        // decides the order of the bytes in its result.
        m_masks[0] = visual->red_mask;
        m_masks[1] = visual->green_mask;
        m_masks[2] = visual->blue_mask;
        // Waits until the server has processed the event selection, so that a window created by
        // the first launch is not missed.
        XSync(m_display, False);
    }
    ~XConnection() { XCloseDisplay(m_display); }
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    Display *get() const { return m_display; }
    Window root() const { return m_root; }

    // Returns -1 when the window is gone or has no usable property, which cannot equal the process
    // id of a launched child.
    long windowPid(Window window) const
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        long pid = -1;
        // Asks for a single 32-bit item. Xlib hands such items over as longs even where a long has
        // 64 bits, hence the cast to unsigned long below.
        if (XGetWindowProperty(m_display, window, m_pidAtom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 1)
            pid = static_cast<long>(*reinterpret_cast<unsigned long *>(data));
        if (data)
            XFree(data);
        return pid;
    }

    // The pixels of a box of the window as 0xRRGGBB, or nothing while it cannot be read.
    std::optional<std::vector<unsigned long>> pixels(Window window, const Rect &box) const
    {
        // This also fails for a box that reaches outside the window, so a wrong box on the command
        // line shows up as a timeout.
        XImage *image =
            XGetImage(m_display, window, box.x, box.y, box.width, box.height, AllPlanes, ZPixmap);
        if (!image)
            return std::nullopt;
        std::vector<unsigned long> rgb;
        rgb.reserve(static_cast<std::size_t>(box.width) * box.height);
        for (int y = 0; y < box.height; ++y) {
            for (int x = 0; x < box.width; ++x)
                rgb.push_back(toRgb(XGetPixel(image, x, y)));
        }
        XDestroyImage(image);
        return rgb;
    }

private:
    // Moves each channel down to bit 0 and stretches it to 0-255. With a 6-bit green mask of
    // 0x07E0, five shifts turn the mask into 63, and a full green value of 63 becomes 63 * 255 /
    // 63 = 255.
    unsigned long toRgb(unsigned long pixel) const
    {
        unsigned long rgb = 0;
        for (unsigned long mask : m_masks) {
            unsigned long value = pixel & mask;
            unsigned long width = mask;
            // The mask is shifted along with the value, so it ends as the channel's largest value.
            // A zero mask skips the loop, and the test below then avoids a division by zero.
            while (width && !(width & 1)) {
                width >>= 1;
                value >>= 1;
            }
            // Scale to 8 bits whatever the channel's depth.
            rgb = (rgb << 8) | (width ? value * 255 / width : 0);
        }
        return rgb;
    }

    Display *m_display = nullptr;
    Window m_root = None;
    Atom m_pidAtom = None;
    unsigned long m_masks[3] = {};
};

// Leaves some room for smoothed text: 0xF0F0F0 counts as white, while 0xFFEFFF fails on its green
// channel.
bool isWhite(unsigned long rgb)
{
    return ((rgb >> 16) & 0xff) >= 0xf0 && ((rgb >> 8) & 0xff) >= 0xf0 && (rgb & 0xff) >= 0xf0;
}

bool showsContent(const XConnection &display, Window window, const Program &program)
{
    // One pixel first: it is cheap enough to ask for every millisecond, and until it is there
    // nothing else is.
    const auto background = display.pixels(window, *program.background);
    // The background box is 1 x 1, so its first pixel is the whole answer.
    if (!background || background->front() != program.backgroundRgb)
        return false;
    // With no boxes given, the background pixel alone decides.
    for (const Rect &box : program.whiteText) {
        const auto text = display.pixels(window, box);
        if (!text || std::none_of(text->begin(), text->end(), isWhite))
            return false;
    }
    return true;
}

// Reads the kernel's peak resident size. It has to run while the process is alive, because an
// ended process no longer has this line; the result is then 0.
long vmHwmKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The 6 skips "VmHWM:", and strtol() passes over the blanks before the number and stops at
        // the unit behind it.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Throws away what an earlier program left behind, so that its window events are not examined
// during the next launch.
void drainEvents(Display *display)
{
    // The round trip brings in the events the server has already produced; without it, some could
    // still arrive after the loop.
    XSync(display, False);
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

void sleepMs(int ms)
{
    // poll() without descriptors is a plain sleep. Zero returns at once, and a negative time would
    // make it wait forever.
    if (ms > 0)
        ::poll(nullptr, 0, ms);
}

// Ends the program with SIGTERM, as a session end would, and collects it.
void closeProgram(pid_t pid, Round &round, int timeoutMs)
{
    ::kill(pid, SIGTERM);
    const auto start = Clock::now();
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG returns 0 while the program still runs, which leaves room for the timeout check.
        // wait4() also delivers the resource usage of exactly this child.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        // Nothing was collected, so the memory figure and exit code keep their defaults.
        if (done < 0) {
            round.failure = std::string("wait4: ") + std::strerror(errno);
            return;
        }
        if (msSince(start) > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            round.failure = "did not end on SIGTERM";
            break;
        }
        sleepMs(1);
    }
    // Linux gives this value in KiB, so it needs no conversion.
    round.maxRssKiB = usage.ru_maxrss;
    // Follows the shell's convention for signals: a program killed by SIGKILL, signal 9, gets 137.
    // One that does not handle SIGTERM gets 143 and so counts as failed, since an orderly exit
    // with code 0 is expected.
    round.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A reason recorded earlier, such as a missing window, says more than the exit code and is
    // kept.
    if (round.failure.empty() && round.exitCode != 0)
        round.failure = "exit code " + std::to_string(round.exitCode);
}

// Starts the program, waits for its window and then for its content, and ends it again. Problems
// are returned in the failure text rather than ending the benchmark, so the remaining rounds still
// run.
Round runOnce(const XConnection &display, const Program &program, const Options &options)
{
    Round round;
    Display *dpy = display.get();
    drainEvents(dpy);

    // A fresh working directory each time, as for a first start: Tabbito creates its record.
    std::string dirTemplate = (std::filesystem::temp_directory_path() / "startbench-XXXXXX");
    // mkdtemp() replaces the X's in the string itself, so the real directory name is known only
    // after this call.
    if (!::mkdtemp(dirTemplate.data())) {
        round.failure = "mkdtemp failed";
        return round;
    }
    const std::filesystem::path workDir = dirTemplate;

    // Taken before fork(), so that creating the process and loading the program are part of the
    // measured time.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(workDir.c_str()) == 0)
            ::execl(program.path.c_str(), program.path.c_str(), static_cast<char *>(nullptr));
        // Reached only when chdir() or execl() failed. The child leaves with _exit(), which skips
        // the exit handlers and stream buffers it inherited from the benchmark; the parent sees it
        // as a program that ended too early.
        std::perror(program.path.c_str());
        ::_exit(127);
    }
    if (pid < 0) {
        round.failure = "fork failed";
        return round;
    }

    // None until the program's window is seen mapped. From then on the loop looks at pixels
    // instead of events.
    Window window = None;
    auto ours = [&](Window candidate) { return display.windowPid(candidate) == pid; };
    const int xFd = ConnectionNumber(dpy);
    // Each turn checks the time limit and whether the child still lives, handles the waiting
    // events, tests the pixels and then sleeps briefly. A timeout leaves paintedMs at NaN and goes
    // on to the normal close below.
    while (std::isnan(round.paintedMs)) {
        if (msSince(start) > options.timeoutMs) {
            round.failure = window ? "no content on the window" : "no window mapped";
            break;
        }
        int status = 0;
        // This call has already collected the child, so closeProgram() must not follow: its
        // process id may by now belong to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            round.failure = "ended before showing its window";
            std::filesystem::remove_all(workDir);
            return round;
        }
        // Empties Xlib's own queue before the poll() below. That call watches just the socket and
        // would not wake for events already read into the queue.
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            // The first mapped window of the program is the one measured. Later events are still
            // taken off the queue but change nothing.
            if (window)
                continue;
            if (event.type == CreateNotify && event.xcreatewindow.parent == display.root()) {
                // Follow every new top-level window: the window manager reparents the client
                // before mapping it, so the map is seen on the window itself.
                const Window created = event.xcreatewindow.window;
                XSelectInput(dpy, created, StructureNotifyMask);
                // The window may have been mapped before the selection above took effect, and then
                // no MapNotify comes. Selecting first and asking for the state second leaves no
                // gap between the two.
                XWindowAttributes attributes;
                if (XGetWindowAttributes(dpy, created, &attributes) &&
                    attributes.map_state != IsUnmapped && ours(created)) {
                    window = created;
                    round.mappedMs = msSince(start);
                }
            } else if (event.type == MapNotify && ours(event.xmap.window)) {
                // The owner is looked up again at this point because a program may set its process
                // id after creating the window.
                window = event.xmap.window;
                round.mappedMs = msSince(start);
            }
        }
        if (window && showsContent(display, window, program)) {
            round.paintedMs = msSince(start);
            break;
        }
        // Until the window is mapped only X events matter; after that, poll every millisecond.
        pollfd events{xFd, POLLIN, 0};
        ::poll(&events, 1, window ? 1 : 5);
    }

    sleepMs(options.settleMs);
    // Must come before closeProgram(), as the figure is gone once the process has ended.
    round.vmHwmKiB = vmHwmKiB(pid);
    closeProgram(pid, round, options.timeoutMs);
    // Done after the program has been closed, so that it does not write into a directory being
    // deleted.
    std::filesystem::remove_all(workDir);
    drainEvents(dpy);
    return round;
}

// Takes its own copy because it sorts. The values 1, 2, 3 and 10 give (2 + 3) / 2 = 2.5, and 1, 2
// and 10 give 2.
double median(std::vector<double> values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Stays NaN without any values, which fixed() prints as a dash.
struct Summary
{
    double median = NAN, min = NAN, max = NAN;
};

Summary summarise(const std::vector<double> &values)
{
    Summary summary;
    if (values.empty())
        return summary;
    summary.median = median(values);
    summary.min = *std::min_element(values.begin(), values.end());
    summary.max = *std::max_element(values.begin(), values.end());
    return summary;
}

// The ratio of the medians with a 95% percentile bootstrap interval over paired rounds: a
// resample draws whole rounds, so both programs keep the conditions they met side by side.
struct Ratio
{
    double value = NAN, low = NAN, high = NAN;
};

// Entries with the same index must come from the same round, which main() ensures by storing
// complete rounds only. A result below 1 means that a's median is the smaller: 150 ms against 200
// ms gives 0.75.
Ratio pairedBootstrap(const std::vector<double> &a, const std::vector<double> &b)
{
    Ratio ratio;
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0)
        return ratio;
    ratio.value = median(a) / median(b);
    // The seed is set anew in each call, so the result depends on the data alone and not on
    // earlier calls.
    std::mt19937_64 random(20240101); // fixed, so that one run's interval can be reproduced
    // Both ends are included, hence n - 1. With a single round every resample is the same and the
    // interval shrinks to the ratio itself.
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    constexpr int resamples = 10000;
    std::vector<double> ratios;
    ratios.reserve(resamples);
    std::vector<double> sa(n), sb(n);
    for (int r = 0; r < resamples; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            // One index serves both programs; separate draws would break up the pairs.
            const std::size_t j = pick(random);
            sa[i] = a[j];
            sb[i] = b[j];
        }
        ratios.push_back(median(sa) / median(sb));
    }
    std::sort(ratios.begin(), ratios.end());
    // With 10000 sorted ratios these are entries 250 and 9749, which leaves 250 ratios outside on
    // either side.
    ratio.low = ratios[static_cast<std::size_t>(0.025 * resamples)];
    ratio.high = ratios[static_cast<std::size_t>(0.975 * resamples) - 1];
    return ratio;
}

std::string fixed(double value, int decimals)
{
    if (std::isnan(value))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Aligns to the right. Text that is too long is kept whole, so a long name pushes its row out of
// line rather than being cut.
std::string pad(const std::string &text, std::size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before the display is opened, so that mistakes on the command line are reported even
    // without an X server.
    const Options options = parseOptions(argc, argv);
    const XConnection display;
    const std::size_t programCount = options.programs.size();

    // rounds[p] holds program p's measured rounds; a round counts only when every program
    // succeeded in it, so that the pairs stay pairs.
    std::vector<std::vector<Round>> rounds(programCount);
    std::ofstream csv;
    if (!options.output.empty()) {
        csv.open(options.output + ".csv");
        csv << "round,program,mapped_ms,painted_ms,max_rss_kib,vm_hwm_kib,exit_code,failure\n";
    }
    // Counts rounds rather than launches, and failed warm-up rounds are included.
    int failures = 0;
    const int total = options.warmups + options.rounds;
    for (int r = 0; r < total; ++r) {
        const bool warmup = r < options.warmups;
        // Indexed by program and not by launch order, so the rows of a round keep the same order
        // in the CSV file.
        std::vector<Round> results(programCount);
        // Alternate the order round by round, so that neither program always follows the other.
        for (std::size_t k = 0; k < programCount; ++k) {
            // With three programs the even rounds run 0, 1, 2 and the odd ones 2, 1, 0.
            const std::size_t p = r % 2 ? programCount - 1 - k : k;
            results[p] = runOnce(display, options.programs[p], options);
            sleepMs(options.gapMs);
        }
        bool ok = true;
        for (std::size_t p = 0; p < programCount; ++p) {
            const Round &result = results[p];
            if (csv.is_open()) {
                // Measured rounds are numbered from 1 after the warm-ups: with 3 warm-ups, r = 3
                // is round 1 here. The messages on stderr count the warm-ups too and call it round
                // 4.
                csv << (warmup ? "warmup" : std::to_string(r - options.warmups + 1)) << ','
                    << options.programs[p].name << ',' << fixed(result.mappedMs, 2) << ','
                    << fixed(result.paintedMs, 2) << ',' << result.maxRssKiB << ','
                    << result.vmHwmKiB << ',' << result.exitCode << ',' << result.failure << '\n';
            }
            if (!result.failure.empty()) {
                ok = false;
                std::cerr << "startbench: round " << r + 1 << ", " << options.programs[p].name
                          << ": " << result.failure << "\n";
            }
        }
        if (!ok)
            ++failures;
        if (ok && !warmup) {
            for (std::size_t p = 0; p < programCount; ++p)
                rounds[p].push_back(results[p]);
        }
        // The carriage return redraws one progress line, which makes sense on a terminal but would
        // clutter a redirected log.
        if (::isatty(STDERR_FILENO))
            std::cerr << "\rstartbench: round " << r + 1 << "/" << total << std::flush;
    }
    if (::isatty(STDERR_FILENO))
        std::cerr << "\n";

    // A row group of the report. The lambdas capture nothing, so they convert to plain function
    // pointers.
    struct Figure
    {
        const char *title;
        int decimals;
        double (*value)(const Round &);
    };
    // The peak memory comes from wait4() and so covers the shutdown as well; the VmHWM reading
    // appears in the CSV file alone.
    const Figure figures[] = {
        {"window mapped (ms)", 1, [](const Round &r) { return r.mappedMs; }},
        {"first paint (ms)", 1, [](const Round &r) { return r.paintedMs; }},
        {"peak RSS (MiB)", 2, [](const Round &r) { return r.maxRssKiB / 1024.0; }},
    };

    // One line per figure and program; every program but the last is set against the last,
    // which is the reference.
    const std::size_t reference = programCount - 1;
    const std::string referenceName = options.programs[reference].name;
    std::ostringstream report;
    report << "Start-up benchmark";
    if (!options.label.empty())
        report << ": " << options.label;
    report << "\n"
           << rounds[0].size() << " rounds (after " << options.warmups
           << " warm-up rounds), programs in alternating order; " << failures
           << " rounds failed\n\n";
    // At least two blanks follow the longest name. This also keeps the subtraction that pads the
    // names from going below zero and wrapping around.
    std::size_t nameWidth = 8;
    for (const Program &program : options.programs)
        nameWidth = std::max(nameWidth, program.name.size() + 2);
    report << std::string(20, ' ') << std::string(nameWidth, ' ') << pad("median", 9)
           << pad("min", 9) << pad("max", 9) << pad("/ " + referenceName, 12) << pad("95% CI", 16)
           << "\n";
    for (const Figure &figure : figures) {
        std::vector<std::vector<double>> values(programCount);
        for (std::size_t p = 0; p < programCount; ++p) {
            for (const Round &round : rounds[p])
                values[p].push_back(figure.value(round));
        }
        for (std::size_t p = 0; p < programCount; ++p) {
            const Summary s = summarise(values[p]);
            // Shown on the first row of its group only. A title may have at most 20 characters, or
            // the unsigned subtraction below would wrap.
            const std::string title = p == 0 ? figure.title : "";
            const std::string &name = options.programs[p].name;
            report << title << std::string(20 - title.size(), ' ') << name
                   << std::string(nameWidth - name.size(), ' ')
                   << pad(fixed(s.median, figure.decimals), 9)
                   << pad(fixed(s.min, figure.decimals), 9)
                   << pad(fixed(s.max, figure.decimals), 9);
            // The reference has nothing to be compared with, so its row ends after the maximum.
            if (p != reference) {
                const Ratio ratio = pairedBootstrap(values[p], values[reference]);
                report << pad(fixed(ratio.value, 3), 12)
                       << pad(fixed(ratio.low, 3) + " - " + fixed(ratio.high, 3), 16);
            }
            report << "\n";
        }
    }
    if (programCount > 1)
        report << "\nRatio: median over the " << referenceName
               << " median; interval: 95% percentile bootstrap over paired rounds, 10000 "
                  "resamples.\n";

    std::cout << report.str();
    if (!options.output.empty()) {
        std::ofstream out(options.output);
        out << report.str();
    }
    // All programs have the same number of stored rounds, so the first one speaks for all. One
    // complete round is enough for success, even if others failed.
    return rounds[0].empty() ? 1 : 0;
}
