#!/usr/bin/env python3
"""What the built program puts on a real X screen, read back from screenshots.

Usage: tst_pixels.py PATH_TO_TABBITO [unittest arguments, e.g. a test class name]

The marker's corners at the plain and the doubled scale, the error box's caption in the window
manager's title bar, and the window's place on a small screen at a higher scale. Each run of the
program gets a fresh working directory, each check its own display.
"""

import datetime
import fcntl
import os
import signal
import unittest

import realwindow
from realwindow import (APP_TITLE, CLIENT_SIZE, DESIGNED_FRAME_POSITION,
                        MARKER_OFFSET, MARKER_PITCH, RECORD, TEAL, TIMEOUT, WHITE, Run,
                        date_text, day_number)
from x11session import X11Session, stop, wait_for

OLIVE = (128, 128, 0)
# The marker: 48 x 50 at left 69 * d - 54 for day d (1 = Sunday), top 143; its corners are
# quarters of an ellipse 12 x 12 across.
MARKER_TOP = 143
MARKER_SIZE = (48, 50)
MARKER_CORNER = 6


def title_text_width(session, window):
    """How wide the caption in the window manager's title bar is drawn: the longest run of
    columns with near-white text pixels, letters a few pixels apart counting as one run."""
    g = session.geometry(window)
    left, right, top, _ = session.frame_extents(window)
    shot = session.screenshot()
    columns = [x for x in range(g.x - left, g.x + g.width + right)
               if any(min(shot.pixel(x, y)) >= 235 for y in range(g.y - top, g.y))]
    runs = []
    for x in columns:
        if runs and x - runs[-1][1] <= 3:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return max((b - a + 1 for a, b in runs), default=0)


def steady_title_width(session, window):
    """The caption's width once two screenshots in a row agree on it."""
    last = [None]

    def settled():
        width = title_text_width(session, window)
        same = width and width == last[0]
        last[0] = width
        return width if same else None

    return wait_for("the title bar to be drawn", settled, TIMEOUT, interval=0.2)


class MarkerTest(unittest.TestCase):
    """The marker at 1x and 2x: clear at Sunday on a first start, white at today's tile on a
    day recorded as taken."""

    def test_marker_corners(self):
        for scale in (1, 2):
            with self.subTest(scale=scale), X11Session(
                    (1600, 1200), extra_env={"QT_SCALE_FACTOR": str(scale)}) as session:
                run = Run(self, session=session, scale=scale)
                self.check_marker(run, run.painted(), day=1, filled=False)
                run.kill()

                for _ in range(2):  # once more if a midnight came in between
                    today = datetime.date.today()

                    def taken_today(directory, today=today):
                        with open(os.path.join(directory, RECORD), "wb") as f:
                            f.write((date_text(today) + "\r\n").encode())

                    run = Run(self, session=session, prepare=taken_today, scale=scale)
                    shot = run.painted()
                    if datetime.date.today() == today:
                        break
                    run.kill()
                self.check_marker(run, shot, day=day_number(today), filled=True)
                run.kill()

    def check_marker(self, run, shot, day, filled):
        s = run.scale
        g = run.session.geometry(run.window)
        x0 = g.x + (MARKER_PITCH * day - MARKER_OFFSET) * s
        y0 = g.y + MARKER_TOP * s
        w, h = MARKER_SIZE[0] * s, MARKER_SIZE[1] * s
        pixels = [[shot.pixel(x0 + x, y0 + y) for x in range(w)] for y in range(h)]
        olive = [[p == OLIVE for p in row] for row in pixels]
        state = "white" if filled else "clear"

        # Mirror images: the olive outline of each corner is the top-left one's, mirrored.
        for y in range(h):
            for x in range(w):
                self.assertEqual(olive[y][x], olive[y][w - 1 - x],
                                 f"{state} marker: left and right differ at {x},{y}")
                self.assertEqual(olive[y][x], olive[h - 1 - y][x],
                                 f"{state} marker: top and bottom differ at {x},{y}")

        # The outline on the outermost pixels, one window pixel thick.
        edges = {"top": [(w // 2, i) for i in range(s + 1)],
                 "left": [(i, h // 2) for i in range(s + 1)]}
        for name, points in edges.items():
            self.assertEqual([olive[y][x] for x, y in points], [True] * s + [False],
                             f"{state} marker: the {name} edge")

        # A rounded corner: the top edge leaves the corner's ellipse within its six pixels, and
        # the corner itself shows what lies under the marker.
        first = [row.index(True) if True in row else None for row in olive]
        corner = MARKER_CORNER * s
        self.assertTrue(corner // 2 <= first[0] < corner,
                        f"{state} marker: the top edge starts at column {first[0]}")
        self.assertEqual(first[corner], 0, f"{state} marker: the left edge")
        outside = [pixels[y][x] for y in range(corner) for x in range(first[y])]
        self.assertTrue(outside and WHITE not in outside,
                        f"{state} marker: white outside its rounded corners")

        inside = [pixels[y][x] for y in range(h) if first[y] is not None
                  for x in range(first[y] + 1, w - 1 - first[y]) if not olive[y][x]]
        if filled:
            self.assertEqual(set(inside), {WHITE}, "the white marker is not white inside")
        else:
            # The weekday strip shows through: its tile, in many colours.
            shown = [p for p in inside if p not in (TEAL, WHITE, OLIVE)]
            self.assertGreater(len(shown), 0.9 * len(inside), "the picture does not show")
            self.assertGreater(len(set(shown)), 20, "the picture does not show")


class ErrorBoxCaptionTest(unittest.TestCase):
    """The box for the shortest message, "I/O error 11.", shows its whole caption."""

    def test_caption_is_not_cut(self):
        with X11Session() as session:
            # What the whole caption looks like in this window manager's title bar: the main
            # window's, given the same caption.
            reference = Run(self, session=session)
            reference.painted()
            # Active, as the error box will be: the window manager draws an inactive title
            # bar in other colours.
            wait_for("the window to become active",
                     lambda: session.active_window() == reference.window, TIMEOUT)
            session.run(["xdotool", "set_window", "--name", APP_TITLE, str(reference.window)])
            wait_for("the new caption",
                     lambda: session.get_property(reference.window, "_NET_WM_NAME")
                     == '"%s"' % APP_TITLE, TIMEOUT)
            whole = steady_title_width(session, reference.window)
            reference.kill()

            # A record that another copy holds locked: the refresh fails with error 11.
            def locked(directory):
                path = os.path.join(directory, RECORD)
                with open(path, "wb") as f:
                    f.write(b"0000000\r\n")
                fd = os.open(path, os.O_RDONLY)
                self.addCleanup(os.close, fd)
                fcntl.flock(fd, fcntl.LOCK_EX)

            run = Run(self, session=session, prepare=locked)
            box = wait_for("the error box",
                           lambda: session.find_windows(APP_TITLE, pid=run.proc.pid),
                           TIMEOUT)[0]
            wait_for("the error box to become active", lambda: session.active_window() == box,
                     TIMEOUT)
            self.assertEqual(steady_title_width(session, box), whole,
                             "the error box's caption is cut short")

            session.key("Return")
            wait_for("the error box to close",
                     lambda: not session.find_windows(APP_TITLE, pid=run.proc.pid), TIMEOUT)
            run.proc.send_signal(signal.SIGTERM)
            self.assertEqual(stop(run.proc, TIMEOUT), 0)


class ScaledWindowTest(unittest.TestCase):
    """At a higher scale the window keeps its designed place where it fits, otherwise moves
    just enough to show whole on the screen, and a window larger than its screen keeps its
    frame's top-left corner, and so its title bar, at the screen's."""

    def test_place_on_the_screen(self):
        cases = [
            # name, screen, scale, how it is set, where the frame goes: at the designed place,
            # moved against the right and bottom edges, or at the screen's top-left corner
            ("fits", (1024, 768), 1.25, "QT_SCALE_FACTOR", "designed"),
            ("too-large-for-the-place", (1024, 768), 1.5, "QT_SCALE_FACTOR", "moved"),
            ("desktop-at-144-dpi", (1024, 768), 1.5, "Xft.dpi", "moved"),
            ("fits-a-larger-screen", (1600, 1200), 1.5, "QT_SCALE_FACTOR", "designed"),
            ("larger-than-the-screen", (640, 480), 1.5, "QT_SCALE_FACTOR", "corner"),
            ("larger-than-a-small-screen", (400, 300), 1, None, "corner"),
        ]
        for name, size, scale, setting, where in cases:
            env = {"QT_SCALE_FACTOR": str(scale)} if setting == "QT_SCALE_FACTOR" else {}
            with self.subTest(name), X11Session(size, extra_env=env) as session:
                if setting == "Xft.dpi":
                    # The desktop's font resolution, as a settings daemon or xrdb sets it.
                    session.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set",
                                 "RESOURCE_MANAGER", "Xft.dpi:\t%d\n" % round(96 * scale)])
                run = Run(self, session=session, scale=scale)
                run.painted()
                g = session.geometry(run.window)
                self.assertLessEqual(abs(g.width - CLIENT_SIZE[0] * scale), 1,
                                     f"{name}: the window is not scaled by {scale}")
                # The frame is looked at once more when it is first shown: let that settle.
                last = [None]

                def settled():
                    frame = run.frame()
                    same = frame == last[0]
                    last[0] = frame
                    return frame if same else None

                left, top, right, bottom = wait_for("the window to stand still", settled,
                                                    TIMEOUT, interval=0.3)
                if where == "corner":
                    self.assertTrue(right > size[0] or bottom > size[1],
                                    f"{name}: the frame {left},{top} to {right},{bottom} fits "
                                    f"the {size[0]} x {size[1]} screen")
                    self.assertEqual((left, top), (0, 0),
                                     f"{name}: the frame's corner is not the screen's")
                else:
                    self.assertTrue(left >= 0 and top >= 0 and right <= size[0]
                                    and bottom <= size[1],
                                    f"{name}: the frame {left},{top} to {right},{bottom} leaves "
                                    f"the {size[0]} x {size[1]} screen")
                designed = tuple(v * scale for v in DESIGNED_FRAME_POSITION)
                if where == "designed":
                    self.assertLessEqual(abs(left - designed[0]), 1, f"{name}: moved")
                    self.assertLessEqual(abs(top - designed[1]), 1, f"{name}: moved")
                elif where == "moved":
                    # Moved just enough: against the right and bottom edges, give or take the
                    # rounding of a fractional scale.
                    self.assertGreaterEqual(right, size[0] - 3, f"{name}: moved too far left")
                    self.assertGreaterEqual(bottom, size[1] - 3, f"{name}: moved too far up")
                run.proc.send_signal(signal.SIGTERM)
                self.assertEqual(stop(run.proc, TIMEOUT), 0)


if __name__ == "__main__":
    realwindow.main()
