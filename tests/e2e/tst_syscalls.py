#!/usr/bin/env python3
"""The built program's system calls in a real X session, traced by strace: what a command and an
activation cost, what wakes it while nothing is due, and its wall-clock timer when the clock is
set.

Usage: tst_syscalls.py PATH_TO_TABBITO [unittest arguments, e.g. a test class name]

Each run of the program gets a fresh working directory and a trace of all its threads; each test
class its own display.
"""

import os
import re
import shutil
import tempfile
import time

import realwindow
from realwindow import C_LOCALE, RESET, TAKEN, TIMEOUT, TITLE, E2ETestCase, Run
from x11session import log, wait_for

from Xlib import X

# A command or an activation makes at most this many calls besides talking to the display. A
# TAKEN that lengthens the line pays one more: the room for it is synced before the line is
# written, so that a power cut between the two cannot leave the old size over the new bytes.
MOST_CALLS = 10
GROWING_TAKEN_CALLS = MOST_CALLS + 1
# A line longer than any short date, so that the first TAKEN shortens it.
LONG_LINE = b"0000000000\r\n"
# Qt keeps a picture in its pixmap cache for 30 seconds, and a thread of its pool waits 30
# seconds for more work before it ends: the rest on either side of the command outlasts both.
REST = 35
# Qt answers input with timers of its own (a tooltip's wake-up after 700 ms, the focus after
# 100 ms): a timer that fires this soon after the display woke the program is the display's doing.
ANSWER = 2.0

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+) (.*)$")
CALL = re.compile(r"^([a-z_0-9]+)\(")
# How long a call took, at the end of its line.
TOOK = re.compile(r" <(\d+\.\d+)>$")
# The descriptors of a poll that are ready, from its result.
READY = re.compile(r"\{fd=(\d+), revents=")


class Call:
    def __init__(self, pid, start, name, text):
        self.pid, self.start, self.end, self.name, self.text = pid, start, start, name, text
        self.finished = True

    def fd(self):
        """The descriptor the call is made on, its first argument, or None."""
        m = re.match(r"[a-z_0-9]+\((\d+)[,)]", self.text)
        return int(m[1]) if m else None

    def returned(self):
        """The call's result as strace prints it: what follows its last " = "."""
        return self.text.rpartition(" = ")[2]

    def __str__(self):
        return "%d %.6f %s" % (self.pid, self.start, self.text[:200])


class Trace:
    """The calls of every thread of a program run under strace -f -ttt -T, each made whole: a
    call interrupted by another thread's lines is joined with its end, and it ends when it began
    and the time it took are past."""

    def __init__(self, path):
        self.calls = []
        pending = {}
        with open(path, errors="replace") as trace:
            for line in trace:
                m = LINE.match(line.rstrip("\n"))
                if not m:
                    continue
                pid, at, text = int(m[1]), float(m[2]), m[3]
                if text.startswith("<... "):
                    call = pending.pop(pid, None)
                    if call:
                        call.text += text[text.index("resumed>") + len("resumed>"):]
                        call.finished = True
                    continue
                name = CALL.match(text)
                if not name:
                    continue
                call = Call(pid, at, name[1], text)
                if text.endswith("<unfinished ...>"):
                    call.text = text[:-len("<unfinished ...>")].rstrip()
                    call.finished = False
                    pending[pid] = call
                self.calls.append(call)
        for call in self.calls:
            took = TOOK.search(call.text)
            if took:
                call.text = call.text[:took.start()]
                call.end = call.start + float(took[1])

    def descriptors(self, name, pattern=""):
        """The descriptors returned by the calls of that name whose text matches pattern."""
        return {int(c.returned().split()[0]) for c in self.calls
                if c.name == name and re.search(pattern, c.text)
                and re.match(r"\d+", c.returned())}

    def display_fd(self):
        fds = {c.fd() for c in self.calls
               if c.name == "connect" and "/tmp/.X11-unix/X" in c.text and c.returned() == "0"}
        if len(fds) != 1:
            raise AssertionError("no one connection to the display in the trace: %r" % fds)
        return fds.pop()


class TracedRun(Run):
    """A run of the program under strace, which follows every thread it starts."""

    def __init__(self, test, record=None):
        self.session = test.session
        self.scale = 1
        self.dir = test.enterContext(tempfile.TemporaryDirectory(prefix="tabbito-e2e-"))
        self.trace_path = os.path.join(self.dir, "trace.txt")
        self.date_text = realwindow.date_text
        self.zone = None
        if record is not None:
            with open(os.path.join(self.dir, realwindow.RECORD), "wb") as f:
                f.write(record)
        strace = shutil.which("strace")
        test.assertIsNotNone(strace, "strace is missing (run scripts/install-deps)")
        self.proc = self.session.spawn(
            [strace, "-f", "-ttt", "-T", "-o", self.trace_path, "--", realwindow.BINARY],
            cwd=self.dir, extra_env=C_LOCALE)
        test.addCleanup(self.kill)
        self.window = None

    def find_window(self, visible_only=True):
        # The window is the traced program's, not strace's; the screen shows no other.
        self.window = self.session.find_window(TITLE, visible_only=visible_only,
                                               timeout=TIMEOUT)
        return self.window

    def program_pid(self):
        """The traced program: strace's one child."""
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as children:
            return int(children.read().split()[0])

    def trace(self):
        return Trace(self.trace_path)


def own_calls(trace, since, until):
    """The calls of all threads in the span but those that talk to the display, wait for the
    next event, hand the display's events from one thread to another or read what changed in
    the zone's folder (the machine's doing: other programs write to /etc)."""
    display = trace.display_fd()
    loop = trace.descriptors("eventfd2")
    zone = trace.descriptors("inotify_init1")
    return [c for c in trace.calls if since <= c.start < until
            and c.name not in ("poll", "ppoll", "futex")
            and not (c.fd() == display and c.name in ("recvmsg", "writev", "sendmsg", "read",
                                                      "write"))
            and not (c.fd() in loop | zone and c.name in ("read", "write"))]


class CommandCostTest(E2ETestCase):
    def test_taken_reset_and_activation_in_few_calls(self):
        run = TracedRun(self, record=LONG_LINE).start()
        # The start is done once its first frame is drawn.
        run.painted_screenshot()
        time.sleep(1)
        spans = {}
        today = (realwindow.date_text(run.now().date()) + "\r\n").encode()

        def span(name, act, done):
            start = time.time()
            act()
            wait_for(name, done, TIMEOUT)
            # What the program does after it answered comes with it.
            time.sleep(1)
            spans[name] = (start, time.time())

        span("TAKEN", lambda: run.click(TAKEN), lambda: run.record() == today)
        span("Reset", lambda: run.click(RESET), lambda: run.record() == b"0\r\n")
        span("growing TAKEN", lambda: run.click(TAKEN), lambda: run.record() == today)
        with self.session.x_connection() as conn:
            other = conn.screen().root.create_window(0, 0, 50, 50, 0, X.CopyFromParent)
            other.set_wm_name("another window")
            other.map()
            conn.sync()
            wait_for("the other window", lambda: self.session.find_windows("another window"),
                     TIMEOUT)
            self.session.run(["xdotool", "windowactivate", "--sync", str(other.id)])
            wait_for("the other window to become active",
                     lambda: self.session.active_window() == other.id, TIMEOUT)
            time.sleep(1)
            span("activation",
                 lambda: self.session.run(["xdotool", "windowactivate", str(run.window)]),
                 lambda: self.session.active_window() == run.window)
            other.destroy()
            conn.sync()

        trace = run.trace()
        for name, (since, until) in spans.items():
            with self.subTest(name):
                calls = own_calls(trace, since, until)
                log("%s: %d calls besides the display's\n%s"
                    % (name, len(calls), "\n".join(map(str, calls))))
                growing = name == "growing TAKEN"
                self.assertLessEqual(len(calls), GROWING_TAKEN_CALLS if growing else MOST_CALLS,
                                     name)
                # The look at the clock, and for a command the record's calls: a growing line
                # synced twice, any other once.
                self.assertTrue(any("/etc/localtime" in c.text for c in calls), name)
                if name != "activation":
                    self.assertEqual(sum(c.name == "fsync" for c in calls), 2 if growing else 1,
                                     name)


def calls_after(trace, call):
    """The calls of the same thread after the one given, in order."""
    return [c for c in trace.calls if c.pid == call.pid and c.start > call.start]


class AtRestTest(E2ETestCase):
    def test_nothing_wakes_the_program_while_nothing_is_due(self):
        began = time.monotonic()
        run = TracedRun(self).start()
        since = time.time()
        time.sleep(REST)
        clicked = time.time()
        self.taken(run)
        time.sleep(REST)
        until = time.time()
        trace = run.trace()
        display = trace.display_fd()
        world = {display: "the display", **{fd: "the zone's folder"
                                             for fd in trace.descriptors("inotify_init1")}}
        timer = trace.descriptors("timerfd_create")

        # Each wait that ended in the span, and what ended it.
        woken = []
        for c in trace.calls:
            if not c.finished or not since <= c.end < until:
                continue
            if c.name in ("poll", "ppoll"):
                if re.search(r"\], \d+, 0\)", c.text) or "{tv_sec=0, tv_nsec=0}" in c.text:
                    continue  # a look, not a wait
                ready = {int(fd) for fd in READY.findall(c.returned())}
                if c.returned().startswith("0"):
                    woken.append((c, "a timer", True))
                elif ready & timer:
                    # A timer cancelled by a set of the clock is the world's doing.
                    read = next((r for r in calls_after(trace, c)
                                 if r.name == "read" and r.fd() in ready & timer), None)
                    if read is not None and "ECANCELED" in read.returned():
                        woken.append((c, "the clock being set", False))
                    else:
                        woken.append((c, "the day's timer", True))
                elif ready & set(world):
                    woken.append((c, ", ".join(sorted({world[fd] for fd in ready & set(world)})),
                                  False))
                else:
                    woken.append((c, "another of its threads", False))
            elif c.name == "futex" and "ETIMEDOUT" in c.returned():
                woken.append((c, "a wait that ran out", True))
            elif c.name in ("nanosleep", "clock_nanosleep", "epoll_wait", "select", "pselect6"):
                woken.append((c, "a sleep", True))
        outside = [c.end for c, _, own in woken if not own]
        own = [(c, cause) for c, cause, mine in woken
               if mine and not any(0 <= c.end - at <= ANSWER for at in outside)]
        main = run.program_pid()

        def woke(c, cause):
            return "%8.3f s  %-13s by %s: %s" % (
                c.end - since, "main thread" if c.pid == main else "thread %d" % c.pid, cause,
                c.text[:120])

        log("%d wake-ups over %.0f s at rest, a TAKEN at %.0f s:\n%s"
            % (len(woken), until - since, clicked - since,
               "\n".join(woke(c, cause) for c, cause, _ in woken)))
        log("the test took %.0f s" % (time.monotonic() - began))
        self.assertEqual([], [woke(c, cause) for c, cause in own])
        # The window did answer the display while at rest.
        self.assertTrue(any(not mine for _, _, mine in woken))


class WallClockSetTest(E2ETestCase):
    """Sets the machine's wall clock to its own reading: a step of nanoseconds, which the kernel
    counts as a set all the same. Needs root; the clock is a resource of its own in the suite."""

    def test_setting_the_clock_cancels_the_running_window_s_timer(self):
        self.assertEqual(os.geteuid(), 0, "setting the wall clock needs root")
        run = TracedRun(self).start()
        pid = run.program_pid()

        def timer_fd():
            for fd in os.listdir("/proc/%d/fd" % pid):
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:[timerfd]":
                    return int(fd)
            return None

        fd = wait_for("the window's wall-clock timer", timer_fd, TIMEOUT)

        def armed_for_midnight_with(flags):
            """The fdinfo fields of the timer, once it is armed."""
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as info:
                fields = dict(line.split(":", 1) for line in info if ":" in line)
            return (fields.get("settime flags", "").strip() == flags
                    and fields.get("it_value", "(0, 0)").strip() != "(0, 0)")

        wall = time.clock_gettime_ns(time.CLOCK_REALTIME)
        steady = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        time.clock_settime_ns(
            time.CLOCK_REALTIME, wall + time.clock_gettime_ns(time.CLOCK_MONOTONIC) - steady)
        set_at = time.time()

        def cancelled_and_armed_again():
            calls = [c for c in run.trace().calls if c.fd() == fd and c.end >= set_at - 1]
            for i, call in enumerate(calls):
                if call.name == "read" and "ECANCELED" in call.returned():
                    return [c for c in calls[i + 1:] if c.name == "timerfd_settime"
                            and "TFD_TIMER_CANCEL_ON_SET" in c.text and c.returned() == "0"]
            return None

        log("the wall clock set at %.6f" % set_at)
        log("\n".join(map(str, wait_for("the timer cancelled by the set and armed again",
                                         cancelled_and_armed_again, TIMEOUT))))
        # The kernel holds it armed to be cancelled by the next set too: absolute (1) and
        # cancelled on a set (2).
        self.assertTrue(armed_for_midnight_with("03"), "settime flags are not 03")


if __name__ == "__main__":
    realwindow.main()
