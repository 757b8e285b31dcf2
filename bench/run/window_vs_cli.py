#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts the same queue of RAW files through the window (velloran_run_window) and
through velloran-cli, in turn for several rounds, and prints the medians of each and
window / CLI.

    python3 bench/run/window_vs_cli.py [--build-dir build] [--copies 1000] [--rounds 3]
                                       [--copy] [RAW...]

The queue is COPIES hard links (or, with --copy, copies) of each RAW file (default
IMG_5952.CR2 and tests/data/RAW_CANON_D30_SRGB.CRW, so 2,000 files), made once in a
folder that both read. Links keep the batch in the page cache and spare writing gigabytes
of copies just before the runs, whose write-back would go on during them. Each run writes into a fresh output
folder, removed afterwards. Wall time is, for the window, from the press of "Start
Conversion" to the done box as velloran_run_window reports it, and for velloran-cli
from its start to its exit; CPU time is that of the whole process tree (for the window
also its start and the removal of its outputs), and the window's own process and its
GUI thread as velloran_run_window reports them, and velloran-cli's own process as /proc
shows it while it runs. The window goes first in odd rounds, velloran-cli in even ones.
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = ["/usr/share/doc/rawtran/IMG_5952.CR2",
           os.path.join(REPO, "tests/data/RAW_CANON_D30_SRGB.CRW")]


def find_tool(build, name):
    found = [path for path in glob.glob(os.path.join(build, "**", name), recursive=True)
             if os.path.isfile(path) and os.access(path, os.X_OK)]
    if not found:
        sys.exit(f"{name} is missing: build the project first (cmake --build {build})")
    return sorted(found, key=len)[0]


def make_queue(folder, sources, copies, copy):
    os.makedirs(folder)
    for n, source in enumerate(sources):
        suffix = os.path.splitext(source)[1]
        for i in range(copies):
            target = os.path.join(folder, f"F{i:04d}_{n}{suffix}")
            if copy:
                shutil.copyfile(source, target)
            else:
                os.link(source, target)


def own_cpu(pid):
    """The CPU seconds of the process itself, all its threads, without its children."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def timed(argv, env):
    """Wall s, CPU s of the process tree, exit code, standard output, and the CPU s of
    the process itself as last read from /proc while it ran (every 50 ms: a little
    below the final figure)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    own = [0.0]

    def watch():
        while process.poll() is None:
            seconds = own_cpu(process.pid)
            if seconds is not None:
                own[0] = seconds
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    watcher.start()
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    watcher.join()
    return (time.monotonic() - start, usage.ru_utime + usage.ru_stime,
            os.waitstatus_to_exitcode(status), output, own[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="*", help="RAW files to queue instead of the two samples")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--copies", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--copy", action="store_true", help="copies instead of hard links")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    window = find_tool(build, "velloran_run_window")
    cli = find_tool(build, "velloran-cli")
    sources = args.raw or SAMPLES
    for source in sources:
        if not os.path.isfile(source):
            sys.exit(f"{source} is missing")

    # The links must share the samples' file system.
    work = tempfile.mkdtemp(prefix="velloran-window-vs-cli-")
    try:
        staged = []
        for n, source in enumerate(sources):
            staged.append(os.path.join(work, f"source_{n}{os.path.splitext(source)[1]}"))
            shutil.copyfile(source, staged[-1])
        queue = os.path.join(work, "queue")
        make_queue(queue, staged, args.copies, args.copy)
        count = len(os.listdir(queue))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        print(f"{count} files ({args.copies} {'copies' if args.copy else 'links'} of "
              f"{len(sources)}); {os.cpu_count()} cores; {args.rounds} rounds; load average "
              f"{'/'.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)

        def run_window():
            load = os.getloadavg()[0]
            wall, cpu, code, output, _ = timed([window, "--queue-folder", queue,
                                                "--repaint-every", "0"], env)
            # From the press of Start to the done box: neither the window's start nor its
            # removal of the outputs at the end, which the CLI's figure does not hold either.
            run_wall = re.search(r"^wall ([\d.]+) s", output, re.MULTILINE)
            wall = float(run_wall.group(1)) if run_wall else wall
            own = re.search(r"CPU of the window's process ([\d.]+) s \(its GUI thread ([\d.]+) s\)",
                            output)
            done = re.search(r"files \d+ \(converted (\d+)\)", output)
            written = int(done.group(1)) if done else 0
            runs["window"].append((wall, cpu, load, written, code,
                                   float(own.group(1)) if own else 0.0,
                                   float(own.group(2)) if own else 0.0))

        def run_cli():
            out = os.path.join(work, "cli-out")
            os.makedirs(out)
            load = os.getloadavg()[0]
            wall, cpu, code, output, own = timed([cli, "-o", out, "-f", "jpg", "-q", "10", queue],
                                                 env)
            written = output.count(" created.\n")
            shutil.rmtree(out)
            runs["cli"].append((wall, cpu, load, written, code, own, 0.0))

        runs = {"window": [], "cli": []}
        for number in range(args.rounds):
            # In turn which goes first: the second of a round runs while the file system
            # still works off the first one's thousands of files.
            for run_one in ((run_window, run_cli) if number % 2 == 0 else (run_cli, run_window)):
                run_one()
            for name in runs:
                if runs[name][-1][3] != count or runs[name][-1][4] != 0:
                    print(f"  {name}: exit code {runs[name][-1][4]}, {runs[name][-1][3]} of "
                          f"{count} converted", flush=True)

        print(f"\n  {'':28} {'wall s':>8} {'files/s':>8} {'CPU s':>8} {'load':>6}")
        medians = {}
        for name, label in (("window", "window (velloran_run_window)"), ("cli", "velloran-cli")):
            medians[name] = [statistics.median(r[i] for r in runs[name]) for i in range(7)]
            wall, cpu, load = medians[name][:3]
            print(f"  {label:28} {wall:8.2f} {count / wall:8.1f} {cpu:8.1f} {load:6.1f}")
        print(f"  the window's own process: {medians['window'][5]:.2f} CPU s, its GUI thread "
              f"{medians['window'][6]:.2f} CPU s ({1000 * medians['window'][6] / count:.2f} ms a file)")
        print(f"  velloran-cli's own process: {medians['cli'][5]:.2f} CPU s "
              f"({1000 * medians['cli'][5] / count:.2f} ms a file; read from /proc while it ran)")
        ratios = [w[0] / c[0] for w, c in zip(runs["window"], runs["cli"])]
        print(f"  window / CLI, wall: median {statistics.median(ratios):.3f} "
              f"(rounds: {', '.join(f'{r:.3f}' for r in ratios)})")
        if any(r[3] != count or r[4] != 0 for rs in runs.values() for r in rs):
            sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
