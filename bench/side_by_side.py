#!/usr/bin/env python3
"""Runs benchmarks of two builds in turn and prints their figures side by side.

    bench/side_by_side.py --before DIR --after DIR [--runs N] [--before-env NAME=VALUE ...]
                          BENCH [BENCH ...]

DIR is a folder holding the benchmark binaries and the panel's binaries of one build (a build's
bench/ folder, or a copy of it with tarvocore beside them). BENCH names one benchmark run, with
environment settings before it: "traffic_tick_bench", "TICK_BENCH_SCALE=10 traffic_tick_bench",
"MIX_DURATION=30s http_mix_bench.sh". A name that is not a binary of DIR is a script of bench/,
which is given DIR's tarvocore as its argument.

--before-env sets a variable for the before build's runs only: an older build whose benchmarks
do not set the panel's allocator settings themselves gets them from GLIBC_TUNABLES.

Each BENCH runs RUNS times (default 1) for each build, in turn (before, after, before, ...), so
that a drift of the machine's speed touches both alike. Every line a benchmark prints that holds
a figure is matched with the other build's line of the same label (the text before its first
":", under the label of the unindented line above it for an indented one); each figure shown is
the median of its runs, and the last column is after/before of an unindented line's first
figure. Lines
only one build prints are shown with "-" on the other side.
"""
import argparse
import os
import re
import shlex
import statistics
import subprocess
import sys

NUMBER = re.compile(r"-?\d+(?:\.\d+)?")
# A figure that is a measurement: a decimal number, or a number with a unit of time or size.
MEASURE = re.compile(r"-?\d+\.\d+|-?\d+\s*(?:ms|s|MB|MiB|KiB|kB|%)\b")
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def command_of(bench, folder, extra_env=()):
    words = shlex.split(bench)
    env = dict(os.environ)
    for setting in extra_env:
        name, value = setting.split("=", 1)
        env[name] = value
    while words and re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    if not words:
        sys.exit(f"no benchmark in {bench!r}")
    name, args = words[0], words[1:]
    binary = os.path.join(folder, name)
    if os.access(binary, os.X_OK) and not os.path.isdir(binary):
        return [binary] + args, env
    script = os.path.join(TOP, "bench", name)
    if not os.path.exists(script):
        sys.exit(f"{name}: neither {binary} nor {script}")
    return [script] + args + [os.path.join(folder, "tarvocore")], env


def label_of(line):
    """A "key=value" line's key, else the text before its first ":", else before its first
    figure."""
    equals, colon = line.find("="), line.find(":")
    if equals > 0 and (colon < 0 or equals < colon) and " " not in line[:equals].strip():
        return line[:equals].strip()
    if colon >= 0:
        return line[:colon].strip()
    found = MEASURE.search(line) or NUMBER.search(line)
    return " ".join(line[: found.start()].split())


def figures_of(text, label):
    """The line without its label, when it starts with it."""
    stripped = text.strip()
    if " ".join(stripped.split()).startswith(label.split(" / ")[-1]) and ":" not in stripped:
        own = label.split(" / ")[-1]
        found = MEASURE.search(stripped) or NUMBER.search(stripped)
        if own and found and " ".join(stripped[: found.start()].split()) == own:
            return stripped[found.start():]
    for mark in ("=", ":"):
        head, sep, rest = stripped.partition(mark)
        if sep and head.strip() and label.endswith(head.strip()):
            return rest.strip()
    return text


def labelled_lines(text):
    """(label, line) for every line with a figure, in order; labels made unique by a count."""
    out = []
    seen = {}
    head = ""
    for line in text.splitlines():
        if not NUMBER.search(line):
            continue
        own = label_of(line)
        if line[:1].isspace():
            label = f"{head} / {own}"
        else:
            head = own
            label = own
        seen[label] = seen.get(label, 0) + 1
        if seen[label] > 1:
            label = f"{label} #{seen[label]}"
        out.append((label, line.strip()))
    return out


def median_line(lines):
    """The first line with each figure replaced by the median of that figure over all lines of
    the same shape."""
    shape = NUMBER.sub("#", lines[0])
    same = [line for line in lines if NUMBER.sub("#", line) == shape]
    columns = list(zip(*[[float(n) for n in NUMBER.findall(line)] for line in same]))
    medians = iter(statistics.median(column) for column in columns)

    def put(match):
        value = next(medians)
        decimals = len(match.group(0).split(".")[1]) if "." in match.group(0) else 0
        return f"{value:.{decimals}f}"

    return NUMBER.sub(put, lines[0])


def first_figure(line):
    found = NUMBER.search(line)
    return float(found.group(0)) if found else None


def run(command, env):
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, check=False)
    if done.returncode != 0:
        print(f"  ({os.path.basename(command[0])} exited with {done.returncode})", flush=True)
    return done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--before-env", action="append", default=[])
    parser.add_argument("benches", nargs="+")
    options = parser.parse_args()
    for bench in options.benches:
        commands = {
            "before": command_of(bench, options.before, options.before_env),
            "after": command_of(bench, options.after),
        }
        outputs = {"before": [], "after": []}
        for _ in range(options.runs):
            for side in ("before", "after"):
                outputs[side].append(labelled_lines(run(*commands[side])))
        shown = {}
        for side in ("before", "after"):
            for runs in outputs[side]:
                for label, line in runs:
                    shown.setdefault(label, {"before": [], "after": []})[side].append(line)
        rows = []
        for label, sides in shown.items():
            cells = {}
            for side, lines in sides.items():
                # The label is in the first column: the figures only.
                cells[side] = figures_of(median_line(lines), label) if lines else "-"
            after, before = first_figure(cells["after"]), first_figure(cells["before"])
            # A ratio for a line's own figures; an indented line's first figure is one of many.
            own = " / " not in label
            ratio = f"{after / before:.2f}" if own and after is not None and before else ""
            rows.append((label, cells["before"], cells["after"], ratio))
        name_width = max(len(row[0]) for row in rows) if rows else 0
        before_width = max(len(row[1]) for row in rows) if rows else 0
        runs_text = f"{options.runs} run{'s' if options.runs > 1 else ''} each"
        print(f"== {bench} (median of {runs_text})")
        print(f"{'':<{name_width}}  {'before':<{before_width}} | after | after/before")
        for label, before, after, ratio in rows:
            print(f"{label:<{name_width}}  {before:<{before_width}} | {after} | {ratio}")
        print(flush=True)


if __name__ == "__main__":
    main()
