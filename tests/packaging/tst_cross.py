"""The build for another processor, as far as this machine goes without one: the control flow
protection that debian/rules and the CMake build give each Debian architecture, taken by that
processor's compiler where this machine has one (arm64's); and a cross build's pictures,
decoded by a decoder built for the build machine into the same bytes as BUILD_DIR's.

Usage: tst_cross.py SOURCE_DIR BUILD_DIR WORK_DIR

The cross build here is a stand-in: the build machine's own compiler, whose programs ask for a
program loader this machine does not have, so that nothing built for the "target" can run.
"""

import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from debbuild import ENV, compile_units, control_flow_flag
from x11session import TestFailure, log, run_logged, run_script

# Every processor that Debian builds for, and a few of its ports: x86 and arm64 have a control
# flow protection, the others none.
ARCHITECTURES = ("amd64", "i386", "x32", "arm64", "armhf", "armel", "ppc64el", "s390x",
                 "riscv64", "mips64el")
CONTROL_FLOW_OPTIONS = ("-fcf-protection", "-mbranch-protection")
# The compilers this machine has for the architectures whose flags are compiled for real.
COMPILERS = {"amd64": "x86_64-linux-gnu-g++", "arm64": "aarch64-linux-gnu-g++"}
CMAKE_PROCESSORS = {"amd64": "x86_64", "arm64": "aarch64"}
PROBE = "int probe(int v) { return v + 1; }\n"
UNRUNNABLE_LOADER = "/nonexistent/ld-target.so.1"


def package_flags(source, architecture):
    """The flags debian/rules builds a package of the architecture with, as dh would get them
    from dpkg-buildflags."""
    done = subprocess.run(
        ["dpkg-architecture", "-a" + architecture, "-f", "-c", "make", "-s", "-f",
         "debian/rules", "--eval",
         "tabbito-flags: ; @dpkg-buildflags --get CXXFLAGS && dpkg-buildflags --get CPPFLAGS",
         "tabbito-flags"], cwd=source, env=ENV, capture_output=True, text=True)
    if done.returncode != 0:
        raise TestFailure(f"debian/rules for {architecture}: {done.stderr}")
    return done.stdout.split()


def rules_variable(source, architecture, name):
    done = subprocess.run(
        ["dpkg-architecture", "-a" + architecture, "-f", "-c", "make", "-s", "-f",
         "debian/rules", "--eval", f'tabbito-variable: ; @echo "$${name}"', "tabbito-variable"],
        cwd=source, env=ENV, capture_output=True, text=True, check=True)
    return done.stdout.split()


def control_flow_options(words):
    return [w for w in words if w.startswith(CONTROL_FLOW_OPTIONS)]


def check_recorded(objects, flag, where):
    """Every compile unit of the objects records the flag, or no control flow option at all
    where flag is None."""
    for name, producer in compile_units(objects):
        found = control_flow_options(producer.split())
        # gcc records -fcf-protection as -fcf-protection=full.
        if flag is None:
            right = not found
        else:
            right = any(w == flag or w.startswith(flag + "=") for w in found)
        if not right:
            raise TestFailure(f"{where}: {name} was compiled with "
                              f"{found or 'no control flow protection'}, expected {flag}")


def check_package_flags(source, work):
    wrong = []
    with ThreadPoolExecutor(4) as pool:
        flags = dict(zip(ARCHITECTURES, pool.map(lambda a: package_flags(source, a),
                                                 ARCHITECTURES)))
    for architecture in ARCHITECTURES:
        found = control_flow_options(flags[architecture])
        expected = [control_flow_flag(architecture)] if control_flow_flag(architecture) else []
        if found != expected:
            wrong.append(f"{architecture}: {found}, expected {expected}")
    if wrong:
        raise TestFailure("debian/rules' control flow protection:\n" + "\n".join(wrong))
    log(f"debian/rules: the control flow protection of {len(ARCHITECTURES)} architectures")

    # Where this machine has the processor's compiler, it takes the package's flags.
    (work / "probe.cpp").write_text(PROBE)
    for architecture, compiler in COMPILERS.items():
        objects = work / f"probe-{architecture}.o"
        run_logged([compiler, *flags[architecture], "-c", work / "probe.cpp",
                    "-o", objects])
        check_recorded(objects, control_flow_flag(architecture),
                       f"{compiler} with debian/rules' flags")
    # A cross build's picture decoder is built with the build machine's flags.
    build_machine = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                   text=True, check=True).stdout.strip()
    for_build = rules_variable(source, "arm64", "CXXFLAGS_FOR_BUILD")
    if control_flow_options(for_build) != [control_flow_flag(build_machine)]:
        raise TestFailure(f"the flags for the build machine in an arm64 cross build: {for_build}")
    run_logged([COMPILERS[build_machine], *for_build, "-c", work / "probe.cpp", "-o",
                work / "probe-for-build.o"])
    log(f"{', '.join(COMPILERS.values())} take debian/rules' flags")


def check_cmake_flags(source, work):
    """The CMake build's hardening, in a project of one source, for each processor this
    machine has a compiler for."""
    project = work / "flags"
    project.mkdir()
    (project / "probe.cpp").write_text(PROBE)
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES CXX)\n"
        f'include("{source}/cmake/hardening.cmake")\n'
        "add_library(probe OBJECT probe.cpp)\n")
    for architecture, compiler in COMPILERS.items():
        build = work / f"flags-{architecture}"
        run_logged(["cmake", "-S", project, "-B", build, "-DCMAKE_SYSTEM_NAME=Linux",
                    f"-DCMAKE_SYSTEM_PROCESSOR={CMAKE_PROCESSORS[architecture]}",
                    f"-DCMAKE_CXX_COMPILER={compiler}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        run_logged(["cmake", "--build", build])
        objects = next(build.rglob("probe.cpp.o"))
        check_recorded(objects, control_flow_flag(architecture), f"CMake with {compiler}")
    log(f"CMake: the control flow protection of {', '.join(COMPILERS)}")


def check_cross_pictures(source, build, work):
    """A cross build decodes the pictures into the same bytes as the native build: with a
    decoder that it builds for the build machine, and with one it is given."""
    toolchain = work / "target.cmake"
    toolchain.write_text(
        "set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR x86_64)\n"
        f'set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker={UNRUNNABLE_LOADER}")\n')
    given = build / "assets/decoder/tabbito-pixeldecoder"
    for name, options in (("built", []), ("given", [f"-DTABBITO_BUILD_PIXELDECODER={given}"])):
        cross = work / f"cross-{name}"
        run_logged(["cmake", "-S", source, "-B", cross, "-G", "Ninja",
                    f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DBUILD_TESTING=OFF", *options])
        done = subprocess.run(["cmake", "--build", cross, "--target", "tabbito-pictures"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            raise TestFailure(f"the cross build ({name} decoder) failed:\n{done.stdout[-6000:]}")
        for header in ("picturenames.h", "pixels.h"):
            if (cross / "assets" / header).read_bytes() != (build / "assets" / header).read_bytes():
                raise TestFailure(f"the cross build ({name} decoder) decoded another "
                                  f"assets/{header} than {build}")
        built = cross / "assets/native-pixeldecoder/tabbito-pixeldecoder"
        if built.exists() != (name == "built"):
            raise TestFailure(f"the cross build ({name} decoder) "
                              f"{'built' if built.exists() else 'did not build'} {built}")
        log(f"cross build, {name} decoder: the pictures are the native build's bytes")

    # The stand-in is a cross build: what it builds for the target cannot run here.
    program = cross / "target-probe"
    run_logged(["g++", f"-Wl,--dynamic-linker={UNRUNNABLE_LOADER}", "-x", "c++", "-",
                "-o", program], input="int main() {}\n")
    try:
        subprocess.run([program], check=False)
    except OSError:
        return
    raise TestFailure("a program built for the stand-in target runs on this machine")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, build, work = (Path(arg).resolve() for arg in sys.argv[1:])
    missing = [tool for tool in ("dpkg-architecture", "ninja", *COMPILERS.values())
               if not shutil.which(tool)]
    if missing:
        raise TestFailure("missing tools (run scripts/install-deps): " + ", ".join(missing))
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    check_package_flags(source, work)
    check_cmake_flags(source, work)
    check_cross_pictures(source, build, work)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
