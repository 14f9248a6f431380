#!/usr/bin/env python3
"""Checks every #include of the tree against the layer table (scripts/layers.txt).

Usage: check_layers.py [--root DIR] [--table FILE]

Reads each C/C++ source and header under the root (build folders and hidden folders left out), resolves its quoted
includes against the root, and fails (exit 1) on an include that the table does not allow, printing
"file:line: rule" for each. It also fails on include loops between components (a header with its sources, such as
foo.h, foo.cc and foo_linux.cc) and on a table whose folders depend on each other in a loop. Exit 2: the table
cannot be read.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TEST_ONLY = "testsupport"
SKIPPED_DIRS = {"build", "third_party"}


class TableError(Exception):
    pass


def read_table(path):
    """Returns {folder: set of folders named} in file order, and the line of each folder."""
    table, lines = {}, {}
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].strip()
            if not text:
                continue
            if ":" not in text:
                raise TableError(f"{path}:{number}: expected '<folder>: <folders>'")
            folder, rest = text.split(":", 1)
            folder = folder.strip().strip("/")
            if folder in table:
                raise TableError(f"{path}:{number}: {folder} is listed twice")
            table[folder] = set(rest.split())
            lines[folder] = number
    return table, lines


def library_folders(table):
    """Folders that may be included at all: those that are not executables (no '*' in their row)."""
    return [f for f, deps in table.items() if "*" not in deps and f != TEST_ONLY]


def closure(table):
    """Each folder's allowed folders, transitively, with '*' expanded. Raises TableError on a loop."""
    libraries = library_folders(table)
    done, result = set(), {}

    def visit(folder, stack):
        if folder in done:
            return result[folder]
        if folder in stack:
            loop = stack[stack.index(folder):] + [folder]
            raise TableError("layer table has a loop: " + " -> ".join(loop))
        allowed = set()
        for dep in table.get(folder, ()):
            if dep == "*":
                allowed.update(libraries)
                for lib in libraries:
                    allowed.update(visit(lib, stack + [folder]))
                continue
            if dep not in table:
                raise TableError(f"{folder} names {dep}, which the table does not list")
            allowed.add(dep)
            allowed.update(visit(dep, stack + [folder]))
        allowed.discard(folder)
        done.add(folder)
        result[folder] = allowed
        return allowed

    for folder in table:
        visit(folder, [])
    return result


def owner(path, table):
    """The longest listed folder that holds the path, or None."""
    best = None
    for folder in table:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def kind(path, folder):
    """'tests', 'fakes' or 'code': where below its folder a file lies."""
    rest = path[len(folder) + 1:].split("/")[:-1]
    for part in ("tests", "fakes"):
        if part in rest:
            return part
    return "code"


def component(path, files):
    """foo.h, foo.cc and foo_linux.cc form one component: the path without suffix (and without _linux when a
    header of that name exists)."""
    stem = os.path.splitext(path)[0]
    if stem.endswith("_linux") and stem[: -len("_linux")] + ".h" in files:
        stem = stem[: -len("_linux")]
    return stem


def source_files(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(
            d for d in dirnames
            if not d.startswith(".") and not (rel_dir == "." and (d in SKIPPED_DIRS or d.startswith("build")))
        )
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                out.append(os.path.normpath(os.path.join(rel_dir, name)))
    return out


def resolve(include, including, files):
    """The tree path an include names (from the root, else beside the including file), or None (outside)."""
    if include in files:
        return include
    beside = os.path.normpath(os.path.join(os.path.dirname(including), include))
    return beside if beside in files else None


def check_include(path, target, table, allowed):
    """None when path may include target, else the rule it breaks."""
    src_folder = owner(path, table)
    dst_folder = owner(target, table)
    if src_folder is None:
        return f"{path} lies in no folder of the layer table"
    if dst_folder is None:
        return f"{target} lies in no folder of the layer table"
    src_kind = kind(path, src_folder)
    dst_kind = kind(target, dst_folder)
    # A program whose row names testsupport (the benchmarks, the services' stand-in) is test-side code.
    test_program = TEST_ONLY in table[src_folder]
    test_side = src_kind in ("tests", "fakes") or src_folder == TEST_ONLY or test_program

    dst_parts = target.split("/")
    if "internal" in dst_parts[:-1]:
        private_to = "/".join(dst_parts[: dst_parts.index("internal")])
        if not (path == private_to or path.startswith(private_to + "/")):
            return f"{private_to}/internal/ is private to {private_to}/"
    if dst_kind == "tests" and not (src_kind == "tests" and src_folder == dst_folder):
        return f"{dst_folder}/tests/ belongs to {dst_folder}'s tests; shared test code lives in testsupport/"
    if dst_kind == "fakes" and not test_side:
        return "fakes/ are for tests only"
    if dst_folder == TEST_ONLY and src_folder != TEST_ONLY and not (src_kind == "tests" or test_program):
        return "testsupport/ is for tests only"

    may = set(allowed[src_folder]) | {src_folder}
    if src_kind == "tests":
        may |= {TEST_ONLY} | allowed[TEST_ONLY]
    if dst_folder in may:
        return None
    row = " ".join(sorted(table[src_folder])) or "nothing"
    return f"{src_folder}/ may not include {dst_folder}/ (layers.txt: {src_folder}: {row})"


def find_loops(graph):
    """Strongly connected components with more than one member (Tarjan), each as a sorted list."""
    index, low, on_stack, stack, loops = {}, {}, set(), [], []
    counter = [0]

    def strongconnect(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                strongconnect(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                loops.append(sorted(members))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for node in sorted(graph):
        if node not in index:
            strongconnect(node)
    return loops


def run(root, table_path, out):
    try:
        table, _ = read_table(table_path)
        allowed = closure(table)
    except (OSError, TableError) as e:
        print(f"check_layers: {e}", file=out)
        return 2

    files = source_files(root)
    file_set = set(files)
    failures = []
    graph, first_include = {}, {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = resolve(m.group(1), path, file_set)
                if target is None:
                    continue
                rule = check_include(path, target, table, allowed)
                if rule:
                    failures.append(f"{path}:{number}: includes \"{m.group(1)}\": {rule}")
                a, b = component(path, file_set), component(target, file_set)
                if a != b:
                    graph.setdefault(a, set()).add(b)
                    first_include.setdefault((a, b), f"{path}:{number}")

    for loop in find_loops(graph):
        members = set(loop)
        edges = [first_include[(a, b)] + f" ({a} -> {b})" for a in loop for b in sorted(graph[a]) if b in members]
        failures.append("include loop between " + ", ".join(loop) + ": " + "; ".join(edges))

    for failure in failures:
        print(failure, file=out)
    if failures:
        print(f"check_layers: {len(failures)} forbidden include(s); the allowed edges are in {table_path}", file=out)
        return 1
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=None)
    args = parser.parse_args()
    table = args.table or os.path.join(args.root, "scripts", "layers.txt")
    return run(args.root, table, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
