#!/usr/bin/env python3
"""Drives the built program in a real X session: the mouse buttons and the focus, the process
started with odd standard descriptors, and Qt's own command-line options.

Usage: tst_behaviour.py PATH_TO_TABBITO [unittest arguments, e.g. a test class name]

Each run of the program gets a fresh working directory; each test class its own display.
"""

import os
import signal
import tempfile

import realwindow
from realwindow import (CLIENT_SIZE, DESIGNED_FRAME_POSITION, NEW_RECORD, RESET, TAKEN, TEAL,
                        TITLE, E2ETestCase, Run)


class FocusTest(E2ETestCase):
    def test_right_and_middle_clicks_leave_the_focus_on_close(self):
        # The command runs, and Enter still closes: the focus stayed on the close button.
        for name, control, button in [("right-taken", TAKEN, 3), ("middle-taken", TAKEN, 2),
                                      ("right-reset", RESET, 3), ("middle-reset", RESET, 2)]:
            with self.subTest(name):
                run = Run(self).start()
                if control is TAKEN:
                    self.taken(run, button=button)
                else:
                    run.click(RESET, button=button)
                    self.wait_record(run, {b"0\r\n"})
                self.session.key("Return")
                self.assertEqual(run.exit_code(), 0)


class StartedRun(Run):
    """A run whose standard error is changed by the shell that starts it, with no runtime
    directory, so that Qt's start-up warning about it is written there."""

    def __init__(self, test, redirect="", **popen):
        self.session = test.session
        self.dir = test.enterContext(tempfile.TemporaryDirectory(prefix="tabbito-e2e-"))
        self.proc = self.session.spawn(
            ["env", "-u", "XDG_RUNTIME_DIR", "sh", "-c", 'exec "$0" ' + redirect,
             realwindow.BINARY],
            cwd=self.dir, extra_env={"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}, **popen)
        test.addCleanup(self.kill)
        self.window = None


class ProcessTest(E2ETestCase):
    def test_closed_standard_error(self):
        # Left closed, descriptor 2 would be the next file opened: the display connection.
        run = StartedRun(self, "2>&-").start()
        self.assertEqual(os.readlink("/proc/%d/fd/2" % run.proc.pid), "/dev/null")
        self.assertEqual(run.record(), NEW_RECORD)
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.exit_code(), 0)

    def test_error_output_pipe_without_reader(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = StartedRun(self, stderr=writer)
        finally:
            os.close(writer)
        run.start()
        self.assertEqual(run.record(), NEW_RECORD)
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.exit_code(), 0)


class QtOptionsTest(E2ETestCase):
    def test_qt_options_leave_the_window_as_designed(self):
        with open(os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "red.qss"),
                  "w") as sheet:
            sheet.write("* { background: red; font-size: 30px; }")
        options = ["-qwindowtitle", "Other", "-title", "Other", "-geometry", "300x200+0+0",
                   "-qwindowgeometry", "300x200+0+0", "-reverse", "-stylesheet", sheet.name,
                   "-style", "fusion", "-name", "other", "-display", self.session.display]
        run = Run(self, options).start()
        g = run.client()
        self.assertEqual((g.width, g.height), CLIENT_SIZE)
        left, _, top, _ = self.session.frame_extents(run.window)
        self.assertEqual((g.x - left, g.y - top), DESIGNED_FRAME_POSITION)
        self.assertEqual(self.session.get_property(run.window, "_NET_WM_NAME"), '"%s"' % TITLE)
        self.assertIn('"tabbito"', self.session.get_property(run.window, "WM_CLASS"))
        shot = run.painted_screenshot()
        # The buttons stand where they were designed, left to right.
        self.assertEqual(run.pixels(shot, [(CLIENT_SIZE[0] - 3, 5)]), [TEAL])
        self.taken(run)


if __name__ == "__main__":
    realwindow.main()
