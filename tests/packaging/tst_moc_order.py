"""moc gives the same code for every header of the build whether or not uic has written the
forms' headers yet. The two run side by side in a parallel build, so code that depended on
which ran first would make one build differ from the next.

Usage: tst_moc_order.py BUILD_DIR

Each header that CMake's AUTOMOC compiles in a target whose forms uic compiled is given to moc
again, with the options CMake gave it (from the target's AutogenInfo.json), once with the
include folder uic writes to as the build left it and once with that folder empty.
"""

import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from x11session import TestFailure, check, log, run_logged, run_script


def moc(info, header, uic_folder, output):
    """moc's code for the header, with uic's folder swapped for the one given."""
    includes = [uic_folder if folder == info["INCLUDE_DIR"] else folder
                for folder in info["MOC_INCLUDES"]]
    run_logged([info["QT_MOC_EXECUTABLE"], *info["MOC_OPTIONS"],
                *(f"-D{d}" for d in info["MOC_DEFINITIONS"]), *(f"-I{i}" for i in includes),
                "--include", info["MOC_PREDEFS_FILE"], "--output-dep-file", "-o", output,
                header])
    code = Path(output).read_text()
    depends = Path(output + ".d").read_text()
    return code, depends


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    infos = [json.loads(p.read_text())
             for p in build.glob("**/CMakeFiles/*_autogen.dir/AutogenInfo.json")]
    compared = 0
    with tempfile.TemporaryDirectory() as scratch:
        empty = Path(scratch, "empty")
        empty.mkdir()
        for info in infos:
            # Where uic wrote nothing, both runs would be the same run.
            written = sorted(Path(info["INCLUDE_DIR"]).glob("ui_*.h"))
            if not written:
                continue
            macros = re.compile(r"\b(" + "|".join(info["MOC_MACRO_NAMES"]) + r")\b")
            for header, *_ in info["HEADERS"]:
                if not macros.search(Path(header).read_text()):
                    continue
                with_forms = moc(info, header, info["INCLUDE_DIR"], f"{scratch}/with.cpp")
                without = moc(info, header, str(empty), f"{scratch}/without.cpp")
                if with_forms[0] != without[0]:
                    lines = [f"- {line}" for line in without[0].splitlines()
                             if line not in with_forms[0].splitlines()]
                    lines += [f"+ {line}" for line in with_forms[0].splitlines()
                              if line not in without[0].splitlines()]
                    raise TestFailure(f"moc's code for {header} depends on whether uic has "
                                      f"written {[p.name for p in written]}:\n"
                                      + "\n".join(lines))
                read = [p.name for p in written if str(p) in with_forms[1]]
                check(not read, f"moc reads {read} for {header}: it may run before uic")
                compared += 1
    check(compared, f"no header of {build} was compiled by moc beside a header that uic wrote: "
                    "is the build done?")
    log(f"{compared} headers beside a form's header give the same code with and without "
        "uic's output")


if __name__ == "__main__":
    run_script(main)
