"""Checks that scripts/analyse, with this repository's checks, fails on the kinds of fault it is
there for (a dropped result, a leak, also in a project header that a clean source includes)
and passes the same code done right.

Usage: tst_analysis_catches.py SOURCE_DIR WORK_DIR

The fixtures are put into a small tree laid out as the program's, with this repository's
.clang-tidy and a compile database of its own that builds one of them, and analysed by one tool
at a time.
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

# fixture, tool, the checks that must report it (none: the tool must pass it), and the file
# they must report it in when that is not the fixture itself
CASES = [
    ("unchecked.cpp", "clang-tidy", ["cert-err33-c", "bugprone-unused-return-value"], None),
    ("unchecked.cpp", "cppcheck", ["ignoredReturnValue"], None),
    ("leak.cpp", "clang-tidy", ["clang-analyzer-cplusplus.NewDeleteLeaks"], None),
    ("leak.cpp", "cppcheck", ["memleak"], None),
    ("includes_unchecked.cpp", "clang-tidy", ["cert-err33-c"], "unchecked.h"),
    ("clean.cpp", "clang-tidy", [], None),
    ("clean.cpp", "cppcheck", [], None),
]


def analyse(source_dir, work, fixture, tool):
    tree = work / f"{Path(fixture).stem}-{tool}"
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(source_dir / "tests" / "static" / "fixtures", tree / "record")
    shutil.copy(source_dir / ".clang-tidy", tree)
    (tree / "build").mkdir()
    file = tree / "record" / fixture
    (tree / "build" / "compile_commands.json").write_text(json.dumps([{
        "directory": str(tree / "build"),
        "command": f"/usr/bin/c++ -std=c++20 -Wall -Wextra -c {file} -o planted.o",
        "file": str(file),
    }]))
    return subprocess.run([sys.executable, str(source_dir / "scripts" / "analyse"), "--tool", tool,
                           "--root", str(tree), str(tree / "build")],
                          capture_output=True, text=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    failures = []
    for fixture, tool, checks, where in CASES:
        done = analyse(source_dir, work, fixture, tool)
        report = done.stdout + done.stderr
        case = f"{tool} on {fixture}"
        if checks and done.returncode != 1:
            failures.append(f"{case}: exit code {done.returncode}, expected 1\n{report}")
        elif not checks and done.returncode != 0:
            failures.append(f"{case}: exit code {done.returncode}, expected 0\n{report}")
        lines = report.splitlines()
        missing = [check for check in checks
                   if not any(f"/{where or fixture}:" in line and f"[{check}" in line
                              for line in lines)]
        if missing:
            failures.append(f"{case}: no {', '.join(missing)} in\n{report}")
        print(f"-- {case}: exit code {done.returncode}, "
              f"{'reported ' + ', '.join(checks) if checks else 'nothing expected'}", flush=True)
    if failures:
        print("FAIL:\n" + "\n".join(failures), file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
