#!/usr/bin/env python3
"""Lines per class of C++ sources: the class body (from `class`/`struct` to
its closing brace, inline members and nested types included) plus every
member function defined outside it (from the first word of its head to its
closing brace). Comments between definitions are not counted.

    python3 tools/class_lines.py [--over N] DIR_OR_FILE...

prints one line per class, largest first: LINES NAME FILES. With --over N,
only classes above N lines, and the exit status is 1 when there are any.
A small lexer, not a compiler: it knows comments, string and character
literals (raw strings too), preprocessor lines, brace initialisers in a
constructor's initialiser list, and that a brace inside parentheses opens
no body; that is all the collector's code needs."""

import argparse
import collections
import os
import re
import sys

KEYWORDS_BEFORE_BODY = {"const", "noexcept", "override", "final", "mutable", "try"}
CLASS_HEAD = re.compile(r"(?:^|[\s;>])(class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^{]*)?$",
                        re.S)
MEMBER_HEAD = re.compile(r"(?:^|[^\w:])((?:\w+::)*?(\w+))::(~?\w+|operator\s*[^\s(]+|operator\s*\(\))\s*\(", re.S)


def strip(text):
    """`text` with comments, literals and preprocessor lines blanked out
    (newlines kept, so that offsets keep their line numbers)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.match(r"\d", text[i - 1]):
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def scan(path, totals, files):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = strip(f.read())
    line_of = []
    line = 1
    for ch in text:
        line_of.append(line)
        if ch == "\n":
            line += 1
    # Stack of open braces: (kind, name, start offset).
    stack = []
    paren = 0
    stmt = 0  # where the current declaration began

    def at_scope():
        return all(kind in ("namespace", "extern") for kind, _, _ in stack)

    def in_class():
        return bool(stack) and stack[-1][0] == "class"

    for i, ch in enumerate(text):
        if ch == "(":
            paren += 1
        elif ch == ")":
            paren = max(0, paren - 1)
        elif ch == ";" and paren == 0:
            stmt = i + 1
        elif ch == "{":
            head = text[stmt:i]
            if paren > 0 or (stack and stack[-1][0] in ("function", "other", "init")):
                stack.append(("other", None, i))
                continue
            if paren == 0:
                stmt = i + 1
            # Public, private and protected labels end nothing, but their
            # colon is no part of the next head.
            head = re.sub(r"^\s*(?:public|private|protected)\s*:", " ", head)
            stripped = head.strip()
            start = stmt + len(head) - len(head.lstrip())
            if re.match(r"namespace\b", stripped) or re.match(r"inline\s+namespace\b", stripped):
                stack.append(("namespace", None, i))
            elif re.match(r'extern\s+""', stripped):
                stack.append(("extern", None, i))
            elif "(" not in stripped and not re.search(r"\benum\b", stripped) and \
                    (m := CLASS_HEAD.search(stripped)) and (at_scope() or in_class()):
                owner = m.group(2)
                if in_class():
                    stack.append(("class", stack[-1][1] + "::" + owner, start))
                else:
                    stack.append(("class", owner, start))
            elif at_scope() and (m := MEMBER_HEAD.search(stripped)):
                before = stripped.rstrip()
                word = re.search(r"(\w+)$", before)
                if word and word.group(1) not in KEYWORDS_BEFORE_BODY and \
                        re.search(r"\)\s*:", stripped):
                    # A brace initialiser in a constructor's list: the
                    # head goes on after it.
                    stack.append(("init", None, i))
                    stmt = start
                    continue
                stack.append(("function", m.group(1), start))
            elif at_scope() or in_class():
                stack.append(("function" if "(" in stripped else "other", None, start))
            else:
                stack.append(("other", None, i))
        elif ch == "}":
            if not stack:
                continue
            kind, name, start = stack.pop()
            if kind == "init":
                stmt = start
                continue
            if kind == "class" and name and "::" not in name:
                lines = line_of[i] - line_of[start] + 1
                totals[name] += lines
                files[name].add(path)
            elif kind == "function" and name:
                top = name.split("::")[0]
                totals[top] += line_of[i] - line_of[start] + 1
                files[top].add(path)
            if paren == 0:
                stmt = i + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--over", type=int, default=None)
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()
    totals = collections.Counter()
    files = collections.defaultdict(set)
    for root in args.paths:
        if os.path.isfile(root):
            scan(root, totals, files)
            continue
        for folder, dirs, names in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d != "tests" and not d.startswith("build"))
            for name in sorted(names):
                if name.endswith((".h", ".cc", ".cpp", ".hpp")):
                    scan(os.path.join(folder, name), totals, files)
    shown = [(lines, name) for name, lines in totals.items()
             if args.over is None or lines > args.over]
    for lines, name in sorted(shown, key=lambda t: (-t[0], t[1])):
        print(f"{lines:5d} {name} {' '.join(sorted(files[name]))}")
    return 1 if args.over is not None and shown else 0


if __name__ == "__main__":
    sys.exit(main())
