"""The Debian package built as Debian builds it: dpkg-buildpackage over debian/, in a copy of
the source tree, so that the checkout and its build folders are left as they were; and the
program's compile options, read from its debug information.

Imported by the package tests from their own folder.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from x11session import TestFailure, log, run_logged

# The package's own way of finding its time (debian/changelog) and of choosing whether to run
# its tests is what is tested, not the caller's.
ENV = {k: v for k, v in os.environ.items()
       if k not in ("SOURCE_DATE_EPOCH", "DEB_BUILD_OPTIONS", "DEB_BUILD_PROFILES")}
# The protections that debian/rules adds to Debian's own flags, which no later check of the
# program sees in every build: every compile unit must record them. The control flow one is
# the processor's own, and other processors get none.
STACK_CLASH_FLAG = "-fstack-clash-protection"
CONTROL_FLOW_FLAGS = {"amd64": "-fcf-protection", "i386": "-fcf-protection",
                      "x32": "-fcf-protection", "arm64": "-mbranch-protection=standard"}


def control_flow_flag(architecture):
    """The control flow protection a package of the Debian architecture is built with, if
    any."""
    return CONTROL_FLOW_FLAGS.get(architecture)


def appended_flags(architecture):
    flag = control_flow_flag(architecture)
    return (STACK_CLASH_FLAG, flag) if flag else (STACK_CLASH_FLAG,)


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


def build_package(source, work, run_tests):
    """Builds the binary package and its debug symbols' package in work/tabbito, running the
    package's tests or, with DEB_BUILD_OPTIONS=nocheck, not; returns the paths of both and
    the build's output."""
    shutil.rmtree(work, ignore_errors=True)
    tree = work / "tabbito"
    copy_sources(source, tree)
    command = ["dpkg-buildpackage", "-us", "-uc", "-b", "-j2"]
    log(" ".join(command) + ("" if run_tests else " with DEB_BUILD_OPTIONS=nocheck"))
    done = subprocess.run(command, cwd=tree, env=dict(ENV, DEB_BUILD_OPTIONS="" if run_tests
                                                      else "nocheck"),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")
    (work / "build.log").write_text(done.stdout)
    if done.returncode != 0:
        raise TestFailure(f"dpkg-buildpackage failed with {done.returncode}:\n"
                          + done.stdout[-30000:])
    packages = []
    for pattern in ("tabbito_*.deb", "tabbito-dbgsym_*.deb"):
        found = sorted(work.glob(pattern))
        if len(found) != 1:
            raise TestFailure(f"expected one {pattern} from dpkg-buildpackage, found "
                              f"{[p.name for p in work.iterdir()]}")
        packages.append(found[0])
    return (*packages, done.stdout)


def build_source_package(source, work):
    """Builds the source package in work/source, from the upstream tarball made of the
    sources without debian/, and returns its .dsc."""
    shutil.rmtree(work, ignore_errors=True)
    tree = work / "tabbito"
    copy_sources(source, tree)
    version = run_logged(["dpkg-parsechangelog", "-l", tree / "debian/changelog", "-S",
                          "Version"]).strip()
    upstream = version.rpartition("-")[0]
    run_logged(["tar", "-C", work, "--exclude", "tabbito/debian", "-cJf",
                work / f"tabbito_{upstream}.orig.tar.xz", "tabbito"])
    run_logged(["dpkg-source", "-b", "tabbito"], cwd=work, env=ENV)
    return work / f"tabbito_{version}.dsc"


def changelog_time(source):
    """The time of debian/changelog's latest entry, which dates the package's members."""
    return int(run_logged(["dpkg-parsechangelog", "-l", Path(source) / "debian" / "changelog",
                           "-S", "Timestamp"]))


def debug_information(program, root=Path("/")):
    """The program's debug information from the -dbgsym package, installed under root, where
    gdb looks for it: by the program's build id."""
    for line in run_logged(["readelf", "--notes", program]).splitlines():
        if "Build ID:" in line:
            build_id = line.split()[-1]
            debug = root / "usr/lib/debug/.build-id" / build_id[:2] / (build_id[2:] + ".debug")
            if not debug.is_file():
                raise TestFailure(f"the -dbgsym package has no {debug} for {program}")
            return debug
    raise TestFailure(f"{program} has no build id")


def compile_units(debug):
    """The program's compile units and the options each was compiled with, from its debug
    information."""
    info = run_logged(["readelf", "--wide", "--debug-dump=info", debug])
    units = []
    for unit in info.split("DW_TAG_compile_unit")[1:]:
        producer = re.search(r"DW_AT_producer\s*:.*?: (GNU .*)", unit)
        name = re.search(r"DW_AT_name\s*:.*", unit)
        if producer and name:
            units.append((name.group(0).split()[-1], producer.group(1)))
    if not units:
        raise TestFailure(f"no compile unit in {debug}")
    return units


def built_without(debug, flag):
    """The compile units of the program that its debug information records as compiled
    without the flag, and the number of units."""
    units = compile_units(debug)
    # gcc records -fcf-protection as -fcf-protection=full.
    bare = [unit for unit, flags in units
            if not any(option == flag or option.startswith(flag + "=") and option != flag + "=none"
                       for option in flags.split())]
    return bare, len(units)


def check_appended_flags(deb, dbgsym, folder):
    """Every compile unit of the packaged program was compiled with the flags that debian/rules
    adds, as its debug information, from the -dbgsym package, records it."""
    for package in (deb, dbgsym):
        run_logged(["dpkg-deb", "-x", package, folder])
    program = folder / "usr/bin/tabbito"
    debug = debug_information(program, folder)
    architecture = run_logged(["dpkg-deb", "-f", deb, "Architecture"]).strip()
    for flag in appended_flags(architecture):
        bare, count = built_without(debug, flag)
        if bare:
            raise TestFailure(f"{deb.name}: the program's units {bare} were compiled without "
                              f"{flag}")
        log(f"{deb.name}: all {count} compile units built with {flag}")
