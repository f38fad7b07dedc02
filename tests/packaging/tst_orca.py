"""What the screen reader says: Tabbito under Debian's Orca, heard through Orca's debug log.

Usage: tst_orca.py TABBITO_BINARY

Starts a private X screen with the accessibility bus on the screen's own session bus, a
speech-dispatcher of its own that speaks through espeak-ng into ALSA's null device, and Orca,
with the screen's temporary home as its home, so that its settings are its own. Every line Orca
speaks is a "SPEECH OUTPUT" line of its debug log, which Orca writes to a terminal of the test's
(to a file it writes in blocks, and only as it ends). Then, for a fresh folder and for a folder
whose record holds today, Tabbito starts there and the test listens and types as a listener
would: the window's first words, Tab to TAKEN, "where am I" for the status bar (Insert+KP_Enter
twice), Orca's left click on TAKEN (KP_Divide), which must record today and be told at once,
and "where am I" on TAKEN (KP_Enter).

Orca refuses to start beside another Orca of the same user, and the test never replaces one:
ctest runs it under the resource lock "orca", and it fails when some other Orca runs. The Orca
and the speech server it starts are its own, and it ends them however it ends.
"""

import datetime
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

from realwindow import C_LOCALE, WEEKDAYS, date_text
from x11session import TestFailure, X11Session, check, log, run_script, stop, wait_for

TITLE = "Your Tabbito - pill check, Version 1.00"
TAKEN = "Today's pills are recorded as taken"
NOT_TAKEN = "Today's pills are not recorded as taken"
STATUS_MESSAGES = {False: "When you take today's pills, click 'TAKEN':",
                   True: "You have already taken today's pills."}
# Orca is slow to speak on a busy machine: each utterance waits for the events before it.
SPEECH_TIMEOUT = 30.0
SPEECH = re.compile(r" - SPEECH OUTPUT: '(.*)' ?\{")

SPEECH_DISPATCHER_CONF = """\
AudioOutputMethod "alsa"
AudioALSADevice "null"
DefaultModule espeak-ng
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
LogLevel 3
LogDir "{log_dir}"
"""


class DebugLog:
    """Orca's debug log as Orca writes it, read from the far side of a terminal."""

    def __init__(self):
        self._master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        self._slave = slave
        self._chunks = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self._master, 65536)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._chunks.append(data)

    def text(self):
        with self._lock:
            return b"".join(self._chunks).decode(errors="replace")

    def spoken(self):
        """Every utterance so far, in order."""
        return [m.group(1) for m in SPEECH.finditer(self.text())]

    def close(self):
        for fd in (self._slave, self._master):
            try:
                os.close(fd)
            except OSError:
                pass


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = str(Path(sys.argv[1]).resolve())
    others = subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"],
                            capture_output=True, text=True).stdout.split()
    check(not others, f"another Orca of this user runs (pid {', '.join(others)}): Orca would "
          "refuse to start, and this test never replaces it")
    started = time.monotonic()
    with X11Session(accessibility=True, extra_env=C_LOCALE) as screen:
        speech_server = orca = None
        debug_log = DebugLog()
        try:
            speech_server = start_speech_dispatcher(screen)
            orca = screen.spawn(["orca", "--debug-file", debug_log.path], cwd=screen.env["HOME"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            listener = Listener(screen, debug_log, orca)
            listener.wait_for_speech("Orca to start", lambda line: line == "Screen reader on.")
            log(f"Orca speaks, {time.monotonic() - started:.1f} s after the start")
            for taken_before in (False, True):
                listen_to_a_day(binary, screen, listener, taken_before)
        finally:
            # Only what this test started; Orca needs no clean end, its log is read already.
            if orca is not None and orca.poll() is None:
                orca.kill()
                orca.wait()
            if speech_server is not None:
                end_speech_dispatcher(speech_server)
            transcript = debug_log.spoken()
            # Orca's whole log, for a look at what it made of the events, beside the test's
            # other output in the build folder.
            Path("tst_orca.debug.log").write_text(debug_log.text())
            debug_log.close()
            print("-- Orca said:\n" + "\n".join(f"   {line}" for line in transcript))
    print(f"PASS: Orca told today's status and TAKEN in {time.monotonic() - started:.1f} s")


def start_speech_dispatcher(screen):
    """A speech server of the test's own, in a process group of its own with its modules."""
    folder = Path(screen.env["HOME"]) / "speech-dispatcher"
    folder.mkdir()
    (folder / "modules").symlink_to("/etc/speech-dispatcher/modules")
    (folder / "speechd.conf").write_text(SPEECH_DISPATCHER_CONF.format(log_dir=folder))
    socket = Path(screen.env["XDG_RUNTIME_DIR"]) / "speechd.sock"
    server = subprocess.Popen(["speech-dispatcher", "--run-single", "--timeout", "0",
                               "--config-dir", str(folder), "--communication-method",
                               "unix_socket", "--socket-path", str(socket)],
                              env=screen.env, start_new_session=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("speech-dispatcher's socket", socket.exists)
    except TestFailure:
        end_speech_dispatcher(server)
        raise
    # Orca's speech client connects there and never starts a server of its own.
    screen.env["SPEECHD_ADDRESS"] = "unix_socket:" + str(socket)
    return server


def end_speech_dispatcher(server):
    """Asks the speech server to end, which ends its modules too; kills the group if it hangs."""
    server.terminate()
    try:
        server.wait(timeout=3)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(server.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    server.wait()


class Listener:
    def __init__(self, screen, debug_log, orca):
        self.screen = screen
        self.debug_log = debug_log
        self.orca = orca
        self.mark = 0

    def wait_for_speech(self, what, matches, timeout=SPEECH_TIMEOUT):
        """Waits for an utterance since the last one waited for; returns the utterances up to
        and with it."""
        def heard():
            if self.orca.poll() is not None:
                raise TestFailure(f"Orca ended with {self.orca.returncode}:\n"
                                  + self.debug_log.text()[-3000:])
            spoken = self.debug_log.spoken()
            for index in range(self.mark, len(spoken)):
                if matches(spoken[index]):
                    return spoken[self.mark:index + 1], index + 1
            return None
        try:
            said, self.mark = wait_for(what, heard, timeout, interval=0.05)
        except TestFailure:
            raise TestFailure(f"Orca did not say {what}; it said "
                              f"{self.debug_log.spoken()[self.mark:]}") from None
        log(f"Orca said {said}")
        return said

    def skip_to_now(self):
        self.mark = len(self.debug_log.spoken())

    def press(self, *keys):
        self.screen.run(["xdotool", "key", "--delay", "150", *keys])


def listen_to_a_day(binary, screen, listener, taken_before):
    row = "today recorded" if taken_before else "fresh folder"
    log(f"a {row}")
    with tempfile.TemporaryDirectory() as workdir:
        record = Path(workdir) / "Tabbito.ini"
        today = datetime.date.today()
        if taken_before:
            record.write_bytes(date_text(today).encode() + b"\r\n")
        listener.skip_to_now()
        first = listener.mark
        program = screen.spawn([binary], cwd=workdir)
        try:
            screen.find_window(TITLE, process=program)
            appeared = time.monotonic()
            weekdays = {WEEKDAYS[day.weekday()] for day in (today, datetime.date.today())}
            status = TAKEN if taken_before else NOT_TAKEN
            told = {f"Today is {weekday}, and {status[0].lower()}{status[1:]}."
                    for weekday in weekdays}

            # With no key pressed: the title, then the weekday and the status.
            said = listener.wait_for_speech(f"today's status ({row})", lambda line: line in told,
                                            timeout=10)
            check(said[0] == TITLE + " frame.", f"the window's first words were {said}")
            log(f"heard the status {time.monotonic() - appeared:.1f} s after the window appeared")
            # Then the focused button: Orca follows the focus from here.
            listener.wait_for_speech("Close", lambda line: line == "Close push button.")
            listener.wait_for_speech("Close's description", lambda line: line == "Closes Tabbito.")

            # Tab to TAKEN, which tells the status first. Orca's own keys come only from there:
            # when Orca is slow to answer the program's question whether it takes a key, the
            # program goes on and hands the key to the focused button, where Enter would close.
            listener.press("Tab")
            listener.wait_for_speech("TAKEN", lambda line: line == "Taken push button.")
            listener.wait_for_speech("TAKEN's description",
                                     lambda line: line.startswith(status + ". Click when"))

            # "Where am I" for the status bar reads the status message.
            listener.press("Insert+KP_Enter", "Insert+KP_Enter")
            listener.wait_for_speech(
                "the status bar", lambda line: line == STATUS_MESSAGES[taken_before] + " statusbar.")

            # Orca's left click on TAKEN records today, and Orca tells it at once.
            listener.press("KP_Divide")
            listener.wait_for_speech("the notice of TAKEN",
                                     lambda line: line == "notification " + TAKEN + ".")
            texts = {date_text(day).encode() + b"\r\n" for day in (today, datetime.date.today())}
            wait_for("TAKEN to record today", lambda: record.read_bytes() in texts)

            # "Where am I" on TAKEN tells that today is recorded.
            listener.press("KP_Enter")
            listener.wait_for_speech("where TAKEN is",
                                     lambda line: line.startswith("Taken push button " + TAKEN))

            # No button is said to be the default, after the status bar or anywhere: Enter on
            # TAKEN runs nothing.
            defaults = [line for line in listener.debug_log.spoken()[first:]
                        if line.startswith("Default button")]
            check(not defaults, f"Orca said {defaults}")

            # Alt+C closes, through Orca, which lets it pass. (Orca takes a window activation
            # that follows a key it consumed itself for the side effect of a key grab, and says
            # nothing, so the next window must not follow KP_Enter.)
            listener.press("alt+c")
            code = stop(program)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
        check(code == 0, f"Tabbito ended with {code}")


if __name__ == "__main__":
    run_script(main)
