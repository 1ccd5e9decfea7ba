#!/usr/bin/env python3
"""Checks the direction of the layers' includes (docs/framework.md).

Reads the layer table the build writes (build/layers.json: each layer's
files and the layers it may use) and every file of every layer, and fails,
with file:line, on
  - an include of a file of a layer that is not the file's own and not one
    it may use (directly or through the layers it uses);
  - an include of a file in a linux/ or windows/ folder from a file outside
    a folder of the same platform (nmb's platform header excepted: it is the
    one shared header that picks the platform's words);
  - an #if on _WIN32 or __linux__ outside a platform folder that chooses
    more than which headers to include (a behaviour is chosen by the
    engine's capability flags, never by the platform's name);
  - a file of the tree that belongs to no layer, or a listed file missing;
  - a file listed in a layer other than the one whose folder holds it (the
    deepest layer folder above it), so that a file's folder names its layer.
The allowlist names findings that are still accepted; a finding that no
longer exists fails too, so that the list only shrinks.
"""
import argparse
import json
import os
import re
import sys

LAYER_ROOTS = ("nmb/", "gateway/", "broker/", "tools/sim/")
PLATFORM_HEADERS = {"nmb/base/platform.h", "nmb/base/platform.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
COND_OPEN = re.compile(r"^\s*#\s*(if|ifdef|ifndef)\b(.*)")
COND_MID = re.compile(r"^\s*#\s*(elif|else)\b(.*)")
COND_END = re.compile(r"^\s*#\s*endif\b")
PLATFORM_NAME = re.compile(r"\b(_WIN32|__linux__)\b")
HARMLESS = re.compile(r"^\s*(#\s*include\b.*|//.*|/\*.*|\*.*)?$")


def platform_of(path):
    parts = path.split("/")[:-1]
    for p in ("linux", "windows"):
        if p in parts:
            return p
    return None


def platform_tests(lines):
    """(line, chooses_behaviour) of every #if chain that tests the platform."""
    found = []
    stack = []  # [start line, tests the platform, behaviour seen]
    for n, line in enumerate(lines, 1):
        m = COND_OPEN.match(line)
        if m:
            stack.append([n, bool(PLATFORM_NAME.search(m.group(2))), False])
            continue
        m = COND_MID.match(line)
        if m and stack:
            if PLATFORM_NAME.search(m.group(2) or ""):
                stack[-1][1] = True
            continue
        if COND_END.match(line) and stack:
            start, tests, behaviour = stack.pop()
            if tests:
                found.append((start, behaviour))
            elif behaviour and stack:
                stack[-1][2] = True
            continue
        if stack and not HARMLESS.match(line):
            stack[-1][2] = True
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--layers", required=True)
    ap.add_argument("--allowlist", required=True)
    ap.add_argument("--stamp")
    args = ap.parse_args()
    data = json.load(open(args.layers))
    table = data["layers"]
    # The programs' own files in the layers' folders (the shared library's
    # entry points): they may use any layer.
    programs = set(data.get("programs", []))
    errors = []  # (key, text)

    owner = {}
    for layer, entry in table.items():
        for f in entry["files"]:
            if f in owner:
                errors.append(("", "%s: listed in %s and %s" % (f, owner[f], layer)))
            owner[f] = layer
            if not os.path.isfile(os.path.join(args.root, f)):
                errors.append(("", "%s: listed in %s but missing" % (f, layer)))

    def allowed(layer, seen=None):
        seen = set() if seen is None else seen
        for d in table[layer]["deps"]:
            if d not in seen:
                seen.add(d)
                allowed(d, seen)
        return seen

    reach = {layer: allowed(layer) | {layer} for layer in table}

    # Each layer's folder (the tree's top for a layer without one).
    folders = {layer: entry.get("dir", "").rstrip("/") for layer, entry in table.items()}

    def home(f):
        best = None
        for layer, d in folders.items():
            if d and f.startswith(d + "/") and (best is None or len(d) > len(folders[best])):
                best = layer
        return best

    for f, layer in sorted(owner.items()):
        h = home(f)
        if folders[layer] and h != layer:
            where = "the folder of %s" % h if h else "no layer's folder"
            errors.append(("", "%s: listed in %s but lies in %s (move it, or list it there)" % (f, layer, where)))

    for top in LAYER_ROOTS:
        for dirpath, _, names in os.walk(os.path.join(args.root, top)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    rel = os.path.relpath(os.path.join(dirpath, name), args.root).replace(os.sep, "/")
                    if rel not in owner and rel not in programs:
                        errors.append(("", "%s: belongs to no layer (add it to its layer's list)" % rel))

    for f, layer in sorted(owner.items()):
        path = os.path.join(args.root, f)
        if not os.path.isfile(path):
            continue
        lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
        mine = platform_of(f)
        for n, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            inc = m.group(1)
            if not os.path.isfile(os.path.join(args.root, inc)):
                local = os.path.normpath(os.path.join(os.path.dirname(f), inc)).replace(os.sep, "/")
                inc = local if os.path.isfile(os.path.join(args.root, local)) else inc
            target = owner.get(inc)
            if target is None:
                errors.append(("", "%s:%d: includes %s, which belongs to no layer" % (f, n, inc)))
                continue
            if target not in reach[layer]:
                errors.append(("include %s -> %s" % (f, inc),
                               "%s:%d: %s includes %s of %s, which it may not use" % (f, n, layer, inc, target)))
            theirs = platform_of(inc)
            if theirs and theirs != mine and f not in PLATFORM_HEADERS:
                errors.append(("platform %s -> %s" % (f, inc),
                               "%s:%d: includes %s of the %s folders from outside them" % (f, n, inc, theirs)))
        if mine is None and f not in PLATFORM_HEADERS:
            for n, behaviour in platform_tests(lines):
                if behaviour:
                    errors.append(("behaviour %s" % f,
                                   "%s:%d: chooses behaviour by the platform's name outside a platform "
                                   "folder (a capability flag or a platform file decides it)" % (f, n)))

    listed = set()
    for line in open(args.allowlist):
        line = line.split("#", 1)[0].strip()
        if line:
            listed.add(line)
    failed = False
    used = set()
    for key, text in errors:
        if key and key in listed:
            used.add(key)
            continue
        print(text)
        failed = True
    for key in sorted(listed - used):
        print("%s: stale entry '%s' (the finding is gone: remove it)" % (args.allowlist, key))
        failed = True
    if failed:
        return 1
    if args.stamp:
        open(args.stamp, "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
