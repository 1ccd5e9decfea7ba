#!/usr/bin/env python3
"""The rules of tools/check_layers.py on a small tree of two layers.

Each case writes one finding into the tree and expects the check to fail
with its file and line (and to pass once the finding is allowlisted), so
that a check that stopped seeing a kind of finding fails here.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

BASE = {
    "nmb/platform.h": '#pragma once\n#if defined(_WIN32)\n#include "nmb/windows/w.h"\n#endif\n',
    "nmb/windows/w.h": "#pragma once\n",
    "nmb/linux/l.cpp": '#include "nmb/platform.h"\n#ifdef __linux__\nint linuxOnly = 1;\n#endif\n',
    "nmb/low.h": '#pragma once\n#include "nmb/platform.h"\n#ifndef _WIN32\n#include <unistd.h>\n#endif\n',
    "nmb/high.h": '#pragma once\n#include "nmb/low.h"\n',
}
LAYERS = {
    "low": {"deps": [], "files": ["nmb/platform.h", "nmb/windows/w.h", "nmb/linux/l.cpp", "nmb/low.h"]},
    "high": {"deps": ["low"], "files": ["nmb/high.h"]},
}

# (what is added to the tree, the allowlist entry that accepts it, the text
# the failure names)
CASES = [
    ({"nmb/low.h": BASE["nmb/low.h"] + '#include "nmb/high.h"\n'},
     "include nmb/low.h -> nmb/high.h", "nmb/low.h:6: low includes nmb/high.h of high"),
    ({"nmb/high.h": BASE["nmb/high.h"] + '#include "nmb/windows/w.h"\n'},
     "platform nmb/high.h -> nmb/windows/w.h", "nmb/high.h:3: includes nmb/windows/w.h"),
    ({"nmb/linux/l.cpp": BASE["nmb/linux/l.cpp"] + '#include "nmb/windows/w.h"\n'},
     "platform nmb/linux/l.cpp -> nmb/windows/w.h", "nmb/linux/l.cpp:5: includes nmb/windows/w.h"),
    ({"nmb/high.h": BASE["nmb/high.h"] + "#if defined(_WIN32) || FOO\nint x = 1;\n#else\nint x = 2;\n#endif\n"},
     "behaviour nmb/high.h", "nmb/high.h:3: chooses behaviour"),
    ({"nmb/high.h": BASE["nmb/high.h"] + "#if FOO\n#elif defined(__linux__)\nint y;\n#endif\n"},
     "behaviour nmb/high.h", "nmb/high.h:3: chooses behaviour"),
    ({"nmb/stray.cpp": "int stray;\n"}, None, "nmb/stray.cpp: belongs to no layer"),
]


def run(files, allow):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        with open(os.path.join(root, "layers.json"), "w") as f:
            json.dump({"programs": [], "layers": LAYERS}, f)
        with open(os.path.join(root, "allow.txt"), "w") as f:
            f.write("\n".join(allow) + "\n")
        p = subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), "--root", root,
                            "--layers", os.path.join(root, "layers.json"), "--allowlist",
                            os.path.join(root, "allow.txt")], capture_output=True, text=True)
        return p.returncode, p.stdout


def main():
    argparse.ArgumentParser(
        description="Runs the rules of tools/check_layers.py on a small tree of two layers "
        "(the ctest layer_check_rules); prints each failure and their count.").parse_args()
    failures = []
    rc, out = run(BASE, [])
    if rc != 0:
        failures.append("the clean tree fails:\n" + out)
    for change, entry, text in CASES:
        files = dict(BASE, **change)
        rc, out = run(files, [])
        if rc == 0 or text not in out:
            failures.append("%s: expected a failure naming '%s', got rc %d:\n%s" % (list(change), text, rc, out))
        if entry:
            rc, out = run(files, [entry])
            if rc != 0:
                failures.append("%s: still fails with '%s' allowlisted:\n%s" % (list(change), entry, out))
    # An entry whose finding is gone fails.
    rc, out = run(BASE, ["include nmb/low.h -> nmb/high.h"])
    if rc == 0 or "stale entry" not in out:
        failures.append("a stale entry passes:\n" + out)
    for f in failures:
        print(f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
