#!/usr/bin/env python3
"""Writes the search benchmark's corpus: about 20,000 source-like files
(about 250 MB) in a three-level tree, the same bytes on every run.

It holds 150 lines with "frobnicate_" (fewer than the grep tool's match cap,
so every tool reads everything), no line matching "quux_impossible[0-9]{3}",
fewer than 1,000 ".h" files (under the glob tool's cap), a few files over
2 MiB and a few binary files, which the searches pass over.

Usage: make_corpus.py DIR   (DIR must not exist yet)
"""

import os
import random
import sys

SEED = 20240601
FILES = 20000
MARKED_LINES = 150
EXTENSIONS = [(".c", 30), (".h", 4), (".py", 20), (".go", 20), (".js", 16), (".md", 10)]
WORDS = """alpha beta gamma delta buffer count index value result error status config
request response handler client server stream reader writer parser token node tree list
map queue stack cache entry record field length offset size limit timeout retry context
session channel worker thread mutex lock signal event callback options settings manager
""".split()
KEYWORDS = ["if", "for", "while", "return", "const", "static", "struct", "func", "def",
            "var", "let", "class", "import", "switch", "case", "break", "else"]


def identifier(rng):
    parts = rng.sample(WORDS, rng.randint(1, 3))
    return "_".join(parts) if rng.random() < 0.5 else parts[0] + "".join(p.title() for p in parts[1:])


def line(rng):
    indent = "    " * rng.randint(0, 3)
    kind = rng.random()
    if kind < 0.1:
        return ""
    if kind < 0.25:
        return indent + "// " + " ".join(rng.choices(WORDS, k=rng.randint(3, 10)))
    if kind < 0.5:
        return "%s%s %s = %s(%s, %d);" % (indent, rng.choice(KEYWORDS), identifier(rng), identifier(rng),
                                          identifier(rng), rng.randint(0, 99999))
    if kind < 0.75:
        return "%s%s (%s < %s) {" % (indent, rng.choice(KEYWORDS), identifier(rng), identifier(rng))
    return "%s%s.%s(\"%s\")" % (indent, identifier(rng), identifier(rng), " ".join(rng.choices(WORDS, k=4)))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    os.makedirs(root)
    rng = random.Random(SEED)
    pool = [line(rng) + "\n" for _ in range(50000)]
    dirs = ["d%02d/s%d" % (top, sub) for top in range(25) for sub in range(8)]
    exts = [e for e, weight in EXTENSIONS for _ in range(weight)]
    marked = set(rng.sample(range(FILES), MARKED_LINES))
    total = 0
    for i in range(FILES):
        path = os.path.join(root, dirs[i % len(dirs)], "f%05d%s" % (i, rng.choice(exts)))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = min(int(rng.lognormvariate(8.8, 0.8)), 1500000)
        lines = rng.choices(pool, k=max(1, size // 40))
        if i in marked:
            lines.insert(rng.randrange(len(lines)), "    frobnicate_%s(%d);\n" % (identifier(rng), i))
        data = "".join(lines).encode()
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
    for i in range(8):  # over the 2 MiB limit
        data = "".join(rng.choices(pool, k=80000)).encode()
        with open(os.path.join(root, "d%02d" % i, "huge%d.c" % i), "wb") as f:
            f.write(data)
        total += len(data)
    for i in range(50):  # binary
        data = b"\0" + rng.randbytes(100000)
        with open(os.path.join(root, dirs[i], "blob%d.bin" % i), "wb") as f:
            f.write(data)
        total += len(data)
    print("corpus: %d files, %.0f MB in %s" % (FILES + 58, total / 1e6, root))


if __name__ == "__main__":
    main()
