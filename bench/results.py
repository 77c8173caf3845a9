"""Reading a benchmark run's results directory: its files and its meta.env."""

import os


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def meta(out):
    """The KEY=VALUE lines of $out/meta.env, which each run script writes."""
    values = {}
    for line in read(os.path.join(out, "meta.env")).splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return values
