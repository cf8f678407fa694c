#!/usr/bin/python3
"""Checks that every source file includes only from its own layer and the ones
below it (the README's Layout). Prints each offending include and exits 1.

    scripts/check_layers.py [ROOT]
"""
import pathlib
import re
import sys

# Lowest first. A folder may include from itself and from every layer before
# its own; folders that share a rank (the methods, the rebuild) never include
# one another.
LAYERS = [
    ["common"],
    ["entropy"],
    ["codec"],
    ["methods/contextmodel", "methods/match", "methods/mode1", "methods/mode2", "rebuild"],
    ["payload"],
    ["archive"],
    ["output"],
    ["include/tqv"],
    ["api"],
    ["front"],
    ["tools"],
    ["desktop"],
]

# Above the core the rule is narrower: these folders reach the core only
# through the ones listed (the tool is a client of the public library).
ONLY = {
    "include/tqv": {"include/tqv"},
    "tools": {"tools", "include/tqv"},
    "desktop": {"desktop", "include/tqv"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".c", ".cpp")


def folder_of(rel):
    """The layer folder a path (relative to the root) belongs to, or None."""
    for rank in LAYERS:
        for folder in rank:
            if rel == folder or rel.startswith(folder + "/"):
                return folder
    return None


def rank_of(folder):
    for i, rank in enumerate(LAYERS):
        if folder in rank:
            return i
    raise KeyError(folder)


def target_folder(include):
    # Public headers are included as "tqv/..." from include/.
    if include.startswith("tqv/"):
        return "include/tqv"
    return folder_of(include)


def check(root):
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        if rel.startswith("build"):
            continue
        own = folder_of(rel)
        if own is None:
            continue  # tests, benchmarks, fuzz targets and examples may use any layer
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = target_folder(m.group(1))
            if target is None or target == own:
                continue
            if own in ONLY:
                allowed = target in ONLY[own]
            else:
                allowed = rank_of(target) < rank_of(own)
            if not allowed:
                faults.append(f"{rel}:{n}: {own}/ may not include {m.group(1)} ({target}/)")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"layers: {len(faults)} include(s) from a layer above or beside their own")
        return 1
    print("layers: every include goes downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
