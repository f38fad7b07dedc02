#!/usr/bin/env python3
"""Drives the built program in a real X session: real windows, real input, real screenshots.

Usage: tst_tabbito.py PATH_TO_TABBITO [unittest arguments, e.g. a test class name]

Each run of the program gets a fresh working directory; each test class its own display.
Each class derived from E2ETestCase runs as a test of its own (tests/e2e/CMakeLists.txt finds
them).
"""

import datetime
import os
import resource
import select
import signal
import subprocess
import sys
import tempfile
import time
import warnings

import realwindow
from realwindow import (APP_TITLE, CLIENT_SIZE, CLOSE, C_LOCALE,
                        DESIGNED_FRAME_POSITION, LABEL1, LABEL2, LABEL3, NEW_RECORD,
                        NOT_TAKEN_MESSAGE, RECORD, RESET, TAKEN, TAKEN_MESSAGE, TEAL, TIMEOUT,
                        TITLE, WEEKDAYS, WHITE, E2ETestCase, Run, day_number)
from x11session import TestFailure, wait_for

pyatspi = None  # imported once the accessibility bus is up


class StartTest(E2ETestCase):
    def test_fresh_start_creates_record_and_shows_the_designed_window(self):
        run = Run(self).start()
        self.assertEqual(run.record(), NEW_RECORD)

        g = run.client()
        self.assertEqual((g.width, g.height), CLIENT_SIZE)
        left, _, top, _ = self.session.frame_extents(run.window)
        self.assertEqual((g.x - left, g.y - top), DESIGNED_FRAME_POSITION)
        self.assertEqual(self.session.get_property(run.window, "_NET_WM_NAME"), '"%s"' % TITLE)

    def test_title_is_emboldened_by_qt(self):
        """The title's face has no bold cut, and at its size Qt emboldens it only when the
        program asks it to: with Qt's synthetic bold switched off, the title is much thinner."""
        def title_white(env):
            run = Run(self, env=env).start()
            shot = run.painted_screenshot()
            white = sum(red for red, _, _ in run.box_pixels(shot, LABEL1)) / 255
            run.kill()
            return white

        bold = title_white(C_LOCALE)
        regular = title_white(dict(C_LOCALE, QT_NO_SYNTHESIZED_BOLD="1"))
        self.assertGreater(bold, regular * 1.5, "the title is not drawn bold")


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


class FileSizeLimitTest(E2ETestCase):
    def test_taken_past_the_limit_shows_the_error_and_leaves_the_record_alone(self):
        # The limit takes the new record's 9 bytes but not a date text with its CR LF. The
        # program starts with the signal for a file grown past it at its default, which would
        # end the program; the test's own Python ignores it.
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(NEW_RECORD), hard))
        try:
            run = Run(self)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        run.start()
        self.assertEqual(run.record(), NEW_RECORD)

        run.click(TAKEN)
        wait_for("the error box",
                 lambda: self.session.find_windows(APP_TITLE, pid=run.proc.pid), TIMEOUT)
        self.assertIsNone(run.proc.poll(), "the program ended at the limit")
        self.assertEqual(run.record(), NEW_RECORD)
        self.assertEqual(os.listdir(run.dir), [RECORD])

        self.session.key("Return")
        wait_for("the error box to close",
                 lambda: not self.session.find_windows(APP_TITLE, pid=run.proc.pid), TIMEOUT)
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

    def test_left_running_over_midnight_the_window_turns_to_the_new_day(self):
        """At local midnight the running window turns by itself, on its own timer: started on a
        day recorded as taken, it names the new weekday, asks for the pills again and takes the
        marker off yesterday's tile, though nothing was clicked."""
        zone, tzinfo, midnight = zone_with_midnight_ahead(20)
        day = datetime.datetime.now(tzinfo).date()

        def taken_today(folder):
            with open(os.path.join(folder, RECORD), "wb") as f:
                f.write((realwindow.date_text(day) + "\r\n").encode())

        run = Run(self, prepare=taken_today, env=dict(C_LOCALE, TZ=zone), zone=tzinfo).start()
        self.white_marker(run, day_number(day))
        self.assertEqual(self.accessible_texts(run), (weekday_caption(day), TAKEN_MESSAGE))
        self.assertLess(time.time(), midnight - 1, "the run reached midnight before its check")

        new_day = day + datetime.timedelta(days=1)
        wait_for("the new day's caption and message",
                 lambda: self.accessible_texts(run) == (weekday_caption(new_day),
                                                        NOT_TAKEN_MESSAGE),
                 midnight - time.time() + TIMEOUT)
        turned = time.time()
        self.assertGreaterEqual(turned, midnight, "the window turned before midnight")
        self.assertLess(turned, midnight + 3, "the window turned %.1f s after midnight"
                        % (turned - midnight))
        shot = run.painted_screenshot()
        for d in (day_number(day), day_number(new_day)):
            self.assertLess(self.white_share(run, shot, d), 0.1, "white marker over day %d" % d)
        self.assertEqual(run.record(), (realwindow.date_text(day) + "\r\n").encode())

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
                  if child.getRole() in (pyatspi.ROLE_LABEL, pyatspi.ROLE_STATUS_BAR)}
        return labels["Today's weekday"].strip(), labels["Status message"]


def weekday_caption(day):
    return "Today is " + WEEKDAYS[day.weekday()]


def zone_with_midnight_ahead(seconds):
    """A zone of a fixed offset, to the second, whose local midnight comes that many seconds
    from now: its TZ value for the program, the same zone for the test's clock, and the moment
    of that midnight."""
    midnight = int(time.time()) + seconds
    east = -midnight % 86400
    if east > 43200:
        east -= 86400
    # POSIX counts the offset west of UTC.
    west = abs(east)
    value = "XXX%s%02d:%02d:%02d" % ("-" if east > 0 else "+", west // 3600, west // 60 % 60,
                                     west % 60)
    return value, datetime.timezone(datetime.timedelta(seconds=east)), midnight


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


if __name__ == "__main__":
    realwindow.main()
