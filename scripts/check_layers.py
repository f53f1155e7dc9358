#!/usr/bin/env python3
"""Fails on an include that goes up a layer or across into a program.

Every folder with a README.md is a unit (one library or one program); a source file belongs to the
deepest unit folder above it, so testing/ and internal/ subfolders belong to their library unless
they have a README of their own. Each unit's README names what it may use on one line:

    Depends on: platform/com, platform/automation

("Depends on: nothing" for the bottom, "Depends on: anything" for the tests above every layer).
A program's README may add a line "Tests may use: server" for what only its tests (files named
*_test.*, *_benchmark.*, *_fuzzer.* or *test_support*, and its testing/ folder) may include; a
platform library has none, so no platform test depends on anything above the platform. A unit may include its own headers and those of every unit
it reaches through these lines; any other include of a project header is an error, and so is a
cycle among the lines. Headers the build generates (contract/Vantoro_TLB.h in the build folder,
ui_*.h) are checked against the folder they are generated for.

Usage: check_layers.py [SOURCE_DIR]           exit 0 when every include is allowed, 1 otherwise.
       check_layers.py --table [SOURCE_DIR]   prints the units and their lines as a Markdown table.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
SKIP_DIRS = {".git", "build", "build-asan", "build-release", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANYTHING = None  # the unit may include every unit
DEPENDS = re.compile(r"^Depends on:\s*(.*)$", re.M | re.I)
TESTS_USE = re.compile(r"^Tests may use:\s*(.*)$", re.M | re.I)
TEST_FILE = re.compile(r"(_test|_benchmark|_fuzzer|test_support)[^/]*$|(^|/)testing/")


def split_list(line):
    return [d.strip().strip("`").rstrip("/") for d in line.split(",") if d.strip()]


def find_units(root, test_extras):
    units = {}
    for top in sorted(os.listdir(root)):
        if top in SKIP_DIRS or top.startswith(".") or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            if "README.md" not in files:
                continue
            rel = os.path.relpath(folder, root).replace(os.sep, "/")
            with open(os.path.join(folder, "README.md"), encoding="utf-8") as f:
                readme = f.read()
            m = DEPENDS.search(readme)
            if m is None:
                continue  # a README that is documentation only, not a unit
            line = m.group(1).strip().rstrip(".")
            t = TESTS_USE.search(readme)
            test_extras[rel] = split_list(t.group(1).strip().rstrip(".")) if t else []
            if line.lower() == "anything":
                units[rel] = ANYTHING
                continue
            deps = [] if line.lower() in ("nothing", "none", "") else split_list(line)
            units[rel] = deps
    return units


def unit_of(path, units):
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in units:
            return candidate
    return None


def closures(units, errors):
    done, result = set(), {}

    def visit(unit, stack):
        if unit in result:
            return result[unit]
        if unit in stack:
            errors.append("cycle among the units' Depends on lines: " + " -> ".join(stack + [unit]))
            return set()
        if units[unit] is ANYTHING:
            result[unit] = set(units)
            return result[unit]
        reach = {unit}
        for dep in units[unit]:
            if dep not in units:
                errors.append(f"{unit}/README.md: depends on {dep}, which is no unit (no README.md with a Depends on line)")
                continue
            reach |= visit(dep, stack + [unit])
        result[unit] = reach
        return reach

    for unit in units:
        visit(unit, [])
    return result


MAP = "docs/architecture.md"
TABLE_START, TABLE_END = "<!-- layers table: check_layers.py --table -->", "<!-- end of layers table -->"


def layers_table(units, test_extras):
    rows = ["| folder | depends on | its tests may also use |", "|---|---|---|"]
    for unit in sorted(units):
        deps = "anything" if units[unit] is ANYTHING else (", ".join(units[unit]) or "nothing")
        rows.append(f"| `{unit}` | {deps} | {', '.join(test_extras.get(unit, []))} |")
    return "\n".join(rows) + "\n"


def check_map(root, table, errors):
    """The map's copy of the table must be the READMEs' lines as they are now."""
    path = os.path.join(root, MAP)
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start, end = text.find(TABLE_START), text.find(TABLE_END)
    if start < 0 or end < start:
        errors.append(f"{MAP}: no layers table between {TABLE_START} and {TABLE_END}")
    elif text[start + len(TABLE_START):end].strip() != table.strip():
        errors.append(f"{MAP}: the layers table differs from the READMEs; put the output of "
                      "scripts/check_layers.py --table in its place")


def main():
    args = sys.argv[1:]
    table = "--table" in args
    args = [a for a in args if a != "--table"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    test_extras = {}
    units = find_units(root, test_extras)
    if table:
        sys.stdout.write(layers_table(units, test_extras))
        return 0
    errors = []
    reach = closures(units, errors)
    test_reach = {}
    for unit, extras in test_extras.items():
        test_reach[unit] = set(reach.get(unit, ()))
        for extra in extras:
            if extra not in units:
                errors.append(f"{unit}/README.md: its tests may use {extra}, which is no unit")
            else:
                test_reach[unit] |= reach[extra]
    checked = 0
    for top in sorted(os.listdir(root)):
        if top in SKIP_DIRS or top.startswith(".") or not os.path.isdir(os.path.join(root, top)):
            continue
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                owner = unit_of(rel, units)
                if owner is None:
                    errors.append(f"{rel}: in no unit (no README.md with a Depends on line above it)")
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    if "/" not in target:
                        continue  # a sibling or generated header of the same folder
                    target_unit = unit_of(target, units)
                    if target_unit is None:
                        if os.path.isdir(os.path.join(root, target.split("/")[0])):
                            errors.append(f"{rel}: includes {target}, which is in no unit")
                        continue
                    checked += 1
                    allowed = test_reach[owner] if TEST_FILE.search(rel[len(owner) + 1:]) else reach[owner]
                    if target_unit not in allowed:
                        line = text.count("\n", 0, m.start()) + 1
                        errors.append(f"{rel}:{line}: {owner} may not include {target} ({target_unit})")
    check_map(root, layers_table(units, test_extras), errors)
    for e in errors:
        print(e)
    print(f"{len(units)} units, {checked} includes checked, {len(errors)} not allowed")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
