"""The running program as a screen reader meets it over AT-SPI.

Usage: tst_atspi.py TABBITO_BINARY

Starts a private X screen with the accessibility bus on the screen's own session bus, then Tabbito
on that screen, and then acts as an assistive-technology client would: reads the weekday
caption, the status bar and the marker's state, presses buttons through their accessible actions
(as switch access and voice control do), types Return and Space on a focused TAKEN, clicks
TAKEN where AT-SPI says it is (as a screen reader's mouse-click command does), and hears the
marker change and the notice that follows.
"""

import calendar
import datetime
import os
import sys
import tempfile
from pathlib import Path

from x11session import TestFailure, X11Session, check, run_script, stop, wait_for

TITLE = "Your Tabbito - pill check, Version 1.00"
NOT_TAKEN_MESSAGE = "When you take today's pills, click 'TAKEN':"
TAKEN = "Today's pills are recorded as taken"
NOT_TAKEN = "Today's pills are not recorded as taken"
# The marker's left edge over day d (1 = Sunday) of the weekday strip, and its top.
MARKER_PITCH, MARKER_OFFSET, MARKER_TOP = 69, 54, 143


def weekday_caption(day):
    return "Today is " + calendar.day_name[day.weekday()]


def day_number(day):
    return day.isoweekday() % 7 + 1  # 1 = Sunday


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = str(Path(sys.argv[1]).resolve())
    with X11Session(accessibility=True) as screen:
        run_as_screen_reader(binary, screen)


def run_as_screen_reader(binary, screen):
    # The bindings reach the accessibility bus through the session bus when imported, so
    # only now, and on the screen's bus.
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = screen.env["DBUS_SESSION_BUS_ADDRESS"]
    import pyatspi
    from gi.repository import GLib

    heard = []

    def on_change(event):
        if event.type.startswith("object:state-changed:showing") and not event.detail1:
            return
        heard.append((event.source.getRole(), event.source.name, event.source.description))

    # Registered before the program starts, so that the program knows from its first moment
    # that someone listens.
    pyatspi.Registry.registerEventListener(on_change,
                                           "object:property-change:accessible-description",
                                           "object:state-changed:showing")

    def hear(what, condition):
        """Takes in the events that came, until condition() holds."""
        def heard_it():
            while GLib.MainContext.default().iteration(False):
                pass
            return condition()
        wait_for(what, heard_it, interval=0.02)

    first_day = datetime.date.today()
    with tempfile.TemporaryDirectory() as workdir:
        record = Path(workdir) / "Tabbito.ini"
        program = screen.spawn([binary], cwd=workdir)
        screen.find_window(TITLE)

        def find_frame():
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                if app is None or app.name != "Tabbito":
                    continue
                for child in app:
                    if child.getRole() == pyatspi.ROLE_FRAME and child.name == TITLE:
                        return child
            return None
        frame = wait_for("Tabbito's window on the accessibility bus", find_frame)

        def control(role, name=None, description=None):
            for child in frame:
                if (child.getRole() == role and name in (None, child.name)
                        and description in (None, child.description)):
                    return child
            raise TestFailure(f"no {role} named {name!r} described {description!r} "
                              "in the window")

        def offset(accessible):
            here = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            origin = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return here.x - origin.x, here.y - origin.y

        def press(accessible):
            actions = accessible.queryAction()
            names = [actions.getName(i) for i in range(actions.nActions)]
            check("Press" in names, f"{accessible.name} has no Press action: {names}")
            actions.doAction(names.index("Press"))

        # What the window tells at start-up.
        caption = control(pyatspi.ROLE_LABEL, description="Today's weekday").name.strip()
        today = datetime.date.today()
        check(caption in (weekday_caption(first_day), weekday_caption(today)),
              f"the weekday caption reads {caption!r}")
        status = control(pyatspi.ROLE_STATUS_BAR, description="Status message").name
        check(status == NOT_TAKEN_MESSAGE, f"the status bar reads {status!r}")
        check(frame.description == f"{caption}, and {NOT_TAKEN[0].lower()}{NOT_TAKEN[1:]}.",
              f"the window is described as {frame.description!r}")
        control(pyatspi.ROLE_IMAGE, name="Weekday strip, Sunday to Saturday")
        marker = control(pyatspi.ROLE_IMAGE, description=NOT_TAKEN)
        check((marker.name, marker.description) == ("Not taken today", NOT_TAKEN),
              f"the marker says {marker.name!r}, {marker.description!r}")
        check(offset(marker) == (MARKER_PITCH - MARKER_OFFSET, MARKER_TOP),
              f"the marker stands at {offset(marker)}, not over Sunday")
        check(record.read_bytes() == b"0000000\r\n", f"the record holds {record.read_bytes()!r}")

        # The keyboard never runs TAKEN or Reset, and no button is the window's default: Enter
        # runs nothing but a focused Close.
        close = control(pyatspi.ROLE_PUSH_BUTTON, name="Close")
        taken = control(pyatspi.ROLE_PUSH_BUTTON, name="Taken")
        reset = control(pyatspi.ROLE_PUSH_BUTTON, name="Reset")
        window = screen.find_window(TITLE)
        screen.run(["xdotool", "windowactivate", "--sync", str(window)])

        def state(accessible):
            accessible.clearCache()
            return accessible.getState()
        for focused in (close, taken, reset, close):
            if focused is not close or state(reset).contains(pyatspi.STATE_FOCUSED):
                screen.key("Tab")
            wait_for(f"{focused.name} to have the focus",
                     lambda: state(focused).contains(pyatspi.STATE_FOCUSED))
            defaults = [b.name for b in (close, taken, reset)
                        if state(b).contains(pyatspi.STATE_IS_DEFAULT)]
            check(not defaults,
                  f"with {focused.name} focused, the default buttons are {defaults}")
            if focused is taken:
                screen.key("Return", "space", "KP_Enter")
                screen.round_trip(window)
                check(record.read_bytes() == b"0000000\r\n",
                      f"keys on TAKEN wrote {record.read_bytes()!r}")

        # The press action runs the command, as a mouse-up over the button does.
        day = datetime.date.today()
        press(taken)
        wait_for("TAKEN's press to fill the marker", lambda: marker.name == "Today's pills taken")
        check(offset(marker) == (MARKER_PITCH * day_number(day) - MARKER_OFFSET, MARKER_TOP),
              f"the taken marker stands at {offset(marker)}, not over today's tile")
        written = record.read_bytes()
        check(written.endswith(b"\r\n") and written != b"0000000\r\n",
              f"TAKEN's press left the record as {written!r}")
        check(taken.description.startswith(TAKEN + ". "),
              f"TAKEN is described as {taken.description!r}")
        press(reset)
        wait_for("Reset's press to clear the marker", lambda: marker.name == "Not taken today")
        check(record.read_bytes() == b"0\r\n", f"Reset's press wrote {record.read_bytes()!r}")

        # A mouse click where AT-SPI says TAKEN is writes what its press wrote.
        box = taken.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        heard.clear()
        screen.click(box.x + box.width // 2, box.y + box.height // 2)
        wait_for("the marker to say it is taken", lambda: marker.description == TAKEN)
        hear("the marker's change and the notice announced",
             lambda: {(pyatspi.ROLE_IMAGE, "Today's pills taken", TAKEN),
                      (pyatspi.ROLE_NOTIFICATION, TAKEN, "")} <= set(heard))
        check(record.read_bytes() == written, f"the click wrote {record.read_bytes()!r}")

        # Close's press action closes the window; the program ends normally.
        press(close)
        code = stop(program)
        check(code == 0, f"the program ended with {code}")
        check(record.read_bytes() == written, "closing changed the record")
    print("PASS: read, pressed, clicked and heard Tabbito over AT-SPI")


if __name__ == "__main__":
    run_script(main)
