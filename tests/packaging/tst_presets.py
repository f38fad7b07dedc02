"""The test presets choose as they say: the default preset runs every test but those labelled
root and names each one it leaves out; the ci preset runs them all and leaves nothing out. And
the test scripts, which import the X screen helpers through the PYTHONPATH that ctest gives
them, leave no bytecode in the source tree.

Usage: tst_presets.py SOURCE_DIR BUILD_DIR

The presets name their build folder under the source folder; they are read from a scratch
folder whose build/ holds this build's test files, so any build folder can be checked, and the
ctest runs here leave the log of the run that started this test alone.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from x11session import TestFailure, check, log, run_script

# preset, whether it runs the tests labelled root
CASES = [("default", False), ("ci", True)]


def listed(output):
    """The tests that ctest --show-only lists, and the ones its closing notice names as left
    out of the run."""
    tests, _, notice = output.partition("Left out of this run")
    return (set(re.findall(r"^\s*Test +#\d+: (.+)$", tests, re.MULTILINE)),
            {line.strip() for line in notice.splitlines()[1:] if line.startswith("  ")})


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, build = (Path(arg).resolve() for arg in sys.argv[1:])
    env = {k: v for k, v in os.environ.items() if not k.startswith("TABBITO_LEFT_OUT")}

    def ctest(*args, cwd=None):
        done = subprocess.run(["ctest", *args], cwd=cwd, env=env, capture_output=True,
                              text=True)
        check(done.returncode == 0, f"ctest {' '.join(args)} failed:\n{done.stdout}{done.stderr}")
        return done.stdout + done.stderr

    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(source / "CMakePresets.json", scratch)
        # The test files name the programs and the test lists by their full paths.
        mirror = Path(scratch) / "build"
        for file in [build / "CTestCustom.cmake", *build.rglob("CTestTestfile.cmake")]:
            (mirror / file.parent.relative_to(build)).mkdir(parents=True, exist_ok=True)
            shutil.copy(file, mirror / file.relative_to(build))
        every, _ = listed(ctest("--test-dir", str(mirror), "--show-only"))
        root, _ = listed(ctest("--test-dir", str(mirror), "--show-only", "-L", "root"))
        check(root, "no test is labelled root")
        for preset, runs_root in CASES:
            output = ctest("--preset", preset, "--show-only", cwd=scratch)
            chosen, named = listed(output)
            expected = every if runs_root else every - root
            if chosen != expected:
                raise TestFailure(f"ctest --preset {preset} runs {sorted(chosen - expected)} "
                                  f"too and leaves out {sorted(expected - chosen)}")
            check(named == (every - chosen),
                  f"ctest --preset {preset} names {sorted(named)} as left out, not "
                  f"{sorted(every - chosen)}:\n{output}")
            log(f"{preset}: runs {len(chosen)} tests, names the {len(named)} it leaves out")

    bytecode = [str(p) for folder in ("tests", "scripts") for p in (source / folder).rglob("*.pyc")]
    check(not bytecode, f"bytecode in the source tree: {bytecode}")


if __name__ == "__main__":
    run_script(main)
