"""What bench/run and bench/profile share: the build, the programs, the two kinds of start
and a private desktop session to run them in."""

import datetime
import os
import subprocess
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
    """Installs what is missing and builds the targets, as RelWithDebInfo like scripts/run;
    TABBITO_BENCH_SKIP_DEPS=1 skips the installation, TABBITO_BENCH_SKIP_BUILD=1 both."""
    if os.environ.get("TABBITO_BENCH_SKIP_BUILD") == "1":
        return
    if os.environ.get("TABBITO_BENCH_SKIP_DEPS") != "1":
        subprocess.run(["bash", os.path.join(TOP, "scripts", "install-deps")], check=True)
    subprocess.run(["cmake", "-S", TOP, "-B", BUILD, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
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


class Session:
    """Xvfb at 96 dpi, openbox and a session bus, as a desktop has them; close() ends them."""

    def __init__(self, work):
        self.procs = []
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QT_", "XDG_", "DBUS_", "LC_")) and k != "LANG"}
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        # The C locale writes the date text as mm/dd/yy, as prepare_folder() does.
        self.env.update(XDG_RUNTIME_DIR=runtime, LC_ALL="C.UTF-8")
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                    "-dpi", "96", "-screen", "0", "1280x1024x24"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        if not number:
            self.close()
            raise SystemExit("bench: Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.start(["openbox", "--sm-disable"])
        deadline = time.monotonic() + 15
        while "window id" not in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                capture_output=True, text=True).stdout:
            if time.monotonic() > deadline:
                self.close()
                raise SystemExit("bench: openbox did not start")
            time.sleep(0.1)

    def start(self, command, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        proc = subprocess.Popen(NICE + command, env=self.env, stderr=subprocess.DEVNULL,
                                **kwargs)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            proc.wait()
