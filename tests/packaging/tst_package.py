"""Builds the Debian package with dpkg-buildpackage, checks it with lintian, installs it with
apt, checks the installed program's protections with hardening-check, runs it, and removes it.

Usage: tst_package.py SOURCE_DIR WORK_DIR

The test changes the machine it runs on, so it is careful with it: it never removes a tabbito
package that it did not install itself, it removes its own package whatever happens, and a
package left behind by a run that was killed is removed by the next run.
"""

import configparser
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from debbuild import (build_package, build_source_package, built_without,
                      control_flow_flag, debug_information)
from x11session import (TestFailure, X11Session, log, run_script,
                        stop, wait_for)
from x11session import run_logged as run

PACKAGE = "tabbito"
TITLE = "Your Tabbito - pill check, Version 1.00"
# What this test knows about the package it installed: the md5sums of its files, as dpkg keeps
# them. A tabbito package with other files was installed by someone else.
STATE_DIR = Path("/var/lib/tabbito-package-test")
MARK = STATE_DIR / "installed.md5sums"
LOCK = STATE_DIR / "lock"
INSTALLED_SUMS = Path(f"/var/lib/dpkg/info/{PACKAGE}.md5sums")
# Another apt on the machine (an unattended upgrade, a developer's install) is waited for.
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


class Interrupted(BaseException):
    """The test was told to stop; it still cleans up on the way out."""


# Signals that arrive while apt works are held until it is done: a package manager stopped
# half-way leaves the machine in a state that needs repair.
held_signal = None
holding = False


def on_signal(signum, _frame):
    global held_signal
    if holding:
        held_signal = signum
        return
    raise Interrupted(f"interrupted by signal {signum}")


def run_package_manager(args, **kwargs):
    global holding, held_signal
    holding = True
    try:
        # In a session of its own, so that Ctrl+C in the terminal does not reach it either.
        return run(args, env=APT_ENV, start_new_session=True, **kwargs)
    finally:
        holding = False
        signum, held_signal = held_signal, None
        if signum is not None:
            raise Interrupted(f"interrupted by signal {signum}")


def run_apt(args, **kwargs):
    return run_package_manager(["apt-get", "-o", "DPkg::Lock::Timeout=180", *args], **kwargs)


def package_status():
    done = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", PACKAGE],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return "not-installed", ""
    status, _, version = done.stdout.partition(" ")
    return status, version


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else None


def remove_own_package():
    run_apt(["remove", "-y", PACKAGE, f"{PACKAGE}-dbgsym"])
    MARK.unlink(missing_ok=True)
    if Path("/usr/bin/tabbito").exists():
        raise TestFailure("/usr/bin/tabbito is still there after the package was removed")


def clear_the_way():
    """Makes sure that installing our package clobbers nothing that is not ours."""
    status, version = package_status()
    if status not in ("not-installed", "config-files"):
        if MARK.exists() and digest(MARK) == digest(INSTALLED_SUMS):
            log("removing the package that an interrupted run of this test left behind")
            # The run may have been stopped inside apt; dpkg then wants to finish first.
            run_package_manager(["dpkg", "--configure", "-a"])
            remove_own_package()
        else:
            raise TestFailure(
                f"a {PACKAGE} package (version {version}, {status}) that this test did not "
                f"install is on this machine. The test leaves it alone; remove it with "
                f"'apt-get remove {PACKAGE}' to let the test run.")
    else:
        MARK.unlink(missing_ok=True)
    if Path("/usr/bin/tabbito").exists():
        raise TestFailure("/usr/bin/tabbito exists and belongs to no package (installed by "
                          "hand?); the test will not overwrite it")


# Lintian's tags for a program built without Debian's protections or stripped short of how
# Debian strips, which fail the test even as notes.
UNPROTECTED_TAGS = ("hardening-", "binary-has-unneeded-section")
# The tags the package overrides, with their reasons in debian/tabbito.lintian-overrides;
# what stands behind the fortification one is checked in check_hardening().
OVERRIDDEN = {"hardening-no-fortify-functions", "initial-upload-closes-no-bugs"}
# The tags the source package overrides, with their reasons in debian/source/lintian-overrides.
SOURCE_OVERRIDDEN = {"debian-watch-file-is-missing", "upstream-metadata-missing-repository",
                     "very-long-line-length-in-source-file"}
LINTIAN_LINE = re.compile(r"^(\w): \S+(?: source)?: (\S+)")


def check_with_lintian(packages, overridden=OVERRIDDEN, any_note=False):
    """Debian's own checks: any error or warning fails the test; so does a note on the
    program's protections or its stripping (any note, with any_note), or an override of
    anything else."""
    # Shown, an overridden warning would fail lintian's own --fail-on: its lines are read here.
    done = subprocess.run(["lintian", "--fail-on", "none", "--display-info", "--pedantic",
                           "--display-experimental", "--show-overrides", *map(str, packages)],
                          capture_output=True, text=True)
    log("lintian:\n" + done.stdout)
    if done.returncode != 0:
        raise TestFailure(f"lintian failed with {done.returncode}:\n{done.stdout}{done.stderr}")
    for line in done.stdout.splitlines():
        match = LINTIAN_LINE.match(line)
        if not match:
            continue
        kind, tag = match.groups()
        if kind in ("E", "W"):
            raise TestFailure(f"lintian: {line}")
        if kind == "O" and tag not in overridden:
            raise TestFailure(f"lintian override not accounted for: {line}")
        if kind in ("I", "P", "X") and (any_note or tag.startswith(UNPROTECTED_TAGS)):
            raise TestFailure(f"lintian: {line}")


def hardening_report(program):
    """hardening-check's verdict on each protection, by name."""
    done = subprocess.run(["hardening-check", program], capture_output=True, text=True)
    log(f"hardening-check (exit code {done.returncode}):\n{done.stdout}{done.stderr}")
    report = {}
    for line in done.stdout.splitlines()[1:]:
        name, _, verdict = line.strip().partition(": ")
        report[name] = verdict
    return report


def check_hardening(program, debug):
    """Every protection of Debian's hardening flags is in the installed program.

    hardening-check cannot see three of them in every program, and each of those is then shown
    another way, through the program's debug information (debug): fortification leaves no
    checked call where every call is proven at compile time or goes through a function
    pointer, but its wrappers are in the debug information; the stack clash probe of a frame
    of one or two pages is not the loop hardening-check looks for, and a program whose frames
    all stay below a page needs no probe at all, so its units' compile options show the
    protection; and control flow marking needs the C library's start files marked too, which
    Debian 12's are not, so the units' compile options show that protection as well.
    """
    report = hardening_report(program)
    for name in ("Position Independent Executable", "Stack protected", "Read-only relocations",
                 "Immediate binding"):
        if report.get(name) != "yes":
            raise TestFailure(f"hardening-check: {name}: {report.get(name)}")

    if report.get("Fortify Source functions") != "yes":
        names = run(["readelf", "--wide", "--decompress", "--string-dump=.debug_str", debug])
        wrappers = sorted(set(re.findall(r"\b__\w+_chk\b", names)) - {"__stack_chk_fail"})
        if not wrappers:
            raise TestFailure("hardening-check: Fortify Source functions: "
                              f"{report.get('Fortify Source functions')}, and no fortified "
                              "wrapper in the program's debug information")
        log(f"fortified wrappers compiled in: {', '.join(wrappers)}")

    if report.get("Stack clash protection") != "yes":
        code = run(["objdump", "--disassemble", "-M", "intel", program]).splitlines()
        probes = sum(1 for at, line in enumerate(code[:-1])
                     if line.rstrip().endswith("sub    rsp,0x1000")
                     and "or     QWORD PTR [rsp],0x0" in code[at + 1])
        if probes:
            log(f"stack clash probes: {probes}")
        else:
            # No probe is needed where no frame reaches a page: then every unit must still
            # have been compiled with the protection, ready for the frame that one day does.
            # "sub rsp,-128" (0xffffffffffffff80) is the short form of "add rsp,128": it
            # gives stack back, and is no frame.
            frames = [size for size in (int(m.group(1), 16) for m in
                      re.finditer(r"sub    rsp,0x([0-9a-f]+)", "\n".join(code)))
                      if size < 1 << 63]
            if max(frames, default=0) >= 0x1000:
                raise TestFailure("hardening-check: Stack clash protection: "
                                  f"{report.get('Stack clash protection')}, and a frame of "
                                  f"{max(frames)} bytes has no page probe")
            check_compiled_with(debug, "-fstack-clash-protection", report,
                                "Stack clash protection")
            log(f"stack clash: no frame reaches a page (largest {max(frames, default=0)} bytes)")

    flag = control_flow_flag(run(["dpkg", "--print-architecture"]).strip())
    if flag is None:
        log("control flow integrity: this processor has no control flow protection")
    elif report.get("Control flow integrity") != "yes":
        start_files = [run(["g++", f"-print-file-name={name}"]).strip()
                       for name in ("Scrt1.o", "crti.o", "crtn.o")]
        marked = [f for f in start_files
                  if "x86 feature: IBT, SHSTK" in run(["readelf", "--notes", f])]
        if marked == start_files:
            raise TestFailure("hardening-check: Control flow integrity: "
                              f"{report.get('Control flow integrity')}, though the C start "
                              "files are marked")
        check_compiled_with(debug, flag, report, "Control flow integrity")
        log("control flow marking: the C library's start files carry none")


def check_compiled_with(debug, flag, report, name):
    """Every compile unit of the program was compiled with the flag, as its debug information
    records it, though hardening-check cannot see the protection in the program."""
    bare, count = built_without(debug, flag)
    if bare:
        raise TestFailure(f"hardening-check: {name}: {report.get(name)}, and built without "
                          f"{flag}: {bare}")
    log(f"all {count} compile units built with {flag}")


def check_control(deb):
    fields = {}
    for field in ("Package", "Version", "Depends", "Recommends"):
        fields[field] = run(["dpkg-deb", "-f", str(deb), field]).strip()
    log(f"control: {fields}")
    depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
    for needed in ("fonts-liberation", "libqt6widgets6", "libc6"):
        if needed not in depends:
            raise TestFailure(f"the package does not depend on {needed}: {fields['Depends']}")
    # The script face of the title, and Qt's Wayland platform, without which the program
    # cannot start in a Wayland session.
    if fields["Recommends"] != "fonts-urw-base35, qt6-wayland":
        raise TestFailure(f"unexpected Recommends: {fields['Recommends']}")


def check_installed_files():
    listed = set(run(["dpkg-query", "-L", PACKAGE]).split())
    expected = {
        "/usr/bin/tabbito",
        "/usr/share/applications/org.example.Tabbito.desktop",
        "/usr/share/metainfo/org.example.Tabbito.metainfo.xml",
        "/usr/share/man/man1/tabbito.1.gz",
        "/usr/share/doc/tabbito/copyright",
        "/usr/share/doc/tabbito/changelog.gz",
        "/usr/share/doc/tabbito/changelog.Debian.gz",
        "/usr/share/doc/tabbito/examples/tabbito-autostart.desktop",
        "/usr/share/lintian/overrides/tabbito",
        *(f"/usr/share/icons/hicolor/{s}x{s}/apps/org.example.Tabbito.png"
          for s in (32, 64, 128, 256)),
    }
    missing = expected - listed
    if missing:
        raise TestFailure(f"the package lacks {sorted(missing)}")
    # The manual page is found by name, as a user would ask for it.
    found = run(["man", "-w", "tabbito"]).strip()
    if found != "/usr/share/man/man1/tabbito.1.gz":
        raise TestFailure(f"man finds {found}")


def run_installed_program():
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read("/usr/share/applications/org.example.Tabbito.desktop")
    wm_class = entry["Desktop Entry"]["StartupWMClass"]

    with tempfile.TemporaryDirectory() as workdir, X11Session() as screen:
        program = screen.spawn(["/usr/bin/tabbito"], cwd=workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        window = screen.find_window(TITLE)
        record = Path(workdir) / "Tabbito.ini"
        wait_for("the record file", lambda: record.exists() and record.read_bytes() != b"")
        if record.read_bytes() != b"0000000\r\n":
            raise TestFailure(f"the new record holds {record.read_bytes()!r}")
        # Docks match the window to its menu entry by this class.
        classes = screen.run(["xprop", "-id", str(window), "WM_CLASS"], check=False)
        if f'"{wm_class}"' not in classes:
            raise TestFailure(f"the window's class is {classes.strip()}, the entry says "
                              f"{wm_class}")
        log("closing the window from the keyboard: the focus starts on Close")
        screen.key("Return", window=window)
        code = stop(program)
        output = program.stdout.read().decode(errors="replace")
        if code != 0:
            raise TestFailure(f"the installed program ended with {code}:\n{output}")


def run_installed_program_without_a_display():
    # As from a text console or an ssh login: no display of any kind, or one that has gone
    # (no X server listens on a TCP port here).
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    gone = dict(env, DISPLAY="127.0.0.1:97")
    with tempfile.TemporaryDirectory() as workdir:
        for args, variables, code, says in (
                (["/usr/bin/tabbito"], env, 1, "needs a desktop session"),
                (["/usr/bin/tabbito"], gone, 1, "cannot open the display 127.0.0.1:97."),
                (["/usr/bin/tabbito", "--version"], env, 0, "tabbito "),
                (["/usr/bin/tabbito", "--help"], env, 0, "--version")):
            done = subprocess.run(args, cwd=workdir, env=variables, capture_output=True, text=True,
                                  timeout=30)
            lines = (done.stdout + done.stderr).splitlines()
            if done.returncode != code or says not in "\n".join(lines):
                raise TestFailure(f"{' '.join(args)} with DISPLAY={variables.get('DISPLAY')} ended "
                                  f"with {done.returncode}, saying {lines}")
            if code == 1 and len(lines) != 1:
                raise TestFailure(f"without a display the program says {lines}, not one line")
        if os.listdir(workdir):
            raise TestFailure(f"without a display the program left {os.listdir(workdir)}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, work = (Path(arg).resolve() for arg in sys.argv[1:])
    if os.geteuid() != 0:
        raise TestFailure("installing a package needs root; run this test as root")
    missing = [tool for tool in ("lintian", "man", "dpkg-buildpackage", "apt-get",
                                    "hardening-check")
               if not shutil.which(tool)]
    if missing:
        raise TestFailure("missing tools (run scripts/install-deps): " + ", ".join(missing))

    # Ended from outside (Ctrl+C, a runner giving up): still clean up.
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    STATE_DIR.mkdir(parents=True, exist_ok=True)
    with open(LOCK, "w") as lock:
        # One run at a time on a machine, whichever build directory it comes from.
        deadline = time.monotonic() + 300
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TestFailure(f"another run of this test holds {LOCK}")
                time.sleep(1)

        clear_the_way()
        # The package's own tests run in tst_reproducible's build; this one is about the
        # installed package.
        deb, dbgsym, _ = build_package(source, work, run_tests=False)
        check_with_lintian([deb, dbgsym])
        # The source package, as it would be uploaded: every note answered.
        check_with_lintian([build_source_package(source, work / "source")],
                           SOURCE_OVERRIDDEN, any_note=True)
        check_control(deb)
        MARK.write_bytes(subprocess.run(["dpkg-deb", "-I", str(deb), "md5sums"],
                                        capture_output=True, check=True).stdout)
        try:
            run_apt(["install", "-y", f"./{deb.name}", f"./{dbgsym.name}"], cwd=work)
            if digest(MARK) != digest(INSTALLED_SUMS):
                raise TestFailure("the installed package is not the one just built")
            check_installed_files()
            program = Path("/usr/bin/tabbito")
            check_hardening(program, debug_information(program))
            run_installed_program()
            run_installed_program_without_a_display()
        finally:
            status, _ = package_status()
            if status not in ("not-installed", "config-files"):
                remove_own_package()
            else:
                MARK.unlink(missing_ok=True)
    shutil.rmtree(work, ignore_errors=True)
    log("package built, installed, run and removed")


if __name__ == "__main__":
    run_script(main, failures=(Interrupted,))
