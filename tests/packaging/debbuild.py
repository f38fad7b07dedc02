"""The Debian package built as Debian builds it: dpkg-buildpackage over debian/, in a copy of
the source tree, so that the checkout and its build folders are left as they were.

Imported by the package tests from their own folder.
"""

import os
import shutil
import subprocess
from pathlib import Path

from x11session import TestFailure, run_logged

# The package's own way of finding its time (debian/changelog) is what is tested, not the
# caller's.
ENV = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}


def copy_sources(source, tree):
    """The files git keeps or would keep, as they are in the working tree, not their commit:
    what a developer is about to commit is tested. Freshly written, so every file is newer than
    the changelog and dated by it in the package."""
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode != 0:  # an unpacked release: everything but the build folders
        shutil.copytree(source, tree, copy_function=shutil.copy,
                        ignore=shutil.ignore_patterns("build*", ".git"))
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        if (source / name).is_file():  # a deleted file is still listed until committed
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(source / name, tree / name)


def build_package(source, work):
    """Builds the binary package and its debug symbols' package in work/tabbito; returns the
    paths of both."""
    shutil.rmtree(work, ignore_errors=True)
    tree = work / "tabbito"
    copy_sources(source, tree)
    run_logged(["dpkg-buildpackage", "-us", "-uc", "-b", "-j2"], cwd=tree, env=ENV)
    packages = []
    for pattern in ("tabbito_*.deb", "tabbito-dbgsym_*.deb"):
        found = sorted(work.glob(pattern))
        if len(found) != 1:
            raise TestFailure(f"expected one {pattern} from dpkg-buildpackage, found "
                              f"{[p.name for p in work.iterdir()]}")
        packages.append(found[0])
    return packages


def changelog_time(source):
    """The time of debian/changelog's latest entry, which dates the package's members."""
    return int(run_logged(["dpkg-parsechangelog", "-l", Path(source) / "debian" / "changelog",
                           "-S", "Timestamp"]))
