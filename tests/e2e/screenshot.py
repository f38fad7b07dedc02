#!/usr/bin/env python3
"""Takes the picture of the freshly started window, frame included, at 96 dots per inch.

Usage: screenshot.py PATH_TO_TABBITO OUTPUT.png

It runs the program in an empty temporary directory on a private X display with openbox, so
the picture shows a first start: today's weekday and the not-yet-taken message.
"""

import os
import subprocess
import sys
import tempfile

# The X screen helper is imported from the source tree, which must stay free of bytecode.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "x11"))
from x11session import X11Session, wait_for  # noqa: E402

TITLE = "Your Tabbito - pill check, Version 1.00"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, output = (os.path.abspath(arg) for arg in sys.argv[1:])
    session = X11Session()
    try:
        with tempfile.TemporaryDirectory(prefix="tabbito-shot-") as workdir:
            proc = session.spawn([binary], cwd=workdir, extra_env={"LC_ALL": "C.UTF-8"})
            window = session.find_window(TITLE, process=proc, timeout=15)
            wait_for("the window to be active", lambda: session.active_window() == window, 15)
            wait_for("the first refresh",
                     lambda: os.path.exists(os.path.join(workdir, "Tabbito.ini")), 15)
            # The window's teal in its corners: it has painted.
            client = session.geometry(window)
            width, height = client.width, client.height
            corners = [(3, 5), (width - 3, 5), (3, height - 3), (width - 3, height - 3)]
            wait_for("the painted window",
                     lambda: {session.screenshot(window).pixel(x, y) for x, y in corners}
                     == {(0, 128, 128)}, 15)
            # -frame takes the window manager's frame along; strip keeps the file small and
            # free of a time stamp, so an unchanged picture stays byte for byte the same.
            subprocess.run(["import", "-window", str(window), "-frame", "-strip", output],
                           env=session.env, check=True)
            proc.terminate()
            proc.wait(timeout=15)
    finally:
        session.close()
    print(output)


if __name__ == "__main__":
    main()
