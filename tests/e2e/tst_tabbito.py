#!/usr/bin/env python3
"""Drives the built program in a real X session: real windows, real input, real screenshots.

Usage: tst_tabbito.py PATH_TO_TABBITO [unittest arguments, e.g. a test class name]

Each run of the program gets a fresh working directory; each test class its own display.
Each class derived from E2ETestCase runs as a test of its own (tests/e2e/CMakeLists.txt finds
them).
"""

import datetime
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zoneinfo

# The X screen helper is imported from the source tree, which must stay free of bytecode.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "x11"))
from x11session import (TestFailure, X11Session, program_argument,  # noqa: E402
                        run_test_classes, stop, wait_for)

BINARY = None  # set from the command line
pyatspi = None  # imported once the accessibility bus is up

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

    env sets its locale (C.UTF-8 unless given) and may set its time zone (TZ).
    """

    def __init__(self, test, args=(), prepare=None, env=C_LOCALE, directory=None):
        self.session = test.session
        self.dir = directory or test.enterContext(
            tempfile.TemporaryDirectory(prefix="tabbito-e2e-"))
        if prepare:
            prepare(self.dir)
        # The locale whose short date the record holds: LC_ALL, else LC_TIME, else LANG.
        self.date_text = DATE_TEXTS[env.get("LC_ALL") or env.get("LC_TIME") or env["LANG"]]
        self.zone = zoneinfo.ZoneInfo(env["TZ"]) if "TZ" in env else None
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


class StartTest(E2ETestCase):
    def test_fresh_start_creates_record_and_shows_the_designed_window(self):
        run = Run(self).start()
        self.assertEqual(run.record(), NEW_RECORD)

        g = run.client()
        self.assertEqual((g.width, g.height), CLIENT_SIZE)
        left, _, top, _ = self.session.frame_extents(run.window)
        self.assertEqual((g.x - left, g.y - top), DESIGNED_FRAME_POSITION)
        self.assertEqual(self.session.get_property(run.window, "_NET_WM_NAME"), '"%s"' % TITLE)


class TakenTest(E2ETestCase):
    def test_left_click_records_today_and_fills_the_marker(self):
        run = Run(self).start()
        before = run.painted_screenshot()
        self.assertTrue(WHITE in run.box_pixels(before, LABEL1), "no white title text")

        day = self.taken(run)
        d = day_number(day)
        other = d % 7 + 1
        after = self.white_marker(run, d)

        self.assertLess(self.white_share(run, before, d), 0.1, "white marker before TAKEN")
        self.assertLess(self.white_share(run, after, other), 0.1, "white marker on another day")


class MouseButtonsTest(E2ETestCase):
    def test_every_release_runs_the_command(self):
        for name, button, repeat in [("right", 3, 1), ("middle", 2, 1), ("double", 1, 2)]:
            with self.subTest(name):
                run = Run(self).start()
                self.taken(run, button=button, repeat=repeat)
                run.click(RESET, button=button)
                self.wait_record(run, {b"0\r\n"})


class CloseTest(E2ETestCase):
    def test_each_way_of_closing_exits_with_zero(self):
        def close_box(run):
            g = run.client()
            _, right, top, _ = self.session.frame_extents(run.window)
            # openbox puts the close box at the right end of the title bar.
            self.session.click(g.x + g.width + right - 10, g.y - top // 2)

        ways = [
            ("return", lambda run: self.session.key("Return")),
            ("space", lambda run: self.session.key("space")),
            ("c", lambda run: self.session.key("c")),
            ("alt+c", lambda run: self.session.key("alt+c")),
            ("close-button", lambda run: run.click(CLOSE)),
            ("alt+f4", lambda run: self.session.key("alt+F4")),
            ("close-box", close_box),
        ]
        for name, close in ways:
            with self.subTest(name):
                run = Run(self).start()
                close(run)
                self.assertEqual(run.exit_code(), 0)
                self.assertEqual(run.record(), NEW_RECORD)

    def test_keys_on_taken_neither_run_it_nor_close(self):
        run = Run(self).start()
        # Tab moves the focus from the close button to TAKEN, which has no keyboard action.
        self.session.key("Tab", "Return", "space", "x")
        run.click(RESET, button=3)
        self.wait_record(run, {b"0\r\n"})  # still running after the keys
        self.session.key("Return", "space")
        run.click(CLOSE, button=3)  # any release on the close button closes
        self.assertEqual(run.exit_code(), 0)
        self.assertEqual(run.record(), b"0\r\n")


class ErrorBoxTest(E2ETestCase):
    def test_record_failure_shows_a_modal_box_and_the_program_goes_on(self):
        run = Run(self, prepare=lambda d: os.mkdir(os.path.join(d, RECORD)))
        box = wait_for("the error box",
                       lambda: self.session.find_windows(APP_TITLE, pid=run.proc.pid), TIMEOUT)[0]
        main = run.find_window()
        self.assertIn("_NET_WM_STATE_MODAL", self.session.net_wm_state(box))
        bx, by = self.session.geometry(box).centre()
        self.assertLessEqual(abs(bx - self.session.size[0] // 2), 30)
        self.assertLessEqual(abs(by - self.session.size[1] // 2), 30)

        # The main window takes no input while the box is open.
        run.click(CLOSE)
        self.session.round_trip(main)
        self.assertIsNone(run.proc.poll(), "the close button worked under the error box")
        run.wait_active(box)

        self.session.key("Return")
        wait_for("the error box to close",
                 lambda: not self.session.find_windows(APP_TITLE, pid=run.proc.pid), TIMEOUT)
        run.wait_active(main)
        self.assertIsNone(run.proc.poll())
        # The refresh stopped at the record: the weekday is shown, the status message is not.
        shot = run.painted_screenshot()
        self.assertTrue(WHITE in run.box_pixels(shot, LABEL2), "weekday caption missing")
        self.assertFalse(WHITE in run.box_pixels(shot, LABEL3), "a status message is shown")
        self.assertTrue(os.path.isdir(os.path.join(run.dir, RECORD)))

        run.click(CLOSE)
        self.assertEqual(run.exit_code(), 0)


class SignalTest(E2ETestCase):
    def test_termination_signals_exit_with_zero_and_keep_the_record(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                run = Run(self).start()
                self.taken(run)
                written = run.record()
                run.proc.send_signal(sig)
                self.assertEqual(run.exit_code(), 0)
                self.assertEqual(run.record(), written)

    def test_sigterm_under_the_error_box_exits_with_zero(self):
        run = Run(self, prepare=lambda d: os.mkdir(os.path.join(d, RECORD)))
        wait_for("the error box",
                 lambda: self.session.find_windows(APP_TITLE, pid=run.proc.pid), TIMEOUT)
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.exit_code(), 0)


class ShowCommandTest(E2ETestCase):
    def test_iconic_start_touches_the_record_at_the_first_restore(self):
        run = Run(self, ["-iconic"])
        window = run.find_window(visible_only=False)
        wait_for("the iconic state", lambda: self.session.wm_state(window) == "Iconic", TIMEOUT)
        self.assertIsNone(run.record())
        # A refresh that slipped through would have written the record by the time the
        # program has handled every event sent to it so far.
        self.session.round_trip(window)
        self.assertIsNone(run.record())
        self.assertIsNone(run.proc.poll())

        self.session.run(["xdotool", "windowactivate", str(window)])
        wait_for("the restore", lambda: self.session.wm_state(window) == "Normal", TIMEOUT)
        self.wait_record(run, {NEW_RECORD})

    def test_maximized_start(self):
        run = Run(self, ["-maximized"]).start()
        self.assertEqual(run.record(), NEW_RECORD)
        maximised = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
        self.assertLessEqual(maximised, self.session.net_wm_state(run.window))
        g = run.client()
        self.assertGreater(g.width, self.session.size[0] - 50)
        self.assertGreater(g.height, self.session.size[1] - 100)


class RegionTest(E2ETestCase):
    """The program under a locale with its own short date, and in a zone whose date is not
    UTC's: what it writes, and what it shows at the next start, read over AT-SPI."""

    accessibility = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The bindings reach the accessibility bus when first imported, so only now, and only
        # once in a process.
        address = cls.session.env["DBUS_SESSION_BUS_ADDRESS"]
        if "pyatspi" in sys.modules and os.environ.get("DBUS_SESSION_BUS_ADDRESS") != address:
            raise TestFailure("the AT-SPI bindings are bound to another session's bus: run "
                              "each test class in a process of its own")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        # unittest turns warnings on; the bindings' import machinery is noisy about its age.
        warnings.filterwarnings("ignore", category=ImportWarning)
        global pyatspi
        import pyatspi

    def test_german_short_date_is_written_and_read_back(self):
        # LC_TIME alone decides the date text.
        first = Run(self, env={"LANG": "C.UTF-8", "LC_TIME": "de_DE.UTF-8"})
        self.clear_of_midnight(first)
        first.start()
        day = self.taken(first)
        self.assertRegex(first.record(), rb"^\d\d\.\d\d\.\d{4}\r\n$")
        self.close_and_restart_shows_taken(first, day, {"LC_ALL": "de_DE.UTF-8"})

    def test_date_is_local_in_a_zone_whose_date_is_not_utc(self):
        zone = zone_with_another_date(datetime.datetime.now(datetime.timezone.utc))
        env = dict(C_LOCALE, TZ=zone)
        run = Run(self, env=env).start()
        utc_date = datetime.datetime.now(datetime.timezone.utc).date()
        self.assertNotEqual(run.now().date(), utc_date, "%s keeps UTC's date" % zone)
        self.assertEqual(self.accessible_texts(run)[0], weekday_caption(run.now().date()))
        day = self.taken(run)
        self.assertNotEqual(day, utc_date, "TAKEN wrote UTC's date in %s" % zone)
        self.white_marker(run, day_number(day))
        self.close_and_restart_shows_taken(run, day, env)

    def close_and_restart_shows_taken(self, run, day, env):
        written = run.record()
        run.click(CLOSE)
        self.assertEqual(run.exit_code(), 0)
        again = Run(self, env=env, directory=run.dir).start()
        self.assertEqual(again.now().date(), day, "the restart came after midnight")
        self.assertEqual(again.record(), written)
        self.assertEqual(self.accessible_texts(again), (weekday_caption(day), TAKEN_MESSAGE))
        self.white_marker(again, day_number(day))

    def clear_of_midnight(self, run, margin=60):
        """Waits past local midnight if it is near: a restart must come on the same day."""
        now = run.now()
        midnight = datetime.datetime.combine(now.date() + datetime.timedelta(days=1),
                                             datetime.time(), now.tzinfo)
        left = (midnight - now).total_seconds()
        if left < margin:
            time.sleep(left + 1)

    def accessible_texts(self, run):
        """The weekday caption and the status message, as a screen reader reads them."""
        def frame():
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.get_process_id() == run.proc.pid:
                    for child in app:
                        if child.getRole() == pyatspi.ROLE_FRAME and child.name == TITLE:
                            return child
            return None

        labels = {child.description: child.name
                  for child in wait_for("the window on the accessibility bus", frame, TIMEOUT)
                  if child.getRole() == pyatspi.ROLE_LABEL}
        return labels["Today's weekday"].strip(), labels["Status message"]


def weekday_caption(day):
    return "Today is " + WEEKDAYS[day.weekday()]


def zone_with_another_date(now_utc):
    """The whole-hour zone whose date differs from UTC's now and whose clock stands farthest
    from midnight: 12 hours behind UTC in UTC's morning, up to 14 ahead in its afternoon."""
    best = None
    for offset in range(-12, 15):
        local = now_utc + datetime.timedelta(hours=offset)
        if local.date() == now_utc.date():
            continue
        seconds = local.hour * 3600 + local.minute * 60 + local.second
        distance = min(seconds, 86400 - seconds)
        if best is None or distance > best[0]:
            best = (distance, offset)
    # The Etc zones count the other way round: Etc/GMT+12 is 12 hours behind UTC.
    return "Etc/GMT%+d" % -best[1]


class FirstFrameTest(E2ETestCase):
    def test_first_painted_frame_shows_the_refresh(self):
        # xev reports the frame's map at once. From then on the program runs in short slices
        # and stands stopped while each screenshot is taken, so its first painted frame
        # cannot slip by between two screenshots.
        events = self.watch_root()
        run = Run(self)
        self.assertTrue(events.wait_for("MapNotify"), "the window was never mapped")
        run.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(run.proc.send_signal, signal.SIGCONT)
        g = self.session.geometry(run.find_window())
        corners = [(3, 5), (CLIENT_SIZE[0] - 3, 5), (3, CLIENT_SIZE[1] - 3)]
        for _ in range(400):
            shot = self.session.screenshot()
            if all(shot.pixel(g.x + x, g.y + y) == TEAL for x, y in corners):
                break
            run.proc.send_signal(signal.SIGCONT)
            time.sleep(0.005)
            run.proc.send_signal(signal.SIGSTOP)
        else:
            self.fail("the window was never painted")
        self.assertTrue(WHITE in run.box_pixels(shot, LABEL2), "weekday caption missing")
        self.assertTrue(WHITE in run.box_pixels(shot, LABEL3), "status message missing")

    def watch_root(self):
        """Starts xev on the root window and returns once it is surely listening."""
        # Line-buffered: xev writes to a pipe here, not to a terminal.
        watcher = self.session.spawn(
            ["stdbuf", "-oL", "xev", "-root", "-event", "substructure", "-event", "property"],
            cwd=self.enterContext(tempfile.TemporaryDirectory()), stdout=subprocess.PIPE)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(watcher.wait)
        self.addCleanup(watcher.kill)
        events = EventStream(watcher.stdout)
        # A property change of our own shows when xev has started to listen.
        for _ in range(int(TIMEOUT / 0.2)):
            self.session.run(["xprop", "-root", "-f", "_TABBITO_E2E", "8s",
                              "-set", "_TABBITO_E2E", "ready"])
            if events.wait_for("PropertyNotify", timeout=0.2):
                return events
        self.fail("xev does not report")


class EventStream:
    """Reads xev's report as it comes."""

    def __init__(self, pipe):
        self._fd = pipe.fileno()
        self._text = ""

    def wait_for(self, name, timeout=TIMEOUT):
        """Consumes the report up to the next event called name; false if none came in time."""
        deadline = time.monotonic() + timeout
        while name not in self._text:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._fd], [], [], left)[0]:
                return False
            chunk = os.read(self._fd, 65536)
            if not chunk:
                raise AssertionError("xev ended early")
            self._text += chunk.decode(errors="replace")
        self._text = self._text[self._text.index(name) + len(name):]
        return True


def main():
    global BINARY
    BINARY = program_argument(__doc__)
    run_test_classes()


if __name__ == "__main__":
    main()
