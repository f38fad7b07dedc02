"""The real-window tests' base: the program under test, its designed constants, one run of it
on a private X screen, and the test case class whose screen the runs share.

The scripts in tests/e2e/ import it from this folder, as they import x11session: ctest puts it
on their PYTHONPATH (add_python_test in tests/CMakeLists.txt); none of them imports another.
"""

import datetime
import os
import tempfile
import unittest
import zoneinfo

from x11session import TestFailure, X11Session, program_argument, run_test_classes, stop, wait_for

BINARY = None  # set from the command line by main()

TITLE = "Your Tabbito - pill check, Version 1.00"
APP_TITLE = "Tabbito"
RECORD = "Tabbito.ini"
NEW_RECORD = b"0000000\r\n"
TIMEOUT = 15
TAKEN_MESSAGE = "You have already taken today's pills."
NOT_TAKEN_MESSAGE = "When you take today's pills, click 'TAKEN':"
C_LOCALE = {"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}

# Designed geometry, in client-area pixels.
DESIGNED_FRAME_POSITION = (192, 114)
CLIENT_SIZE = (493, 426)
TAKEN = (182, 302, 136, 42)
RESET = (19, 353, 96, 33)
CLOSE = (379, 354, 90, 34)
LABEL1 = (8, 19, 475, 101)
LABEL2 = (-1, 204, 490, 53)
LABEL3 = (2, 257, 484, 33)
TEAL = (0, 128, 128)
WHITE = (255, 255, 255)
# Client points that show the window's teal once it is painted, the middle ones where the
# error box covers the window.
TEAL_POINTS = [(3, 5), (CLIENT_SIZE[0] - 3, 5), (3, CLIENT_SIZE[1] - 3),
               (CLIENT_SIZE[0] - 3, CLIENT_SIZE[1] - 3), (250, 296), (150, 350)]
# The marker's left edge for day d (1 = Sunday) is at MARKER_PITCH * d - MARKER_OFFSET; its
# inside, clear of the olive outline, spans these columns and rows.
MARKER_PITCH, MARKER_OFFSET = 69, 54
MARKER_INSIDE_X = (2, 45)
MARKER_INSIDE_Y = (145, 191)


def date_text(day):
    """The short date under LC_ALL=C.UTF-8: m/d/yy without leading zeros on month and day."""
    return "%d/%d/%02d" % (day.month, day.day, day.year % 100)


# Each locale's short date.
DATE_TEXTS = {"C.UTF-8": date_text, "de_DE.UTF-8": lambda day: day.strftime("%d.%m.%Y")}
WEEKDAYS = ("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday")


def day_number(day):
    """1 = Sunday ... 7 = Saturday."""
    return (day.weekday() + 1) % 7 + 1


def marker_samples(d):
    """Client points inside the marker over day d, kept off its rounded corners."""
    left = MARKER_PITCH * d - MARKER_OFFSET
    x0, x1 = left + MARKER_INSIDE_X[0], left + MARKER_INSIDE_X[1]
    y0, y1 = MARKER_INSIDE_Y
    points = [(x, y) for x in range(x0 + 4, x1 - 3, 4) for y in range(y0 + 4, y1 - 3, 4)]
    # The straight edges right up to the outline.
    middle_x, middle_y = (x0 + x1) // 2, (y0 + y1) // 2
    points += [(x0, middle_y), (x1, middle_y), (middle_x, y0), (middle_x, y1)]
    return points


class Run:
    """One run of the program, in a fresh working directory unless given one.

    env sets its locale (C.UTF-8 unless given) and may set its time zone (TZ); zone is that time
    zone for the test's own clock where TZ names no zone of the zone database. It runs on the
    test's shared screen unless given a session of its own; scale is the factor that session
    draws the window at.
    """

    def __init__(self, test, args=(), prepare=None, env=C_LOCALE, directory=None, session=None,
                 scale=1, zone=None):
        self.session = session or test.session
        self.scale = scale
        self.dir = directory or test.enterContext(
            tempfile.TemporaryDirectory(prefix="tabbito-e2e-"))
        if prepare:
            prepare(self.dir)
        # The locale whose short date the record holds: LC_ALL, else LC_TIME, else LANG.
        self.date_text = DATE_TEXTS[env.get("LC_ALL") or env.get("LC_TIME") or env["LANG"]]
        self.zone = zone or (zoneinfo.ZoneInfo(env["TZ"]) if "TZ" in env else None)
        self.proc = self.session.spawn([BINARY, *args], cwd=self.dir, extra_env=env)
        test.addCleanup(self.kill)
        self.window = None

    def now(self):
        """The time on the program's clock: in its zone, or in the test's own."""
        return datetime.datetime.now(self.zone)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def find_window(self, visible_only=True):
        self.window = self.session.find_window(TITLE, process=self.proc,
                                               visible_only=visible_only, timeout=TIMEOUT)
        return self.window

    def wait_active(self, window=None):
        """Waits until the window manager has given the window the focus."""
        window = window or self.window
        wait_for("window %d to become active" % window,
                 lambda: self.session.active_window() == window, TIMEOUT)

    def start(self):
        """Waits for a normal start: the window mapped and focused, the record in place."""
        self.find_window()
        self.wait_active()
        wait_for("the record file", lambda: self.record() is not None, TIMEOUT)
        return self

    def record(self):
        try:
            with open(os.path.join(self.dir, RECORD), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def client(self):
        return self.session.geometry(self.window)

    def click(self, control, button=1, repeat=1):
        x, y, w, h = control
        g = self.client()
        self.session.click(g.x + x + w // 2, g.y + y + h // 2, button, repeat)

    def painted_screenshot(self):
        """A screenshot once the window shows its painted teal background."""
        def painted():
            shot = self.session.screenshot()
            return shot if set(self.pixels(shot, TEAL_POINTS)) == {TEAL} else None
        return wait_for("the painted window", painted, TIMEOUT)

    def pixels(self, shot, points):
        """The screenshot's colours at these client points."""
        g = self.client()
        return [shot.pixel(g.x + x, g.y + y) for x, y in points]

    def box_pixels(self, shot, box):
        x0, y0, w, h = box
        return self.pixels(shot, [(x, y) for y in range(max(y0, 0), y0 + h)
                                  for x in range(max(x0, 0), x0 + w)])

    def exit_code(self):
        return stop(self.proc, TIMEOUT)

    def painted(self):
        """Waits until the window shows its painted frame, and returns that screenshot.

        The window is painted when the teal of its background stands in three corners of its
        client area and the status message is drawn.
        """
        self.window = self.session.find_window(TITLE, process=self.proc, timeout=TIMEOUT)
        w, h = CLIENT_SIZE

        def px(v):
            return round(v * self.scale)

        def shot_if_painted():
            g = self.session.geometry(self.window)
            shot = self.session.screenshot()
            def colour(x, y):
                # A window partly off the screen is judged by the part that shows.
                x, y = g.x + x, g.y + y
                return shot.pixel(x, y) if 0 <= x < shot.width and 0 <= y < shot.height else None

            corners = [(px(3), px(5)), (px(w - 3), px(5)), (px(3), px(h - 3))]
            if any(colour(x, y) not in (TEAL, None) for x, y in corners):
                return None
            x0, y0, lw, lh = (px(v) for v in LABEL3)
            message = [colour(x, y) for y in range(y0, y0 + lh, 2) for x in range(x0, x0 + lw, 2)]
            if WHITE not in message and any(message):
                return None
            return shot

        return wait_for("the painted window", shot_if_painted, TIMEOUT)

    def frame(self):
        """The window's frame on the screen: left, top, right and bottom, right and bottom
        exclusive."""
        g = self.session.geometry(self.window)
        left, right, top, bottom = self.session.frame_extents(self.window)
        return (g.x - left, g.y - top, g.x + g.width + right, g.y + g.height + bottom)


class E2ETestCase(unittest.TestCase):
    # A class that reads the window over AT-SPI sets this; its session gets the accessibility
    # bus.
    accessibility = False

    @classmethod
    def setUpClass(cls):
        cls.session = X11Session(accessibility=cls.accessibility)
        cls.addClassCleanup(cls.session.close)

    def wait_record(self, run, expected):
        try:
            wait_for("the record", lambda: run.record() in expected, TIMEOUT)
        except TestFailure:
            self.fail("record holds %r, expected one of %r" % (run.record(), sorted(expected)))

    def taken(self, run, **click):
        """Clicks TAKEN and waits for today's date in the record; returns the day written.

        Today is the program's local date at some moment between the click and the check: the
        next day only when local midnight passed in between, seconds at most.
        """
        clicked = run.now().date()
        run.click(TAKEN, **click)

        def written():
            texts = {(run.date_text(day) + "\r\n").encode(): day
                     for day in (clicked, run.now().date())}
            return texts.get(run.record())

        try:
            return wait_for("today's date in the record", written, TIMEOUT)
        except TestFailure:
            self.fail("after TAKEN on %s the record holds %r, not %r"
                      % (clicked, run.record(), run.date_text(clicked) + "\r\n"))

    def white_share(self, run, shot, d):
        samples = run.pixels(shot, marker_samples(d))
        return samples.count(WHITE) / len(samples)

    def white_marker(self, run, d):
        """Waits for the white marker over day d, and returns the screenshot showing it."""
        def shown():
            shot = self.session.screenshot()
            return shot if self.white_share(run, shot, d) == 1 else None
        return wait_for("the white marker over day %d" % d, shown, TIMEOUT)


def main():
    """Takes the program under test off the command line and runs the calling script's test
    classes."""
    global BINARY
    BINARY = program_argument(__import__("__main__").__doc__)
    run_test_classes()
