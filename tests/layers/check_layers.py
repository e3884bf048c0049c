#!/usr/bin/env python3
"""Checks the floor plan of src/: every folder is a layer, and a file may
include headers of its own folder and of folders below it, never above.

The list below is the one the README's "Layout" section shows; a new folder
must be placed in it before its first file builds. Exit status 1 names every
include that runs upward or comes from an unknown folder.
"""
import os
import re
import sys

# Lowest first.
LAYERS = [
    "base", "telemetry", "sketch", "log", "polytick", "digest", "config", "net", "api",
    "health", "task", "aggregator", "tds", "aws", "hostproc", "mssql", "queries", "sampling",
    "deadlocks", "agent",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_0-9]+)/[^"]+"', re.M)


def main(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in rank:
            problems.append(f"{folder}/: a folder that is not in the layer list")
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".in")):
                    continue
                file = os.path.join(root, name)
                with open(file, encoding="utf-8") as f:
                    text = f.read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    line = text.count("\n", 0, m.start()) + 1
                    where = f"{os.path.relpath(file, src)}:{line}"
                    if target not in rank:
                        # Headers generated into the build tree live under
                        # their folder's name too; anything else is unknown.
                        problems.append(f"{where}: includes {m.group(0).strip()} from an unknown folder")
                    elif rank[target] > rank[folder]:
                        problems.append(f"{where}: {folder} includes {target}, a layer above it")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layer order: " + " < ".join(LAYERS))
        return 1
    print("layers ok: " + " < ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")))
