"""A private Wayland session for the tests that drive the real program on Wayland.

The compositor is weston, with its X back end, on a private X screen of its own (Xvfb, as for
the X sessions): the program is a Wayland client of weston and has no X display, and weston
shows the desktop, with the program's window, in its window on that screen. So the screen's
pixels are what weston composes, and the screen's test input (xdotool) reaches the program
through weston as a user's pointer would. Weston's headless back end shows nothing and has no
input at all.

Like the X sessions, it has a D-Bus session bus and a temporary home and runtime folder of
its own, and everything it starts dies with it.
"""

import os
import shutil
import subprocess
import time

from x11session import TestFailure, X11Session, wait_for

SOCKET = "wayland-tabbito"


class WaylandSession(X11Session):
    """weston on a private X screen; spawn() starts a program as its Wayland client."""

    def _start(self):
        if shutil.which("weston") is None:
            raise TestFailure("missing tools (run scripts/install-deps): weston")
        self._private_folders("tabbito-wayland-")
        self.env.update(self._extra_env)
        self._start_screen()
        self._started = time.time()
        self._start_bus()

        # Its window fills the screen, so that its desktop and the screen share coordinates.
        self._weston_log = os.path.join(self._dir.name, "weston.log")
        self._weston = self._spawn(
            ["weston", "--backend=x11-backend.so", "--use-pixman", "--no-config",
             "--socket=" + SOCKET, "--idle-time=0", "--width=%d" % self.size[0],
             "--height=%d" % self.size[1], "--log=" + self._weston_log],
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        wait_for("weston's Wayland socket", self._weston_listens, 20)
        wait_for("weston's window at the screen's corner", self._weston_shows, 20)

    def _weston_listens(self):
        if self._weston.poll() is not None:
            raise TestFailure("weston exited with code %d:\n%s"
                              % (self._weston.returncode, self.weston_said()))
        return os.path.exists(os.path.join(self.runtime, SOCKET))

    def _weston_shows(self):
        with self.x_connection() as conn:
            for window in conn.screen().root.query_tree().children:
                attributes = window.get_attributes()
                geometry = window.get_geometry()
                if (attributes.map_state != 0 and (geometry.x, geometry.y) == (0, 0)
                        and (geometry.width, geometry.height) == self.size):
                    return True
        return False

    def weston_said(self):
        """Weston's log so far, for a failure's message."""
        with open(self._weston_log, errors="replace") as log:
            return log.read()

    def spawn(self, args, cwd, extra_env=None, **kwargs):
        """Starts a program as a Wayland client of weston, without an X display."""
        env = {key: value for key, value in self.env.items() if key != "DISPLAY"}
        env.update(WAYLAND_DISPLAY=SOCKET, QT_QPA_PLATFORM="wayland")
        env.update(extra_env or {})
        return self._spawn(args, cwd=cwd, env=env, **kwargs)

