"""A private X screen with a window manager, for the tests that drive the real program.

Each session starts its own Xvfb, which picks a free display number itself (-displayfd), so
parallel runs and a developer's own desktop never meet, and runs openbox on it, with a D-Bus
session bus of its own and a temporary home folder: nothing the programs on the screen do
reaches the real home or the caller's bus. Asked to, it also starts the accessibility bus on
that session bus. Everything the session starts dies with it, even when the runner itself is
killed.

The test scripts import it from this folder, which ctest puts on their PYTHONPATH
(add_python_test in tests/CMakeLists.txt); the screenshot and the benchmark add it themselves.
"""

import atexit
import contextlib
import ctypes
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from Xlib import X
from Xlib import display as xdisplay
from Xlib.protocol import event as xevent

DEFAULT_SIZE = (1024, 768)
TOOLS = ("Xvfb", "openbox", "dbus-daemon", "xdotool", "xwininfo", "xprop", "import")
ACCESSIBILITY_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class TestFailure(Exception):
    """A check that did not hold, a wait that ran out, or a screen that would not start."""


def log(message):
    """A step of a test script, on its output as the test runs."""
    print(f"-- {message}", flush=True)


def run_logged(args, **kwargs):
    """Runs a command after logging it and returns its standard output as text; a failure
    raises TestFailure with both of its outputs."""
    log(" ".join(str(a) for a in args))
    done = subprocess.run(args, capture_output=True, text=True, errors="replace", **kwargs)
    if done.returncode != 0:
        raise TestFailure(f"{args[0]} failed with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def _die_with_parent():
    # Runs in the child before exec: a killed test runner takes its X server along.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(what, probe, timeout=15.0, interval=0.05):
    """Polls probe() until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def stop(process, timeout=10.0):
    """Waits for a process that was asked to end, and returns its exit code."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise TestFailure("the program did not end when asked") from None


def run_script(main, failures=()):
    """Runs a test script's main(): a failure ends it with one FAIL line and exit code 1."""
    try:
        main()
    except (TestFailure, *failures) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)


def program_argument(usage):
    """Takes the program under test off the command line; the rest is for unittest."""
    if len(sys.argv) < 2:
        sys.exit(usage)
    program = os.path.abspath(sys.argv.pop(1))
    if not os.access(program, os.X_OK):
        sys.exit("not an executable: " + program)
    return program


def run_test_classes():
    """Runs the calling script's test classes, as many as the command line names."""
    import unittest

    # A runner told to stop goes through the cleanups, so that no X server is left behind.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    unittest.main(module="__main__", verbosity=2)


class Image:
    """A screenshot as RGB triples, read from a binary PPM."""

    def __init__(self, ppm):
        tokens = []
        pos = 0
        while len(tokens) < 4:
            match = re.compile(rb"\s*(#[^\n]*\n|\S+)").match(ppm, pos)
            pos = match.end()
            if not match.group(1).startswith(b"#"):
                tokens.append(match.group(1))
        if tokens[0] != b"P6":
            raise TestFailure("the screenshot is not a binary PPM")
        self.width, self.height, maxval = (int(t) for t in tokens[1:])
        self._bytes = 1 if maxval < 256 else 2
        self._scale = 255 / maxval
        self._data = ppm[pos + 1 :]

    def pixel(self, x, y):
        step = 3 * self._bytes
        at = (y * self.width + x) * step
        raw = self._data[at : at + step]
        if self._bytes == 1:
            return tuple(raw)
        return tuple(round(int.from_bytes(raw[i : i + 2], "big") * self._scale)
                     for i in (0, 2, 4))


class Geometry:
    """Where a window's client area is on the screen, as xwininfo reports it.

    Not xdotool getwindowgeometry: once the window manager has framed the window, the position
    that reports is off by parts of the frame.
    """

    def __init__(self, xwininfo_output):
        def field(name):
            return re.search(rf"^\s*{name}:\s*(\S+)", xwininfo_output, re.M).group(1)

        self.x = int(field("Absolute upper-left X"))
        self.y = int(field("Absolute upper-left Y"))
        self.width = int(field("Width"))
        self.height = int(field("Height"))
        self.map_state = field("Map State")

    def centre(self):
        return (self.x + self.width // 2, self.y + self.height // 2)


class X11Session:
    """One private screen: use it in a with block, or close() it (at exit it closes anyway).

    size is the screen's (width, height); extra_env goes to every program on the screen;
    accessibility starts the accessibility bus on the session's own bus and tells Qt programs
    to speak to it. A client of that bus in the test itself connects with env's
    DBUS_SESSION_BUS_ADDRESS. prefix goes before every command the session starts, such as
    nice for a benchmark's screen. display, given, is a screen that another program has
    started (xvfb-run, say), which the session uses instead of a server of its own, and leaves
    running.
    """

    def __init__(self, size=DEFAULT_SIZE, extra_env=None, accessibility=False, prefix=(),
                 display=None):
        tools = TOOLS if display is None else TOOLS[1:]
        missing = [tool for tool in tools if shutil.which(tool) is None]
        if accessibility and not os.access(ACCESSIBILITY_BUS_LAUNCHER, os.X_OK):
            missing.append(ACCESSIBILITY_BUS_LAUNCHER)
        if missing:
            raise TestFailure("missing tools (run scripts/install-deps): " + ", ".join(missing))
        self.size = size
        self._extra_env = dict(extra_env or {})
        if accessibility:
            self._extra_env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self._accessibility = accessibility
        self._prefix = list(prefix)
        self._given_display = display
        self._procs = []
        self._dir = None
        self._bus = None
        self._started = None
        self.display = None
        # Also when the runner is interrupted half-way through a test.
        atexit.register(self.close)
        # A screen whose window manager does not come up is given up and started afresh: on a
        # busy machine another program may have taken the new display for its own.
        for attempt in range(3):
            try:
                self._start()
                return
            except TestFailure:
                self.close()
                if attempt == 2:
                    raise
            except BaseException:
                self.close()
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _private_folders(self, prefix):
        """A temporary home, runtime and configuration folder of the session's own, and an
        environment that names them and none of the desktop the tests were started from."""
        self._dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.runtime = os.path.join(self._dir.name, "runtime")
        os.mkdir(self.runtime, 0o700)
        config = os.path.join(self._dir.name, "config")
        os.mkdir(config)
        home = os.path.join(self._dir.name, "home")
        os.mkdir(home, 0o700)
        self.env = {
            key: value
            for key, value in os.environ.items()
            if key not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY",
                           "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS", "HOME")
            and not key.startswith(("QT_", "XDG_"))
        }
        self.env.update(HOME=home, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=config)

    def _start_screen(self):
        # -noreset: the server must not restart each time its last client leaves, or a
        # client that connects just then is turned away.
        self.display = ":" + self._read_line_from(
            "Xvfb", lambda fd: ["Xvfb", "-displayfd", str(fd), "-noreset", "-nolisten",
                                "tcp", "-dpi", "96", "-screen", "0", "%dx%dx24" % self.size])
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        # A bus of the session's own: without one, every D-Bus client on the screen would
        # autolaunch a bus and note its address in ~/.dbus. Its own process group, so that the
        # services it starts end with it.
        bus_socket = os.path.join(self.runtime, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line_from(
            "dbus-daemon", lambda fd: ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:path=" + bus_socket,
                                       "--print-address=%d" % fd],
            start_new_session=True)
        self._bus = self._procs[-1]

    def _start(self):
        self._private_folders("tabbito-x11-")
        # Only the system's openbox configuration, never a developer's own.
        self.env.update(QT_QPA_PLATFORM="xcb")
        self.env.update(self._extra_env)

        if self._given_display:
            self.display = self._given_display
            self.env["DISPLAY"] = self.display
            # xvfb-run's server lets in only the holders of its cookie.
            if "XAUTHORITY" in os.environ:
                self.env["XAUTHORITY"] = os.environ["XAUTHORITY"]
            with self.x_connection() as conn:
                screen = conn.screen()
                self.size = (screen.width_in_pixels, screen.height_in_pixels)
        else:
            self._start_screen()
        self._started = time.time()
        self._start_bus()

        self._openbox_log = os.path.join(self._dir.name, "openbox.log")
        with open(self._openbox_log, "wb") as log:
            self._openbox = self._spawn(["openbox", "--sm-disable"], stdout=log,
                                        stderr=subprocess.STDOUT)
        # openbox announces itself on the root window before it handles map requests: a
        # window mapped in between is never managed. Only a window that it did manage shows
        # that it is ready.
        wait_for("openbox to announce itself", self._window_manager_announced, 20)
        wait_for("openbox to manage a window", self._probe_window_managed, 20, interval=0)

        if self._accessibility:
            self._spawn([ACCESSIBILITY_BUS_LAUNCHER, "--launch-immediately"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("the accessibility bus", self._accessibility_bus_up)

    def _read_line_from(self, name, args, **kwargs):
        """Starts a server that reports its address on a pipe, and returns that line."""
        read_end, write_end = os.pipe()
        log_path = os.path.join(self._dir.name, name + ".log")
        try:
            with open(log_path, "wb") as log:
                self._spawn(args(write_end), pass_fds=(write_end,), stdout=log,
                            stderr=subprocess.STDOUT, **kwargs)
            os.close(write_end)
            write_end = -1
            line = b""
            deadline = time.monotonic() + 20
            while not line.endswith(b"\n"):
                if not select.select([read_end], [], [], max(0, deadline - time.monotonic()))[0]:
                    raise TestFailure(f"{name} did not report its address in time")
                chunk = os.read(read_end, 256)
                if not chunk:
                    with open(log_path, errors="replace") as log:
                        raise TestFailure(f"{name} failed to start:\n" + log.read())
                line += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        return line.decode().strip()

    def _window_manager_announced(self):
        if self._openbox.poll() is not None:
            with open(self._openbox_log, errors="replace") as log:
                raise TestFailure("openbox exited with code %d:\n%s"
                                  % (self._openbox.returncode, log.read()))
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def _probe_window_managed(self):
        """Maps a small window and waits a second for openbox to list it among its clients.

        A probe that is not listed by then is given up: a window mapped too early stays
        unmanaged for good, so the next try maps a new one.
        """
        self._window_manager_announced()
        with self.x_connection() as conn:
            root = conn.screen().root
            client_list = conn.intern_atom("_NET_CLIENT_LIST")

            def clients():
                prop = root.get_full_property(client_list, X.AnyPropertyType)
                return set(prop.value) if prop else set()

            probe = root.create_window(0, 0, 16, 16, 0, X.CopyFromParent)
            probe.set_wm_name("tabbito-wm-probe")
            probe.map()
            conn.sync()
            deadline = time.monotonic() + 1
            managed = False
            while time.monotonic() < deadline and not managed:
                managed = probe.id in clients()
                time.sleep(0.02)
            probe.destroy()
            conn.sync()
            if managed:
                # The programs under test find a screen without the probe.
                wait_for("openbox to forget the probe window", lambda: probe.id not in clients())
            return managed

    def x_connection(self):
        """An Xlib connection to this screen, for a with block."""
        return contextlib.closing(xdisplay.Display(self.display))

    def _accessibility_bus_up(self):
        out = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.a11y.Bus"], check=False)
        return "boolean true" in out

    def _spawn(self, args, **kwargs):
        kwargs.setdefault("env", self.env)
        proc = subprocess.Popen(self._prefix + list(args), preexec_fn=_die_with_parent, **kwargs)
        self._procs.append(proc)
        return proc

    def spawn(self, args, cwd, extra_env=None, **kwargs):
        """Starts a program on this screen; the session ends it if it is still running."""
        return self._spawn(args, cwd=cwd, env=dict(self.env, **(extra_env or {})), **kwargs)

    def run(self, args, check=True, timeout=20):
        """Runs a tool on this screen and returns what it printed."""
        done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise TestFailure("%s failed (%d): %s"
                              % (" ".join(args), done.returncode, done.stderr))
        return done.stdout

    def close(self):
        # While the display number is still this session's.
        home_written = self._dir is not None and self._real_home_written()
        # Clients first, then the bus with the services it started, then the window manager,
        # then the server.
        for proc in reversed(self._procs):
            if proc is self._bus:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self._procs.clear()
        self._bus = None
        if self._dir:
            self._dir.cleanup()
            self._dir = None
        if home_written:
            raise TestFailure(f"a program on the test screen wrote {home_written} in the real "
                              "home")

    def _real_home_written(self):
        """A D-Bus client that missed the session's bus autolaunches one and notes it here."""
        if self.display is None:
            return None
        number = self.display.lstrip(":")
        for home in {os.environ.get("HOME"), pwd.getpwuid(os.getuid()).pw_dir}:
            if not home:
                continue
            folder = os.path.join(home, ".dbus", "session-bus")
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            for name in names:
                path = os.path.join(folder, name)
                if name.endswith("-" + number) and os.stat(path).st_mtime >= self._started:
                    return path
        return None

    # Looking at windows.

    def find_windows(self, title, pid=None, visible_only=True):
        """Windows whose title is exactly title, newest last."""
        args = ["xdotool", "search", "--all"]
        if visible_only:
            args.append("--onlyvisible")
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", "^" + re.sub(r"([^ A-Za-z0-9])", r"[\1]", title) + "$"]
        return [int(w) for w in self.run(args, check=False).split()]

    def find_window(self, title, process=None, visible_only=True, timeout=20.0):
        """Waits for a window with exactly this title, of process if given, and returns it."""
        def found():
            if process is not None and process.poll() is not None:
                raise TestFailure("%s exited early with code %d"
                                  % (os.path.basename(process.args[0]), process.returncode))
            pid = None if process is None else process.pid
            return self.find_windows(title, pid=pid, visible_only=visible_only)

        return wait_for(f"a window titled {title!r}", found, timeout)[0]

    def geometry(self, window):
        return Geometry(self.run(["xwininfo", "-id", str(window)]))

    def frame_extents(self, window):
        """Left, right, top and bottom widths of the window manager's frame."""
        out = self.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"])
        return tuple(int(v) for v in re.findall(r"\d+", out.split("=", 1)[1]))

    def get_property(self, window, name):
        out = self.run(["xprop", "-id", str(window), name], check=False)
        return out.split("=", 1)[1].strip() if "=" in out else out.strip()

    def net_wm_state(self, window):
        return set(re.findall(r"_NET_WM_STATE_\w+", self.get_property(window, "_NET_WM_STATE")))

    def wm_state(self, window):
        """"Normal", "Iconic" or "Withdrawn", as the window manager has set it."""
        out = self.run(["xprop", "-id", str(window), "WM_STATE"], check=False)
        match = re.search(r"window state:\s*(\w+)", out)
        return match.group(1) if match else "Withdrawn"

    def active_window(self):
        out = self.run(["xdotool", "getactivewindow"], check=False).strip()
        return int(out) if out else None

    def round_trip(self, window, timeout=15.0):
        """Returns once the program that owns window has handled every event sent to it before.

        It pings the window as a window manager does (_NET_WM_PING) and waits for the answer
        on the root window, twice: the first answer shows that the program has read its X
        events up to then, the second that it has also run what it posted for itself
        meanwhile.
        """
        with self.x_connection() as conn:
            root = conn.screen().root
            # Qt answers to the root window, for the clients that select its structure events.
            root.change_attributes(event_mask=X.StructureNotifyMask)
            protocols = conn.intern_atom("WM_PROTOCOLS")
            ping = conn.intern_atom("_NET_WM_PING")
            target = conn.create_resource_object("window", window)
            for stamp in (1, 2):
                target.send_event(xevent.ClientMessage(
                    window=target, client_type=protocols,
                    data=(32, [ping, stamp, window, 0, 0])))
                conn.flush()

                def answered():
                    while conn.pending_events():
                        answer = conn.next_event()
                        if (answer.type == X.ClientMessage and answer.client_type == protocols
                                and list(answer.data[1][:3]) == [ping, stamp, window]):
                            return True
                    return False

                wait_for(f"window {window} to answer a ping", answered, timeout, interval=0.01)

    def screenshot(self, window="root"):
        """The whole screen, or a window's client area."""
        return Image(subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"],
                                    env=self.env, capture_output=True, check=True,
                                    timeout=20).stdout)

    # Real input, through the server's test extension.

    def click(self, x, y, button=1, repeat=1):
        # One chain, no --sync: the server handles the motion before the buttons anyway, and
        # --sync waits in vain when the pointer already stands there.
        self.run(["xdotool", "mousemove", str(x), str(y),
                  "click", "--repeat", str(repeat), "--delay", "80", str(button)])

    def key(self, *keys, window=None):
        """Types to the focused window, or brings window to the front first, as a user would."""
        front = [] if window is None else ["windowactivate", "--sync", str(window)]
        self.run(["xdotool", *front, "key", "--delay", "40", *keys])
