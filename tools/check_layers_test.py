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
    "nmb/base/platform.h": '#pragma once\n#if defined(_WIN32)\n#include "nmb/base/windows/w.h"\n#endif\n',
    "nmb/base/windows/w.h": "#pragma once\n",
    "nmb/base/linux/l.cpp": '#include "nmb/base/platform.h"\n#ifdef __linux__\nint linuxOnly = 1;\n#endif\n',
    "nmb/base/low.h": '#pragma once\n#include "nmb/base/platform.h"\n#ifndef _WIN32\n#include <unistd.h>\n#endif\n',
    "nmb/base/high/high.h": '#pragma once\n#include "nmb/base/low.h"\n',
}
LAYERS = {
    "low": {"dir": "nmb/base", "deps": [],
            "files": ["nmb/base/platform.h", "nmb/base/windows/w.h", "nmb/base/linux/l.cpp", "nmb/base/low.h"]},
    "high": {"dir": "nmb/base/high", "deps": ["low"], "files": ["nmb/base/high/high.h"]},
}

# (what is added to the tree, the allowlist entry that accepts it, the text
# the failure names)
H = "nmb/base/high/high.h"
CASES = [
    ({"nmb/base/low.h": BASE["nmb/base/low.h"] + '#include "%s"\n' % H},
     "include nmb/base/low.h -> " + H, "nmb/base/low.h:6: low includes %s of high" % H),
    ({H: BASE[H] + '#include "nmb/base/windows/w.h"\n'},
     "platform %s -> nmb/base/windows/w.h" % H, H + ":3: includes nmb/base/windows/w.h"),
    ({"nmb/base/linux/l.cpp": BASE["nmb/base/linux/l.cpp"] + '#include "nmb/base/windows/w.h"\n'},
     "platform nmb/base/linux/l.cpp -> nmb/base/windows/w.h",
     "nmb/base/linux/l.cpp:5: includes nmb/base/windows/w.h"),
    ({H: BASE[H] + "#if defined(_WIN32) || FOO\nint x = 1;\n#else\nint x = 2;\n#endif\n"},
     "behaviour " + H, H + ":3: chooses behaviour"),
    ({H: BASE[H] + "#if FOO\n#elif defined(__linux__)\nint y;\n#endif\n"},
     "behaviour " + H, H + ":3: chooses behaviour"),
    ({"nmb/base/stray.cpp": "int stray;\n"}, None, "nmb/base/stray.cpp: belongs to no layer"),
]


def run(files, allow, layers=None):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        with open(os.path.join(root, "layers.json"), "w") as f:
            json.dump({"programs": [], "layers": layers or LAYERS}, f)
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
    # A file listed in a layer other than its folder's.
    for layer, f, text in (("high", "nmb/base/low.h", "lies in the folder of low"),
                           ("low", H, "lies in the folder of high")):
        moved = json.loads(json.dumps(LAYERS))
        for e in moved.values():
            e["files"] = [x for x in e["files"] if x != f]
        moved[layer]["files"].append(f)
        rc, out = run(BASE, [], moved)
        if rc == 0 or "%s: listed in %s but %s" % (f, layer, text) not in out:
            failures.append("%s listed in %s: expected a failure naming its folder, got rc %d:\n%s"
                            % (f, layer, rc, out))
    # An entry whose finding is gone fails.
    rc, out = run(BASE, ["include nmb/base/low.h -> " + H])
    if rc == 0 or "stale entry" not in out:
        failures.append("a stale entry passes:\n" + out)
    for f in failures:
        print(f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
