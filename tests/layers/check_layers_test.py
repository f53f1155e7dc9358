#!/usr/bin/env python3
"""The layer check fails on an include that goes up or across, and on a cycle of declared layers."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")


def make_tree(root, units, sources):
    for unit, depends in units.items():
        os.makedirs(os.path.join(root, unit), exist_ok=True)
        with open(os.path.join(root, unit, "README.md"), "w") as f:
            f.write(f"# {unit}\n\nDepends on: {depends}\n")
            if unit in TEST_EXTRAS:
                f.write(f"Tests may use: {TEST_EXTRAS[unit]}\n")
    for path, includes in sources.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes))


def run_check(root):
    r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout


LAYERS = {"lib/low": "nothing", "lib/mid": "lib/low", "lib/high": "lib/mid", "app": "lib/high",
          "other": "lib/high", "tests": "anything"}
TEST_EXTRAS = {"other": "app"}


class LayerCheck(unittest.TestCase):
    CASES = [
        # name, sources, expected exit, text the report must hold
        ("downward and transitive includes pass",
         {"lib/high/a.cpp": ["lib/mid/m.h", "lib/low/l.h", "lib/high/internal/x.h"],
          "lib/high/internal/x.h": ["lib/low/l.h"], "app/main.cpp": ["lib/high/a.h"],
          "tests/t.cpp": ["app/main.h", "lib/low/l.h"]}, 0, "0 not allowed"),
        ("an include up a layer fails",
         {"lib/low/l.cpp": ["lib/mid/m.h"]}, 1, "lib/low/l.cpp:1: lib/low may not include lib/mid/m.h"),
        ("a library's testing folder belongs to the library",
         {"lib/low/testing/fake.h": ["app/main.h"]}, 1, "lib/low may not include app/main.h"),
        ("a platform file including a program fails",
         {"lib/mid/m.cpp": ["lib/low/l.h", "app/main.h"]}, 1, "lib/mid/m.cpp:2"),
        ("a program's tests may use what its README names for them",
         {"other/thing_test.cpp": ["app/main.h"], "other/testing/fake.h": ["app/main.h"]}, 0, "0 not allowed"),
        ("a program's own code may not",
         {"other/thing.cpp": ["app/main.h"]}, 1, "other may not include app/main.h"),
        ("a source file outside every unit fails",
         {"loose/x.cpp": []}, 1, "loose/x.cpp: in no unit"),
    ]

    def test_cases(self):
        for name, sources, code, text in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root, LAYERS, sources)
                got, out = run_check(root)
                self.assertEqual(got, code, out)
                self.assertIn(text, out)

    def test_a_cycle_of_declared_layers_fails(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"a": "b", "b": "a"}, {"a/x.cpp": ["b/y.h"]})
            got, out = run_check(root)
            self.assertEqual(got, 1)
            self.assertIn("cycle", out)

    def test_the_maps_table_must_be_the_readmes_lines(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"a": "nothing", "b": "a"}, {"b/x.cpp": ["a/y.h"]})
            table = subprocess.run([sys.executable, CHECK, "--table", root], capture_output=True, text=True,
                                   timeout=60).stdout
            os.makedirs(os.path.join(root, "docs"))
            doc = os.path.join(root, "docs", "architecture.md")
            for name, body, code in [("current", table, 0),
                                     ("stale", table.replace("| `b` | a |", "| `b` | nothing |"), 1)]:
                with self.subTest(name):
                    with open(doc, "w") as f:
                        f.write("# Map\n<!-- layers table: check_layers.py --table -->\n" + body +
                                "<!-- end of layers table -->\n")
                    got, out = run_check(root)
                    self.assertEqual(got, code, out)
                    if code:
                        self.assertIn("the layers table differs from the READMEs", out)

    def test_an_unknown_dependency_fails(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"a": "missing/lib"}, {"a/x.cpp": []})
            got, out = run_check(root)
            self.assertEqual(got, 1)
            self.assertIn("depends on missing/lib, which is no unit", out)


if __name__ == "__main__":
    unittest.main()
