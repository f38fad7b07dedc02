"""A private X screen with a window manager, for tests that drive the real program.

Each session starts its own Xvfb (the display number is chosen by the server, so sessions
never collide) and openbox on it, and ends both when it is left, whatever happened inside.
"""

import os
import signal
import subprocess
import tempfile
import time


class TestFailure(Exception):
    pass


def wait_for(what, probe, timeout=15.0, interval=0.05):
    """Polls probe() until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out waiting for {what}")
        time.sleep(interval)


def read_ppm(data):
    """Parses binary PPM (P6, maxval 255) bytes into (width, height, rows of RGB tuples)."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos : pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise TestFailure("unexpected picture format from the screenshot")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1 :]
    rows = []
    for y in range(height):
        row = pixels[y * width * 3 : (y + 1) * width * 3]
        rows.append([tuple(row[x * 3 : x * 3 + 3]) for x in range(width)])
    return width, height, rows


class XSession:
    def __init__(self, size="1280x1024", extra_env=None):
        self.size = size
        self.extra_env = dict(extra_env or {})
        self.display = None
        self._server = None
        self._wm = None
        self._wm_log = None
        self._children = []

    def __enter__(self):
        # A screen whose window manager does not come up is given up and started afresh: on
        # a busy machine another program may have taken the new display for its own.
        for attempt in range(3):
            try:
                self._start()
                return self
            except TestFailure as failure:
                self.__exit__(None, None, None)
                if attempt == 2:
                    raise failure
            except BaseException:
                self.__exit__(None, None, None)
                raise
        return self

    def _start(self):
        read_end, write_end = os.pipe()
        self._server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-dpi", "96",
             "-screen", "0", f"{self.size}x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise TestFailure("Xvfb ended before telling its display number")
                number += chunk
        self.display = ":" + number.decode().strip()
        self._wm_log = tempfile.TemporaryFile()
        self._wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                    stdout=self._wm_log, stderr=self._wm_log)

        def wm_ready():
            if self._wm.poll() is not None:
                self._wm_log.seek(0)
                raise TestFailure(f"openbox ended with {self._wm.returncode}: "
                                  + self._wm_log.read().decode(errors="replace"))
            return "window id" in self.run_quiet(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
        wait_for("the window manager", wm_ready)

    def __exit__(self, *exc):
        for child in reversed(self._children):
            if child.poll() is None:
                child.kill()
                child.wait()
        for process in (self._wm, self._server):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._children = []
        self._wm = self._server = None
        if self._wm_log:
            self._wm_log.close()
            self._wm_log = None
        return False

    def env(self, **more):
        env = dict(os.environ)
        env.update(self.extra_env)
        env.update(more)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def run_quiet(self, args):
        done = subprocess.run(args, env=self.env(), capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else ""

    def start(self, args, cwd, **env):
        """Starts a program on this screen; it is killed when the session ends if still running."""
        child = subprocess.Popen(args, cwd=cwd, env=self.env(**env),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._children.append(child)
        return child

    def find_window(self, title, timeout=20.0):
        """The id of the visible window with exactly this title."""
        def probe():
            found = self.run_quiet(["xdotool", "search", "--onlyvisible", "--name",
                                    "^" + title.replace(".", "\\.") + "$"]).split()
            return found[0] if found else None
        return wait_for(f"a window titled {title!r}", probe, timeout)

    def window_geometry(self, window):
        """(x, y, width, height) of a window's client area on the screen."""
        values = {}
        for line in self.run_quiet(["xwininfo", "-id", window]).splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return tuple(int(values[key]) for key in
                     ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def screenshot(self, window):
        """The window's client area as (width, height, rows of RGB tuples)."""
        xwd = subprocess.run(["xwd", "-silent", "-id", window], env=self.env(),
                             capture_output=True, check=True).stdout
        ppm = subprocess.run(["/usr/bin/convert", "xwd:-", "-depth", "8", "ppm:-"],
                             input=xwd, capture_output=True, check=True).stdout
        return read_ppm(ppm)

    def click(self, x, y, button=1):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)],
                       env=self.env(), check=True)

    def key(self, window, keys):
        """Brings the window to the front and types there, as a user would."""
        subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", keys],
                       env=self.env(), check=True)


def stop(process, timeout=10.0):
    """Waits for a process that was asked to end, and returns its exit code."""
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGKILL)
        process.wait()
        raise TestFailure("the program did not end when asked")
