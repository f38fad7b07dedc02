#!/usr/bin/env python3
"""Lists the test classes of the real-window test scripts, for CMake to register one test each.

Usage: list_cases.py SCRIPT...

Prints one line "SCRIPT;CLASS" for each class that unittest would run: a class derived, in the
script itself, from a TestCase class (E2ETestCase or unittest's) that has test methods of its
own or inherited from such a class in the script. A script without one is an error: a test
file that runs nothing must not pass unnoticed. Reads the scripts without running them.
"""

import ast
import sys


def test_classes(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def base_names(node):
        for base in node.bases:
            if isinstance(base, ast.Name):
                yield base.id
            elif isinstance(base, ast.Attribute):
                yield base.attr

    def is_test_case(name, seen=()):
        if name.endswith("TestCase") and name not in classes:
            return True  # E2ETestCase imported from another script, or unittest's own
        node = classes.get(name)
        if node is None or name in seen:
            return False
        return any(is_test_case(b, (*seen, name)) for b in base_names(node))

    def has_tests(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        own = any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                  and item.name.startswith("test") for item in node.body)
        return own or any(has_tests(b, (*seen, name)) for b in base_names(node))

    return [name for name, node in classes.items()
            if any(is_test_case(b) for b in base_names(node)) and has_tests(name)]


def main():
    failed = False
    for path in sys.argv[1:]:
        found = test_classes(path)
        if not found:
            print(f"{path}: no test class derived from E2ETestCase with test methods",
                  file=sys.stderr)
            failed = True
        for name in found:
            print(f"{path};{name}")
    sys.exit(1 if failed or len(sys.argv) < 2 else 0)


if __name__ == "__main__":
    main()
