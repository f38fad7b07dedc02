#!/usr/bin/python3
"""The installed program in a real window, on the screen that xvfb-run started: the window as
designed, pixel for pixel as docs/screenshot.png shows it but for the weekday, which is
today's; TAKEN, clicked through xdotool, writing today's date text with CR LF; and SIGTERM
ending the program with exit code 0.

Run from the top of the source tree by debian/tests/window, which starts it under xvfb-run.
"""

import os
import signal
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/x11"))
import realwindow  # noqa: E402
from realwindow import LABEL2, WHITE, E2ETestCase, Run  # noqa: E402
from x11session import Image, TestFailure, X11Session, wait_for  # noqa: E402

realwindow.BINARY = "/usr/bin/tabbito"
REFERENCE = "docs/screenshot.png"


def differences(run, reference):
    """The client points where the screen differs from the reference picture, the weekday's
    line left out, and the screenshot."""
    shot = run.session.screenshot()
    g = run.client()
    left, _, top, _ = run.session.frame_extents(run.window)
    weekday = range(LABEL2[1], LABEL2[1] + LABEL2[3])
    differing = [(x, y) for y in range(g.height) if y not in weekday for x in range(g.width)
                 if shot.pixel(g.x + x, g.y + y) != reference.pixel(left + x, top + y)]
    return differing, shot


class InstalledWindowTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise TestFailure("no DISPLAY: run the test under xvfb-run")
        cls.session = X11Session(display=os.environ["DISPLAY"])
        cls.addClassCleanup(cls.session.close)

    def test_designed_window_taken_and_ended_by_sigterm(self):
        reference = Image(subprocess.run(["convert", REFERENCE, "-depth", "8", "ppm:-"],
                                         capture_output=True, check=True).stdout)
        run = Run(self).start()
        g = run.client()
        left, right, top, bottom = self.session.frame_extents(run.window)
        self.assertEqual((g.width + left + right, g.height + top + bottom),
                         (reference.width, reference.height), "the window's size")

        last = [None]

        def same_as_reference():
            last[0] = differences(run, reference)
            return not last[0][0]

        try:
            wait_for("the window as designed", same_as_reference, realwindow.TIMEOUT,
                     interval=0.2)
        except TestFailure:
            differing, shot = last[0]
            xs, ys = [x for x, _ in differing], [y for _, y in differing]
            self.fail(f"{len(differing)} pixels differ from {REFERENCE}, between "
                      f"{min(xs)},{min(ys)} and {max(xs)},{max(ys)} of the client area")
        self.assertIn(WHITE, run.box_pixels(run.painted_screenshot(), LABEL2),
                      "no weekday caption")

        written = self.taken(run)
        self.assertEqual(run.record(), (run.date_text(written) + "\r\n").encode())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.exit_code(), 0)
        self.assertEqual(os.listdir(run.dir), [realwindow.RECORD])


if __name__ == "__main__":
    unittest.main(verbosity=2)
