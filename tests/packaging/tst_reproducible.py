"""Builds the Debian package twice, in two build folders of different paths and at two
different times, and checks that both packages are the same bytes, dated by the last commit.

Usage: tst_reproducible.py SOURCE_DIR WORK_DIR

Each build is configured afresh without the tests, so it compiles only what the package holds.
"""

import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "x11"))
from x11session import TestFailure, log, run_logged, run_script  # noqa: E402

# The package's own way of finding its time must be what is tested, not the caller's.
ENV = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}


def run(args, **kwargs):
    return run_logged(args, env=ENV, **kwargs)


def build_package(source, build):
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         "-DBUILD_TESTING=OFF"])
    run(["cmake", "--build", build, "--parallel", "2"])
    out = build / "package"
    run(["cpack", "-G", "DEB", "-B", out], cwd=build)
    debs = sorted(out.glob("tabbito_*.deb"))
    if len(debs) != 1:
        raise TestFailure(f"expected one package in {out}, found {[d.name for d in debs]}")
    return debs[0]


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
    """Every archive and every file in it carries the last commit's time and root's name."""
    for name, (mtime, owner, group, _mode, blob) in ar_members(deb).items():
        if (int(mtime), owner, group) != (epoch, "0", "0"):
            raise TestFailure(f"{name} is dated {mtime}, owned by {owner}:{group}; expected "
                              f"{epoch}, 0:0")
        if ".tar" in name:
            for member, (mtime, uid, gid, uname, gname, *_rest) in tar_listing(blob).items():
                if (mtime, uid, gid, uname, gname) != (epoch, 0, 0, "root", "root"):
                    raise TestFailure(f"{name}: {member} is dated {mtime}, owned by "
                                      f"{uid}:{gid} ({uname}:{gname}); expected {epoch}, "
                                      f"root 0:0")


def check_no_folders(deb, folders):
    """Neither the checkout's folder nor a build folder is written into the program."""
    data = next(blob for name, (*_, blob) in ar_members(deb).items()
                if name.startswith("data.tar"))
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        program = tar.extractfile("./usr/bin/tabbito").read()
    for folder in folders:
        if str(folder).encode() in program:
            raise TestFailure(f"the packaged program holds the path {folder}")


def last_change(source):
    """The last commit's time; outside a git checkout, the changelog's date."""
    done = subprocess.run(["git", "-C", str(source), "log", "-1", "--format=%ct"],
                          capture_output=True, text=True)
    if done.returncode == 0 and done.stdout.strip().isdigit():
        return int(done.stdout)
    return int(run(["dpkg-parsechangelog", "-l", source / "packaging" / "changelog",
                    "-S", "Timestamp"]))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source = Path(sys.argv[1]).resolve()
    work = Path(sys.argv[2]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    # Paths of different lengths, so that a path written anywhere shifts every byte after it.
    builds = [work / "first", work / "second" / "build-of-the-same-commit"]

    first = build_package(source, builds[0])
    finished = time.time()
    # The second package is made at another second: a member dated by the clock would differ.
    time.sleep(max(0.0, finished + 2 - time.time()))
    second = build_package(source, builds[1])

    if first.read_bytes() != second.read_bytes():
        done = subprocess.run(["cmp", str(first), str(second)], capture_output=True, text=True)
        raise TestFailure(f"the two packages differ: {done.stdout.strip()}\n"
                          + explain_difference(first, second))
    log(f"{first.name}: both builds give the same {first.stat().st_size} bytes")

    epoch = last_change(source)
    check_dates(first, epoch)
    check_no_folders(first, [source, *builds])
    log(f"every member dated by the last commit ({epoch}), owned by root; no build path inside")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
