"""Checks that scripts/analyse, with this repository's checks, fails on the kinds of fault it is
there for (a dropped result, a leak) and passes the same code done right.

Usage: tst_analysis_catches.py SOURCE_DIR WORK_DIR

Each fixture is put into a small tree laid out as the program's, with a compile database of
its own, and analysed by one tool at a time.
"""

import json
import shutil
import subprocess
import sys
from pathlib import Path

# fixture, tool, the checks that must report it (none: the tool must pass it)
CASES = [
    ("unchecked.cpp", "clang-tidy", ["cert-err33-c", "bugprone-unused-return-value"]),
    ("unchecked.cpp", "cppcheck", ["ignoredReturnValue"]),
    ("leak.cpp", "clang-tidy", ["clang-analyzer-cplusplus.NewDeleteLeaks"]),
    ("leak.cpp", "cppcheck", ["memleak"]),
    ("clean.cpp", "clang-tidy", []),
    ("clean.cpp", "cppcheck", []),
]


def analyse(source_dir, work, fixture, tool):
    tree = work / f"{Path(fixture).stem}-{tool}"
    shutil.rmtree(tree, ignore_errors=True)
    (tree / "record").mkdir(parents=True)
    (tree / "build").mkdir()
    file = tree / "record" / fixture
    shutil.copy(source_dir / "tests" / "static" / "fixtures" / fixture, file)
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
    for fixture, tool, checks in CASES:
        done = analyse(source_dir, work, fixture, tool)
        report = done.stdout + done.stderr
        case = f"{tool} on {fixture}"
        if checks and done.returncode != 1:
            failures.append(f"{case}: exit code {done.returncode}, expected 1\n{report}")
        elif not checks and done.returncode != 0:
            failures.append(f"{case}: exit code {done.returncode}, expected 0\n{report}")
        missing = [check for check in checks if f"[{check}" not in report]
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
