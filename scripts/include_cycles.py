#!/usr/bin/env python3
"""Finds include cycles between the units of the given folders and exits 1 when there is one.

A unit is a header with its source (x.h and x.cpp); unit A depends on unit B when either file of
A includes B's header. Tests, benchmarks, fuzzers and test support (testing/) are not units of a
library and are left out. Usage: include_cycles.py ROOT FOLDER... (folders relative to ROOT).
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
NOT_UNITS = ('_test.cpp', '_benchmark.cpp', '_fuzzer.cpp')


def units_of(root, folders):
    units = collections.defaultdict(list)
    for folder in folders:
        for directory, subdirs, files in os.walk(os.path.join(root, folder)):
            subdirs[:] = [d for d in subdirs if d != 'testing']
            for name in files:
                if name.endswith(('.h', '.cpp')) and not name.endswith(NOT_UNITS):
                    path = os.path.relpath(os.path.join(directory, name), root)
                    units[os.path.splitext(path)[0]].append(path)
    return units


def dependencies(root, units):
    edges = collections.defaultdict(set)
    for unit, paths in units.items():
        for path in paths:
            with open(os.path.join(root, path), errors='replace') as text:
                for line in text:
                    match = INCLUDE.match(line)
                    target = match and os.path.splitext(match.group(1))[0]
                    if target in units and target != unit:
                        edges[unit].add(target)
    return edges


def cycles(units, edges):
    """The strongly connected components of more than one unit (Tarjan, iteratively)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for start in sorted(units):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, successors = work[-1]
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = len(index)
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges[successor]))))
                    break
                if successor in on_stack:
                    low[unit] = min(low[unit], index[successor])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[unit])
                if low[unit] == index[unit]:
                    component = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        component.append(member)
                        if member == unit:
                            break
                    if len(component) > 1:
                        found.append(sorted(component))
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, folders = argv[1], argv[2:]
    units = units_of(root, folders)
    edges = dependencies(root, units)
    found = cycles(units, edges)
    for component in found:
        print(f'{len(component)} units include each other in a cycle:')
        for unit in component:
            print(f'  {unit} -> {", ".join(sorted(edges[unit] & set(component)))}')
    if not found:
        print(f'no include cycles among the {len(units)} units of {", ".join(folders)}')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
