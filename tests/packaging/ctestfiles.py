"""A copy of a build folder's test files, to list its tests with ctest: a ctest run in the
build folder itself, even one that only lists, writes over the log of the run that started
the test.

Imported by the test scripts from their own folder.
"""

import json
import os
import shutil
import subprocess
from pathlib import Path

from x11session import check


def mirror(build, into):
    """Copies the build's test files into the folder `into`; the test files name the programs
    and the test lists by their full paths, so the tests listed there are the build's."""
    for file in [build / "CTestCustom.cmake", *build.rglob("CTestTestfile.cmake")]:
        if file.is_relative_to(into):
            continue
        (into / file.parent.relative_to(build)).mkdir(parents=True, exist_ok=True)
        shutil.copy(file, into / file.relative_to(build))


def listing(build, scratch):
    """The build's tests as ctest describes them (--show-only=json-v1), listed in a copy of its
    test files under scratch."""
    copy = Path(scratch) / "tests-of-the-build"
    mirror(build, copy)
    # A preset's closing notice, which the copy's test files would print too, is no JSON.
    env = {k: v for k, v in os.environ.items() if k != "TABBITO_PRESET"}
    done = subprocess.run(["ctest", "--test-dir", str(copy), "--show-only=json-v1"],
                          capture_output=True, text=True, env=env)
    check(done.returncode == 0, f"ctest --show-only failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout)["tests"]
