#!/usr/bin/env python3
"""Fails when a file of a layer includes a header of a layer it does not use.

check-layers.py SOURCE_DIR LAYER_MAP LAYER STAMP

LAYER_MAP (written by cmake/Layers.cmake) names each layer, its folders (with sub-folders),
its direct folders (their files only) and the layers it uses. A layer may include the headers of
its own folders and of every layer it uses, directly or through another. Every spelling is
placed as the compiler would find it: a quoted name next to the including file first, then from
the source folder; a bracketed name from the source folder, where a file of the tree by that
name is the tree's (any other is the system's). A quoted include that names no file of the tree,
or a file of the tree in no layer (a test fixture), is refused: what cannot be placed is not
allowed. One line per refused include, then exit status 1; the stamp is written only when every
include is allowed.
"""
import os
import re
import sys

source, layer_map, name, stamp = sys.argv[1:5]

layers = {}  # name -> {"folders": [...], "direct": [...], "uses": [...]}
current = None
with open(layer_map) as f:
    for line in f:
        key, _, rest = line.strip().partition(" ")
        if key == "layer":
            current = layers.setdefault(rest, {"folders": [], "direct": [], "uses": []})
        elif key in ("folders", "direct", "uses") and current is not None:
            current[key] = rest.split()


def reach(layer):
    seen, todo = set(), [layer]
    while todo:
        l = todo.pop()
        if l in seen:
            continue
        seen.add(l)
        todo += layers.get(l, {}).get("uses", [])
    return seen


def owner(path):
    """The layer of the longest folder holding path, or None."""
    best, best_len = None, -1
    for l, d in layers.items():
        for folder in d["folders"]:
            if path.startswith(folder + "/") and len(folder) > best_len:
                best, best_len = l, len(folder)
        for folder in d["direct"]:
            if os.path.dirname(path) == folder and len(folder) > best_len:
                best, best_len = l, len(folder)
    return best


def place(rel, spelling, quoted):
    """The tree's file an include of rel names (relative to the source folder), or None."""
    candidates = [os.path.join(os.path.dirname(rel), spelling)] if quoted else []
    candidates.append(spelling)
    for c in candidates:
        if os.path.isabs(c):
            c = os.path.relpath(c, source)
        c = os.path.normpath(c)
        if not c.startswith(".." + os.sep) and c != ".." and os.path.isfile(os.path.join(source, c)):
            return c
    return None


allowed = reach(name)
include = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
files = []
for folder in layers[name]["folders"]:
    for dirpath, _, names in os.walk(os.path.join(source, folder)):
        files += [os.path.join(dirpath, n) for n in names]
for folder in layers[name]["direct"]:
    top = os.path.join(source, folder)
    files += [os.path.join(top, n) for n in os.listdir(top)]
problems = []
for path in sorted(files):
    if not path.endswith((".h", ".cpp")):
        continue
    rel = os.path.relpath(path, source)
    if owner(rel) != name:
        continue  # a sub-folder that is a layer of its own
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = include.match(line)
            if not m:
                continue
            quoted = m.group(1) is not None
            spelling = m.group(1) if quoted else m.group(2)
            shown = '"%s"' % spelling if quoted else "<%s>" % spelling
            target = place(rel, spelling, quoted)
            if target is None:
                if quoted:
                    problems.append("%s:%d: includes %s: no file of the tree has that name" %
                                    (rel, number, shown))
                continue
            used = owner(target)
            if used is None:
                problems.append("%s:%d: includes %s: %s is in no layer" %
                                (rel, number, shown, target))
            elif used not in allowed:
                problems.append("%s:%d: includes %s: layer %s may not use layer %s" %
                                (rel, number, shown, name, used))
for p in problems:
    print(p, file=sys.stderr)
if problems:
    sys.exit(1)
os.makedirs(os.path.dirname(stamp), exist_ok=True)
with open(stamp, "w") as f:
    f.write("")
