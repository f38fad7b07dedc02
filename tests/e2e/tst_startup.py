#!/usr/bin/env python3
"""Starts the built program as users have it: natively on Wayland, asked for Wayland where only
X runs, and with its standard descriptors closed.

Usage: tst_startup.py PATH_TO_TABBITO [unittest arguments, e.g. a test class name]

Each class derived from a TestCase class runs as a test of its own (tests/e2e/CMakeLists.txt
finds them).
"""

import datetime
import os
import signal
import subprocess
import tempfile
import unittest

import realwindow
from realwindow import (CLIENT_SIZE, C_LOCALE, LABEL1, NEW_RECORD, RECORD, TAKEN, TEAL,
                        TEAL_POINTS, TIMEOUT, WHITE, E2ETestCase, Run, date_text, day_number,
                        marker_samples)
from waylandsession import WaylandSession
from x11session import TestFailure, log, stop, wait_for


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class WaylandTest(unittest.TestCase):
    """The program on weston, as a Wayland client: the window weston shows, a TAKEN clicked
    through weston, and the end on SIGTERM."""

    @classmethod
    def setUpClass(cls):
        cls.session = WaylandSession()
        cls.addClassCleanup(cls.session.close)

    def test_window_taken_and_exit_natively_on_wayland(self):
        folder = self.enterContext(tempfile.TemporaryDirectory(prefix="tabbito-e2e-"))
        program = self.session.spawn([realwindow.BINARY], cwd=folder, extra_env=C_LOCALE,
                                     stderr=subprocess.PIPE)
        self.addCleanup(program.kill)
        record = os.path.join(folder, RECORD)

        def made():
            if program.poll() is not None:
                raise TestFailure("the program ended with %d: %s"
                                  % (program.returncode, program.stderr.read().decode()))
            return read(record) is not None

        wait_for("the record", made, TIMEOUT)
        self.assertEqual(read(record), NEW_RECORD)
        with open(f"/proc/{program.pid}/maps") as maps:
            self.assertIn("libqwayland", maps.read(), "the program is not on Qt's Wayland")

        # Weston places the window where it likes: it is found by its teal, which fills the
        # client area to the edges, at its designed size.
        shot, (x, y) = wait_for("the painted window", self.painted_window, TIMEOUT)
        self.assertTrue(WHITE in self.box(shot, x, y, LABEL1), "no white title text")
        day = datetime.date.today()
        self.assertLess(self.white_share(shot, x, y, day_number(day)), 0.1,
                        "white marker before TAKEN")

        self.press_and_release(x, y, TAKEN)
        expected = {(date_text(d) + "\r\n").encode()
                    for d in (day, datetime.date.today())}
        try:
            wait_for("today's date in the record", lambda: read(record) in expected, TIMEOUT)
        except TestFailure as failure:
            raise TestFailure("%s; the record holds %r; weston said:\n%s"
                              % (failure, read(record), self.session.weston_said())) from None
        wait_for("the white marker over today",
                 lambda: self.white_share(self.session.screenshot(), x, y,
                                          day_number(datetime.date.today())) == 1, TIMEOUT)

        program.send_signal(signal.SIGTERM)
        self.assertEqual(stop(program, TIMEOUT), 0)
        self.assertIn(read(record), expected)
        self.assertEqual(program.stderr.read(), b"")

    def press_and_release(self, x, y, button):
        """Presses the button, waits until it is drawn pressed, and releases it.

        Weston draws the pointer into the screen, so a press is seen in the button's bevel
        alone, along its top and left edges, where the pointer at the button's middle never
        reaches. The press waits until weston has drawn the pointer over the button, so that it
        has composed the window under the pointer and gives it the press. A press that is still
        not drawn is given again, up to twice, after the pointer has left the window and come
        back.
        """
        left, top, width, height = button
        centre = (x + left + width // 2, y + top + height // 2)
        away = (x + left + width // 2, max(y - 40, 0))

        def bevel(shot):
            return [shot.pixel(x + left + px, y + top + py)
                    for py in range(3) for px in range(width)] + \
                   [shot.pixel(x + left + px, y + top + py)
                    for py in range(3, height) for px in range(3)]

        def pointer_over_button():
            return self.box(self.session.screenshot(), x, y, button) != plain

        plain = self.box(self.session.screenshot(), x, y, button)
        raised = bevel(self.session.screenshot())
        for attempt in range(3):
            self.session.run(["xdotool", "mousemove", *map(str, centre)])
            wait_for("weston's pointer drawn over the button", pointer_over_button, TIMEOUT)
            self.session.run(["xdotool", "mousedown", "1"])
            try:
                wait_for("the button drawn pressed",
                         lambda: bevel(self.session.screenshot()) != raised, 3)
                break
            except TestFailure:
                self.session.run(["xdotool", "mouseup", "1"])
                if attempt == 2:
                    raise
                log("the press was not drawn; the pointer leaves the window and presses again")
                self.session.run(["xdotool", "mousemove", *map(str, away)])
                wait_for("weston's pointer drawn off the button",
                         lambda: not pointer_over_button(), TIMEOUT)
        self.session.run(["xdotool", "mouseup", "1"])

    def painted_window(self):
        shot = self.session.screenshot()
        found = self.teal_box(shot)
        if found is None:
            return None
        x0, y0, x1, y1 = found
        if (x1 - x0, y1 - y0) != CLIENT_SIZE:
            return None
        if any(shot.pixel(x0 + x, y0 + y) != TEAL for x, y in TEAL_POINTS):
            return None
        return shot, (x0, y0)

    @staticmethod
    def teal_box(shot):
        """The smallest box around every teal pixel of the screen, right and bottom
        exclusive, found on a grid and then to the pixel at its edges."""
        step = 8
        hits = [(x, y) for y in range(0, shot.height, step) for x in range(0, shot.width, step)
                if shot.pixel(x, y) == TEAL]
        if not hits:
            return None
        xs, ys = [x for x, _ in hits], [y for _, y in hits]
        rows = range(min(ys), max(ys) + 1, step)
        columns = range(min(xs), max(xs) + 1, step)

        def edge(start, stop, direction, teal_at):
            at = start
            while at != stop and teal_at(at + direction):
                at += direction
            return at

        left = min(edge(min(xs), -1, -1, lambda c: shot.pixel(c, y) == TEAL) for y in rows
                   if shot.pixel(min(xs), y) == TEAL)
        right = max(edge(max(xs), shot.width - 1, 1, lambda c: shot.pixel(c, y) == TEAL)
                    for y in rows if shot.pixel(max(xs), y) == TEAL)
        top = min(edge(min(ys), -1, -1, lambda r: shot.pixel(x, r) == TEAL) for x in columns
                  if shot.pixel(x, min(ys)) == TEAL)
        bottom = max(edge(max(ys), shot.height - 1, 1, lambda r: shot.pixel(x, r) == TEAL)
                     for x in columns if shot.pixel(x, max(ys)) == TEAL)
        return left, top, right + 1, bottom + 1

    @staticmethod
    def box(shot, x, y, box):
        bx, by, w, h = box
        return [shot.pixel(x + px, y + py) for py in range(max(by, 0), by + h)
                for px in range(max(bx, 0), bx + w)]

    @staticmethod
    def white_share(shot, x, y, d):
        samples = [shot.pixel(x + px, y + py) for px, py in marker_samples(d)]
        return samples.count(WHITE) / len(samples)


class WaylandAskedForTest(E2ETestCase):
    def test_wayland_asked_for_beside_a_live_x_display_names_the_wayland_display(self):
        """Told to use Wayland where only an X server runs, the program names the Wayland
        display it could not open, which is libwayland's wayland-0 when none is named, and not
        the X display it was not to use."""
        folder = self.enterContext(tempfile.TemporaryDirectory(prefix="tabbito-e2e-"))
        program = self.session.spawn([realwindow.BINARY], cwd=folder,
                                     extra_env=dict(C_LOCALE, QT_QPA_PLATFORM="wayland"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(program.kill)
        out, errors = program.communicate(timeout=TIMEOUT)
        self.assertEqual((program.returncode, out, errors.decode()),
                         (1, b"", "tabbito: Tabbito cannot open the display wayland-0.\n"))
        self.assertEqual(os.listdir(folder), [])


class DescriptorsClosed:
    """The test's screen, where programs start with standard input, output and error closed."""

    def __init__(self, session):
        self._session = session

    def __getattr__(self, name):
        return getattr(self._session, name)

    def spawn(self, args, **kwargs):
        return self._session.spawn(["sh", "-c", 'exec "$0" "$@" <&- >&- 2>&-', *args], **kwargs)


class ClosedDescriptorsTest(E2ETestCase):
    def test_started_with_standard_descriptors_closed(self):
        """Started with standard input, output and error closed, the program shows its window
        and records a TAKEN, and what it says (here what Qt said while the display opened: a
        Wayland display that is not there, tried before X) reaches none of its files: the
        three numbers stay on /dev/null, and the record holds its line alone."""
        env = dict(C_LOCALE, QT_QPA_PLATFORM="wayland;xcb", WAYLAND_DISPLAY="wayland-gone")
        run = Run(self, env=env, session=DescriptorsClosed(self.session)).start()
        null = os.stat("/dev/null").st_rdev
        for fd in (0, 1, 2):
            with self.subTest(fd=fd):
                path = f"/proc/{run.proc.pid}/fd/{fd}"
                self.assertEqual(os.stat(path).st_rdev, null, os.readlink(path))
        day = self.taken(run)
        self.white_marker(run, day_number(day))
        self.assertEqual(run.record(), (run.date_text(day) + "\r\n").encode())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.exit_code(), 0)


if __name__ == "__main__":
    realwindow.main()
