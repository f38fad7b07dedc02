"""Builds the Debian package twice with dpkg-buildpackage, side by side, in two folders of
different paths and at two different times, the first running the package's tests and the
second not (DEB_BUILD_OPTIONS=nocheck), and checks that both packages, and both packages of
debug symbols, are the same bytes, dated by the changelog; that the first build ran and passed
the tests of the project's build BUILD_DIR that need neither root nor a real window, and the
second none; and that the program was compiled with the protections debian/rules adds.

Usage: tst_reproducible.py SOURCE_DIR BUILD_DIR WORK_DIR
"""

import hashlib
import io
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from ctestfiles import listing
from debbuild import build_package, changelog_time, check_appended_flags
from x11session import TestFailure, log, run_logged, run_script


def ar_members(deb):
    """The members of a .deb (an ar archive): name to (mtime, owner, group, mode, bytes)."""
    data = deb.read_bytes()
    if not data.startswith(b"!<arch>\n"):
        raise TestFailure(f"{deb} is no ar archive")
    members, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        name = header[0:16].decode().strip().rstrip("/")
        fields = [header[s:e].decode().strip() for s, e in ((16, 28), (28, 34), (34, 40),
                                                             (40, 48))]
        size = int(header[48:58])
        members[name] = (*fields, data[at + 60:at + 60 + size])
        at += 60 + size + size % 2
    return members


def tar_listing(blob):
    """Each member's time, owner, mode, size and, for a file, a digest of its bytes."""
    with tarfile.open(fileobj=io.BytesIO(blob)) as tar:
        return {m.name: (m.mtime, m.uid, m.gid, m.uname, m.gname, m.mode, m.size,
                         hashlib.sha256(tar.extractfile(m).read()).hexdigest()[:16]
                         if m.isfile() else None)
                for m in tar.getmembers()}


def explain_difference(first, second):
    """What differs between two packages, member by member, for the failure message."""
    lines = []
    a, b = ar_members(first), ar_members(second)
    for name in sorted(set(a) | set(b)):
        if a.get(name) == b.get(name):
            continue
        if name not in a or name not in b:
            lines.append(f"{name}: only in one package")
            continue
        lines.append(f"{name}: header {a[name][:4]} / {b[name][:4]}")
        if ".tar" in name:
            ta, tb = tar_listing(a[name][4]), tar_listing(b[name][4])
            for member in sorted(set(ta) | set(tb)):
                if ta.get(member) != tb.get(member):
                    lines.append(f"  {member}: {ta.get(member)} / {tb.get(member)}")
            if list(ta) != list(tb):
                lines.append(f"  order: {list(ta)} / {list(tb)}")
    if shutil.which("diffoscope"):
        done = subprocess.run(["diffoscope", "--text", "-", str(first), str(second)],
                              capture_output=True, text=True)
        lines.append(done.stdout[-20000:])
    return "\n".join(lines)


def check_dates(deb, epoch):
    """Every archive and every file in it carries the changelog's time and root's name."""
    for name, (mtime, owner, group, _mode, blob) in ar_members(deb).items():
        if (int(mtime), owner, group) != (epoch, "0", "0"):
            raise TestFailure(f"{deb.name}: {name} is dated {mtime}, owned by {owner}:{group}; "
                              f"expected {epoch}, 0:0")
        if ".tar" in name:
            for member, (mtime, uid, gid, uname, gname, *_rest) in tar_listing(blob).items():
                if (mtime, uid, gid, uname, gname) != (epoch, 0, 0, "root", "root"):
                    raise TestFailure(f"{deb.name}: {name}: {member} is dated {mtime}, owned "
                                      f"by {uid}:{gid} ({uname}:{gname}); expected {epoch}, "
                                      f"root 0:0")


def uncompressed(content):
    """A file's bytes, with an ELF file's compressed debug sections expanded."""
    if not content.startswith(b"\x7fELF"):
        return content
    with tempfile.TemporaryDirectory() as work:
        packed, plain = Path(work, "packed"), Path(work, "plain")
        packed.write_bytes(content)
        run_logged(["objcopy", "--decompress-debug-sections", packed, plain])
        return plain.read_bytes()


def check_no_folders(deb, folders):
    """No folder of the build is written into a file of the package: the program or its
    debug information."""
    data = next(blob for name, (*_, blob) in ar_members(deb).items()
                if name.startswith("data.tar"))
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar.getmembers():
            if not member.isfile():
                continue
            content = uncompressed(tar.extractfile(member).read())
            for folder in folders:
                if str(folder).encode() in content:
                    raise TestFailure(f"{deb.name}: {member.name} holds the path {folder}")


def ctest_ran(output):
    """The tests that a ctest run in the build's output passed, and whether ctest ran at all."""
    passed = set(re.findall(r"^\s*\d+/\d+ Test +#\d+: (\S+) \.+\s+Passed", output, re.MULTILINE))
    ran = bool(re.search(r"^\s*\d+/\d+ Test +#\d+: ", output, re.MULTILINE))
    return passed, ran


def check_package_tests(build, checked, unchecked, unchecked_tree):
    """The checked build passed every test program of the project's own build that carries no
    label (the record's GoogleTest suites, the window's tests on the offscreen platform), and
    no test that needs root or a real window; the nocheck build built and ran no test, so it
    needs none of the packages that only the tests need."""
    programs, needing = set(), set()
    with tempfile.TemporaryDirectory() as scratch:
        tests = listing(build, scratch)
    for test in tests:
        labels = next((p["value"] for p in test.get("properties", [])
                       if p["name"] == "LABELS"), [])
        if not labels and Path(test.get("command", [""])[0]).is_relative_to(build / "tests"):
            programs.add(test["name"])
        if {"root", "e2e"} & set(labels):
            needing.add(test["name"])
    passed, _ = ctest_ran(checked)
    if not programs or programs - passed:
        raise TestFailure(f"the package build did not pass {sorted(programs - passed)} "
                          f"(of {len(programs)} test programs)")
    if passed & needing:
        raise TestFailure(f"the package build ran {sorted(passed & needing)}, which need root "
                          "or a real window")
    log(f"the package build passed {len(passed)} tests, {len(programs)} of them the project's "
        "test programs")
    _, ran = ctest_ran(unchecked)
    if ran:
        raise TestFailure("the package build with DEB_BUILD_OPTIONS=nocheck ran tests")
    built = unchecked_tree / "debian" / "build" / "tests"
    if built.exists():
        raise TestFailure(f"the package build with DEB_BUILD_OPTIONS=nocheck built the tests, in "
                          f"{built}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, build, work = (Path(arg).resolve() for arg in sys.argv[1:])
    # Paths of different lengths, so that a path written anywhere shifts every byte after it.
    folders = [work / "first", work / "second" / "build-of-the-same-commit"]

    # The two builds run side by side, the second started two seconds later: at each step the
    # clocks differ, so a member dated by the clock would differ; and the nocheck build, which
    # skips the tests, makes its packages well before the other.
    with ThreadPoolExecutor(2) as builds:
        checked_build = builds.submit(build_package, source, folders[0], run_tests=True)
        time.sleep(2)
        unchecked_build = builds.submit(build_package, source, folders[1], run_tests=False)
        *first, checked = checked_build.result()
        *second, unchecked = unchecked_build.result()
    check_package_tests(build, checked, unchecked, folders[1] / "tabbito")

    epoch = changelog_time(source)
    for one, other in zip(first, second):
        if one.read_bytes() != other.read_bytes():
            done = subprocess.run(["cmp", str(one), str(other)], capture_output=True, text=True)
            raise TestFailure(f"the two builds of {one.name} differ: {done.stdout.strip()}\n"
                              + explain_difference(one, other))
        log(f"{one.name}: both builds give the same {one.stat().st_size} bytes")
        check_dates(one, epoch)
        check_no_folders(one, [source, *folders])
    log(f"every member dated by the changelog ({epoch}), owned by root; no build path inside")
    check_appended_flags(*first, work / "unpacked")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
