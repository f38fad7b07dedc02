"""The test presets choose as they say, and their closing notices name what they leave out: the
default preset runs every test but those labelled root and the static analysis, the ci preset
runs them all but Debian's longer checks of the package (qa), the static and qa ones those
alone, the sanitizers' one all but the real-window, package, static analysis and power-cut
tests; each notice names exactly the tests its preset left out, and a preset that leaves out a
label no test carries fails the run. And the test scripts, which import the X screen helpers
through the PYTHONPATH that ctest gives them, leave no bytecode in the source tree.

Usage: tst_presets.py SOURCE_DIR BUILD_DIR

The presets name their build folders under the source folder; they are read from a scratch
folder whose build folders hold this build's test files, so any build folder can be checked,
and the ctest runs here leave the log of the run that started this test alone.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from ctestfiles import mirror
from x11session import TestFailure, check, log, run_script

# preset, its build folder, the labels whose tests it runs alone (None: all), the labels whose
# tests it leaves out
CASES = [
    ("default", "build", None, {"root", "static"}),
    ("ci", "build", None, {"qa"}),
    ("static", "build", {"static"}, set()),
    ("qa", "build", {"qa"}, set()),
    ("release", "build-release", None, {"root", "static"}),
    ("sanitize", "build-sanitize", None, {"e2e", "package", "static", "powercut"}),
]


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
    env = {k: v for k, v in os.environ.items() if not k.startswith("TABBITO_")}

    def ctest(*args, cwd=None, fails=False):
        done = subprocess.run(["ctest", *args], cwd=cwd, env=env, capture_output=True,
                              text=True)
        check((done.returncode != 0) == fails,
              f"ctest {' '.join(args)} ended with {done.returncode}:\n{done.stdout}{done.stderr}")
        return done.stdout + done.stderr

    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(source / "CMakePresets.json", scratch)
        for folder in {folder for _, folder, _, _ in CASES}:
            mirror(build, Path(scratch) / folder)
        mirrored = str(Path(scratch) / "build")
        every, _ = listed(ctest("--test-dir", mirrored, "--show-only"))
        labelled = {}
        for label in set().union(*(runs or set() for _, _, runs, _ in CASES),
                                 *(out for _, _, _, out in CASES)):
            labelled[label], _ = listed(ctest("--test-dir", mirrored, "--show-only", "-L", label))
            check(labelled[label], f"no test is labelled {label}")
        for preset, _, runs, leaves_out in CASES:
            output = ctest("--preset", preset, "--show-only", cwd=scratch)
            chosen, named = listed(output)
            expected = (set().union(*(labelled[label] for label in runs)) if runs else every)
            expected = expected - set().union(*(labelled[label] for label in leaves_out))
            if chosen != expected:
                raise TestFailure(f"ctest --preset {preset} runs {sorted(chosen - expected)} "
                                  f"too and leaves out {sorted(expected - chosen)}")
            # A preset that runs one label alone says nothing of the rest.
            left_out = set() if runs else every - chosen
            check(named == left_out,
                  f"ctest --preset {preset} names {sorted(named)} as left out, not "
                  f"{sorted(left_out)}:\n{output}")
            log(f"{preset}: runs {len(chosen)} tests, names the {len(named)} it leaves out")

        # A misspelt label among right ones would leave nothing more out, silently.
        presets = json.loads((source / "CMakePresets.json").read_text())
        default = next(p for p in presets["testPresets"] if p["name"] == "default")
        default["filter"]["exclude"]["label"] += "|rooot"
        (Path(scratch) / "CMakePresets.json").write_text(json.dumps(presets))
        output = ctest("--preset", "default", "--show-only", cwd=scratch, fails=True)
        check("labelled rooot, yet no test carries such a label" in " ".join(output.split()),
              f"a preset leaving out the tests labelled rooot fails without saying why:\n{output}")
        log("a label that no test carries fails the run")

    bytecode = [str(p) for folder in ("tests", "scripts") for p in (source / folder).rglob("*.pyc")]
    check(not bytecode, f"bytecode in the source tree: {bytecode}")


if __name__ == "__main__":
    run_script(main)
