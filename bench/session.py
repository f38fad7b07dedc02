"""What bench/run and bench/profile share: the build, the programs, the two kinds of start
and a private desktop session to run them in."""

import datetime
import os
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The X session of the real-window tests, imported from the source tree, which must stay free
# of bytecode.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(TOP, "tests", "x11"))
from x11session import X11Session  # noqa: E402
BUILD = os.environ.get("TABBITO_BUILD_DIR", os.path.join(TOP, "build"))

# Each program, and what its first frame shows in white, in window coordinates: the title
# and, for Tabbito, the weekday caption, which the refresh sets before the first paint.
PROGRAMS = {
    "tabbito": (os.path.join(BUILD, "window", "tabbito"), ["8,19,475,101", "0,204,489,53"]),
    "bare": (os.path.join(BUILD, "bench", "tabbito-bare"), ["8,19,475,30"]),
}
STARTS = {
    "fresh": "fresh start (an empty folder: the record is created)",
    "daily": "daily start (a record of yesterday's date text in the folder)",
}
RECORD = "Tabbito.ini"
PLACEHOLDER = b"0000000\r\n"
# As root, the measured side runs ahead of background builds.
NICE = ["nice", "-n", "-10"] if os.geteuid() == 0 else []


def build(*targets):
    """Installs what is missing and builds the targets with the default preset, as
    scripts/run does; TABBITO_BENCH_SKIP_DEPS=1 skips the installation,
    TABBITO_BENCH_SKIP_BUILD=1 both."""
    if os.environ.get("TABBITO_BENCH_SKIP_BUILD") == "1":
        return
    if os.environ.get("TABBITO_BENCH_SKIP_DEPS") != "1":
        subprocess.run(["bash", os.path.join(TOP, "scripts", "install-deps")], check=True)
    # The default preset, as scripts/run and scripts/test build; TABBITO_BUILD_DIR moves it.
    subprocess.run(["cmake", "--preset", "default", "-B", BUILD], cwd=TOP, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--parallel", "2", "--target", *targets],
                   check=True)


def prepare_folder(work, start):
    """A new folder for one launch, and the record it must hold after a launch of Tabbito:
    a fresh start creates the placeholder, a daily one leaves yesterday's date as it was."""
    folder = tempfile.mkdtemp(dir=work)
    if start == "fresh":
        return folder, PLACEHOLDER
    yesterday = datetime.date.today() - datetime.timedelta(days=1)
    record = yesterday.strftime("%m/%d/%y").encode() + b"\r\n"
    with open(os.path.join(folder, RECORD), "wb") as file:
        file.write(record)
    return folder, record


def record_of(folder):
    with open(os.path.join(folder, RECORD), "rb") as file:
        return file.read()


def desktop():
    """Xvfb at 96 dpi, openbox and a session bus, started as for the real-window tests, which
    wait until openbox manages windows before anything is launched; close() ends them. The C
    locale writes the date text as prepare_folder() does."""
    return X11Session((1280, 1024), extra_env={"LC_ALL": "C.UTF-8"}, prefix=NICE)
