#!/usr/bin/env python3
"""Turns a reference manual written in plain Markdown into a manual page, so the two never say
different things. It knows the little Markdown the manual uses: a first line
"# name(section): summary", ## and ### headings, paragraphs, "- " lists, tables and fenced
code blocks, with `code`, **bold** and *italic* inside the text.

Usage: markdown_man.py MANUAL.md PAGE.N VERSION
"""

import re
import sys


def escape(text):
    """Text as roff reads it literally: backslashes and minus signs escaped."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def inline(text):
    """Escaped text with its code, bold and italic spans as fonts."""
    out = []
    # Code spans first: nothing inside them is markup.
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2 == 1:
            out.append("\\fB" + escape(part) + "\\fP")
            continue
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fP", part)
        part = re.sub(r"(?<![\w*])\*([^*]+)\*(?![\w*])", r"\\fI\1\\fP", part)
        out.append(part)
    return "".join(out)


def line(text):
    """One output line; a line that would start with a dot or a quote is kept as text."""
    return "\\&" + text if text[:1] in (".", "'") else text


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def convert(source, version):
    lines = source.split("\n")
    title = re.match(r"# (\S+)\((\d)\): (.*)", lines[0])
    if not title:
        raise SystemExit("the first line must read '# name(section): summary'")
    name, section, summary = title.groups()
    out = ['.\\" Made from the reference manual in Markdown by markdown_man.py; edit that instead.',
           '.TH %s %s "2026" "korvan %s" "Library Functions Manual"' % (name.upper(), section, version),
           ".SH NAME", "%s \\- %s" % (escape(name), inline(summary))]
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(line(inline(" ".join(paragraph))))
            paragraph.clear()

    i = 1
    while i < len(lines):
        text = lines[i]
        stripped = text.strip()
        if stripped.startswith("```"):
            flush()
            out += [".PP", ".RS", ".nf"]
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                out.append(line(escape(lines[i])))
                i += 1
            out += [".fi", ".RE"]
        elif stripped.startswith("### "):
            flush()
            out += [".SS " + inline(stripped[4:])]
        elif stripped.startswith("## "):
            flush()
            out += [".SH " + inline(stripped[3:].upper())]
        elif stripped.startswith("|"):
            flush()
            head = cells(stripped)
            i += 2  # the head and the line under it
            while i < len(lines) and lines[i].strip().startswith("|"):
                row = cells(lines[i])
                out += [".TP", line(inline(row[0]))]
                out.append(line(inline(row[1] if len(row) > 1 else "")))
                for label, value in zip(head[2:], row[2:]):
                    if value:
                        out += [".br", line(inline("%s: %s" % (label, value)))]
                i += 1
            continue
        elif stripped.startswith("- "):
            flush()
            item = [stripped[2:]]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            out += [".IP \\(bu 2", line(inline(" ".join(item)))]
        elif not stripped:
            flush()
        else:
            paragraph.append(stripped)
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        page = convert(f.read(), sys.argv[3])
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
