#!/usr/bin/env python3
"""The set-up script: what it installs, and how it shares the machine with another package
manager.

Usage: tst_setup.py SOURCE_DIR [unittest arguments, e.g. a test class name]

PackagesTest: every program and plugin the real-window tests start (the X screen's tools, Qt's
X and Wayland platforms, the Wayland compositor and its X back end) comes from a package that
scripts/install-deps installs, itself or as a dependency that apt brings with it without the
recommended ones.

LockTest (root): with the package lists' lock or dpkg's frontend lock held by this test, as an
automatic update holds them, scripts/install-deps says that it waits, waits, and goes on once
the lock is let go. It is made to pass apt a package that is installed already, so that apt
runs, takes the real locks and installs nothing.
"""

import fcntl
import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

from x11session import ACCESSIBILITY_BUS_LAUNCHER, TOOLS, run_test_classes

SOURCE = None  # set from the command line

DPKG_FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend"
LISTS_LOCK = "/var/lib/apt/lists/lock"


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def owners(paths):
    """The package that installed each file, by the file's real path."""
    real = [os.path.realpath(path) for path in paths]
    found = {}
    for line in run(["dpkg", "-S", *real]).splitlines():
        if not line.startswith("diversion"):
            package, _, path = line.partition(": ")
            found[path] = package.split(":")[0]
    return {str(path): found.get(file) for path, file in zip(paths, real)}


def installed_packages():
    """Each installed package's dependency groups, each group a list of alternatives, and the
    virtual packages' providers."""
    out = run(["dpkg-query", "-W", "-f=${Package}\t${db:Status-Status}\t${Pre-Depends}, "
               "${Depends}\t${Provides}\n"])
    depends, providers = {}, {}
    for line in out.splitlines():
        name, status, needs, provides = line.split("\t")
        if status != "installed":
            continue
        depends[name] = [[re.split(r"[\s:(]", alternative.strip())[0]
                          for alternative in group.split("|")]
                         for group in needs.split(",") if group.strip()]
        for virtual in provides.split(","):
            if virtual.strip():
                providers.setdefault(re.split(r"[\s(]", virtual.strip())[0], []).append(name)
    return depends, providers


def brought_in(packages):
    """The packages that installing these brings, without recommends: for each dependency, the
    first alternative that is installed here, by its name or through a package providing it."""
    depends, providers = installed_packages()
    seen, todo = set(), list(packages)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for group in depends.get(name, []):
            for alternative in group:
                chosen = [alternative] if alternative in depends else providers.get(alternative)
                if chosen:
                    todo.extend(chosen)
                    break
    return seen


class PackagesTest(unittest.TestCase):
    def test_what_the_tests_start_is_installed_by_the_script(self):
        listed = run(["bash", str(SOURCE / "scripts/install-deps"), "--list"]).split()
        plugins = Path(run(["qtpaths6", "--query", "QT_INSTALL_PLUGINS"]).strip())
        files = [shutil.which(tool) for tool in (*TOOLS, "weston")]
        files += [ACCESSIBILITY_BUS_LAUNCHER,
                  plugins / "platforms/libqxcb.so",
                  plugins / "platforms/libqwayland-generic.so",
                  plugins / "wayland-shell-integration/libxdg-shell.so",
                  *glob.glob("/usr/lib/*/libweston-*/x11-backend.so")]
        self.assertNotIn(None, files, "a tool of the tests is not installed")
        installed = brought_in(listed)
        for path, package in owners(files).items():
            with self.subTest(path):
                self.assertTrue(package in installed,
                                f"{path} comes from {package}, which scripts/install-deps "
                                "does not install")


class LockTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.fail("the lock test takes the package manager's locks and needs root")

    def hold(self, path):
        """Takes the lock as apt takes it; returns the descriptor, whose closing lets it go."""
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        return fd

    def test_the_script_waits_for_a_held_lock_and_then_goes_on(self):
        for lock in (LISTS_LOCK, DPKG_FRONTEND_LOCK):
            with self.subTest(lock):
                held = self.hold(lock)
                script = subprocess.Popen(
                    ["bash", str(SOURCE / "scripts/install-deps")], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    env=dict(os.environ, TABBITO_INSTALL_ALSO="bash"), start_new_session=True)
                try:
                    said = self.read_until(script, "install-deps: waiting for the package "
                                           "manager", 60)
                    self.assertIn(f"(process {os.getpid()}) holds {lock}", said)
                    time.sleep(3)
                    self.assertIsNone(script.poll(), "the script did not wait for the lock")
                    os.close(held)
                    held = -1
                    rest = script.communicate(timeout=180)[1].decode(errors="replace")
                    self.assertEqual(script.returncode, 0, said + rest)
                finally:
                    if held >= 0:
                        os.close(held)
                    if script.poll() is None:
                        # and the apt it started, which would go on waiting
                        os.killpg(script.pid, signal.SIGKILL)
                        script.wait()
                    script.stderr.close()

    def read_until(self, process, text, timeout):
        """What the process writes to standard error, up to the line that holds the text."""
        said = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in said:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stderr], [], [], left)[0]:
                self.fail(f"no {text!r} in {timeout} s; the script said:\n{said.decode()}")
            chunk = os.read(process.stderr.fileno(), 4096)
            if not chunk:
                self.fail(f"the script ended with {process.wait()} before it said {text!r}:\n"
                          + said.decode(errors="replace"))
            said += chunk
        return said.decode(errors="replace")


def main():
    global SOURCE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SOURCE = Path(sys.argv.pop(1)).resolve()
    run_test_classes()


if __name__ == "__main__":
    main()
