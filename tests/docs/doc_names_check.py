#!/usr/bin/env python3
"""Fails when a developer document names something the tree no longer has: a path (file or
folder) that does not exist, or a name in code quotes that no source, build file or test holds.

    doc_names_check.py SOURCE_ROOT DOCUMENT...

Paths are tried from the top of the tree and from tamo/src (where the library's includes
start); `<p>` stands for every protocol folder of tamo/protocols.cmake and `<P>` for its
name as it starts a function, `{h,cpp}` for each of its names.
"""

import itertools
import os
import re
import sys

# Where the names a document quotes must be found.
SOURCE_FOLDERS = ["src", "tamo", "tools", "tests", "fuzz", "bench", "cmake", "docs/man"]
SOURCE_ENDINGS = (".h", ".cpp", ".cmake", ".txt", ".py", ".sh", ".in")
# Words in code quotes that are commands, options or values, not names in the tree.
NOT_NAMES = {"clang", "format", "ctest", "dir", "test", "output", "on", "failure", "off",
             "cpp", "cmake"}
PATH_ENDINGS = (".h", ".cpp", ".cmake", ".md", ".in", ".txt", ".py", ".sh", ".dict", "/")


def protocols(root):
    """The protocol folders TAMO_PROTOCOLS lists."""
    with open(os.path.join(root, "tamo", "protocols.cmake"), encoding="utf-8") as f:
        text = f.read()
    listed = re.search(r"set\(TAMO_PROTOCOLS([^)]*)\)", text)
    return listed.group(1).split() if listed else []


def function_case(folder):
    """m6050 -> M6050, xpressnet -> Xpressnet."""
    return folder[:1].upper() + folder[1:]


def expansions(path, folders):
    """Every concrete path a quoted one stands for."""
    forms = [path]
    if "<p>" in path or "<P>" in path:
        forms = [path.replace("<p>", p).replace("<P>", function_case(p)) for p in folders]
    out = []
    for form in forms:
        braces = re.search(r"\{([^}]*)\}", form)
        if braces:
            for choice in braces.group(1).split(","):
                out.append(form[:braces.start()] + choice + form[braces.end():])
        else:
            out.append(form)
    return out


def is_path(quoted):
    return ("/" in quoted or quoted.endswith(PATH_ENDINGS)) and not any(
        c in quoted for c in (" ", "::", "(", "*"))


def tree_files(root):
    """The name of every file of the tree (a bare file name may be quoted alone)."""
    names = set()
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        names.update(files)
    return names


def missing_paths(root, quoted, folders, files):
    bases = [root, os.path.join(root, "tamo", "src")]
    path = quoted.rstrip("/")
    if path.endswith("/...") or path.endswith("..."):
        path = path.rstrip(".").rstrip("/")
    if not path:
        return []
    gone = []
    for concrete in expansions(path, folders):
        if "/" not in concrete and concrete in files:
            continue
        if not any(os.path.exists(os.path.join(base, concrete)) for base in bases):
            gone.append(concrete)
    return gone


def tree_words(root):
    """Every identifier-like word of the tree's sources, build files and tests."""
    words = set()
    for name in ("CMakeLists.txt", "Makefile"):
        with open(os.path.join(root, name), encoding="utf-8") as f:
            words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))
    for folder in SOURCE_FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith(SOURCE_ENDINGS) and name != "CMakeLists.txt":
                    continue
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))
    return words


def quoted_spans(text):
    """The text in `code quotes` outside fenced blocks, and each fenced block whole."""
    spans = []
    for i, part in enumerate(re.split(r"^```[a-z]*\n", text, flags=re.M)):
        if i % 2 == 1:
            spans.append(part)  # a fenced block: its names count, its placeholders not
        else:
            spans.extend(re.findall(r"`([^`\n]+)`", part))
    return spans


def check(root, document, folders, words, files):
    with open(document, encoding="utf-8") as f:
        text = f.read()
    problems = []
    for span in quoted_spans(text):
        if is_path(span):
            problems += [f"no such path: {p}" for p in missing_paths(root, span, folders, files)]
            continue
        # A placeholder joins the words around it (Make<P>Driver): those are no names.
        plain = re.sub(r"[A-Za-z0-9_]*<[^>]*>[A-Za-z0-9_]*", " ", span)
        # A compiler or cmake option names its macro or variable after -D.
        plain = re.sub(r"(^|\s)-D", " ", plain)
        for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", plain):
            if len(word) < 3 or word.lower() in NOT_NAMES or word in words:
                continue
            problems.append(f"no source names {word} (quoted as `{span.strip()}`)")
    return sorted(set(problems))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.normpath(argv[1])
    folders = protocols(root)
    if not folders:
        print("tamo/protocols.cmake lists no protocol")
        return 1
    words = tree_words(root)
    files = tree_files(root)
    failed = False
    for document in argv[2:]:
        problems = check(root, document, folders, words, files)
        for problem in problems:
            print(f"{os.path.relpath(document, root)}: {problem}")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
