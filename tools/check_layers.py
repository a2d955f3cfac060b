#!/usr/bin/env python3
"""Holds every #include "..." of the project's C and C++ files against the table of layers in
docs/architecture.md (the column "may include"): an include of a folder that its folder's row
does not name is reported, with where it is, and the check fails.

    tools/check_layers.py [SOURCE_ROOT]
"""

import os
import re
import subprocess
import sys


def rules(root):
    """{folder: set of folders it may include, or None for any}, from the table."""
    table = {}
    with open(os.path.join(root, "docs", "architecture.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 3 or not re.fullmatch(r"`[a-z]+/`", cells[0]):
                continue
            allowed = cells[2]
            table[cells[0].strip("`/")] = (None if allowed == "any"
                                           else {a.strip() for a in allowed.split(",")})
    return table


def folder_of_include(path):
    """The folder an include names: sontra/... is the library's public headers."""
    first = path.split("/", 1)[0]
    return "lib" if first == "sontra" else first if "/" in path else None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), os.pardir))
    table = rules(root)
    if not table:
        print("check_layers: no table of layers in docs/architecture.md", file=sys.stderr)
        return 2
    files = subprocess.run(["git", "-C", root, "ls-files", "*.c", "*.cpp", "*.h"],
                           check=True, capture_output=True, text=True).stdout.split()
    broken = 0
    for name in files:
        folder = name.split("/", 1)[0]
        if folder not in table:
            if "/" in name and not name.startswith(("examples/", "python/", "web/")):
                print("%s: its folder %s/ has no row in docs/architecture.md" % (name, folder))
                broken += 1
            continue
        allowed = table[folder]
        if allowed is None:
            continue
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = folder_of_include(m.group(1))
                if target is not None and target not in allowed:
                    print("%s:%d: %s/ may not include %s (%s/)" % (name, number, folder,
                                                                  m.group(1), target))
                    broken += 1
    if broken:
        print("check_layers: %d include(s) break the layers of docs/architecture.md" % broken)
        return 1
    print("check_layers: %d files keep the layers" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
