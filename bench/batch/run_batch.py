#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts one batch of RAW files to JPEG with our program and with the peers from
Debian, each on all cores and pinned to two, and prints wall time, files per second,
CPU time, the peak memory of the whole process tree and ours / peer.

    python3 bench/batch/run_batch.py [--build-dir build] [--copies 24] [RAW...]

The batch holds COPIES copies each of IMG_5952.CR2 (EOS 30D, package rawtran-doc) and
tests/data/RAW_CANON_D30_SRGB.CRW under distinct names, and the RAW files given on the
command line. Ours is the real window on the offscreen platform (velloran-batch-driver,
quality 10) and, where it has been built, velloran-cli; the peers write quality 95:
rawtherapee-cli in one call, darktable-cli on the folder with a throw-away
configuration folder, dcraw_emu -w | cjpeg in a loop and under xargs.

CPU time is that of the whole tree (user + system of every process waited for). Peak
memory is the largest sum of the resident sets of the tree's processes, sampled every
10 ms (shared pages count once per process). The load average is printed with every
run: other work on the machine slows every tool.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = ["/usr/share/doc/rawtran/IMG_5952.CR2",
           os.path.join(REPO, "tests/data/RAW_CANON_D30_SRGB.CRW")]
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
PEER_TOOLS = ["rawtherapee-cli", "darktable-cli", "dcraw_emu", "cjpeg", "taskset", "xargs"]


def descendants(root):
    """The process and every process below it, through /proc/PID/task/TID/children."""
    found, pending = [], [root]
    while pending:
        pid = pending.pop()
        found.append(pid)
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    pending.extend(int(child) for child in f.read().split())
            except OSError:
                pass
    return found


def tree_rss(root):
    total = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_SIZE
        except (OSError, IndexError, ValueError):
            pass
    return total


class PeakSampler(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.peak = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.peak = max(self.peak, tree_rss(self.root))
            self.stopping.wait(0.01)


def measure(command, cwd, env):
    """Runs the shell command; answers wall s, CPU s of the tree, peak tree RSS in MB,
    the exit code and the command's output."""
    log = tempfile.TemporaryFile()
    start = time.monotonic()
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env,
                               stdout=log, stderr=subprocess.STDOUT)
    sampler = PeakSampler(process.pid)
    sampler.start()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    sampler.stopping.set()
    sampler.join()
    log.seek(0)
    output = log.read().decode(errors="replace")
    return (wall, usage.ru_utime + usage.ru_stime, sampler.peak / 2**20,
            os.waitstatus_to_exitcode(status), output)


def quote(path):
    return "'" + path.replace("'", "'\\''") + "'"


def build_batch(folder, copies, extra):
    os.makedirs(folder)
    for sample in SAMPLES:
        stem, suffix = os.path.splitext(os.path.basename(sample))
        for i in range(1, copies + 1):
            shutil.copyfile(sample, os.path.join(folder, f"{stem}_{i:02d}{suffix}"))
    for i, raw in enumerate(extra, 1):
        stem, suffix = os.path.splitext(os.path.basename(raw))
        shutil.copyfile(raw, os.path.join(folder, f"extra_{i:02d}_{stem}{suffix}"))
    return sorted(glob.glob(os.path.join(folder, "*")))


def find_velloran_cli(build):
    found = [path for path in glob.glob(os.path.join(build, "**", "velloran-cli"), recursive=True)
             if os.path.isfile(path) and os.access(path, os.X_OK)]
    return sorted(found, key=len)[0] if found else None


def tools(build, batch, files, config):
    driver = os.path.join(build, "bench/batch/velloran-batch-driver")
    names = " ".join(quote(f) for f in files)
    dcraw_one = 'dcraw_emu -w -Z - "$1" | cjpeg -quality 95 > "$0/$(basename "${1%.*}").jpg"'
    listed = []
    listed.append(("velloran (window, q10)", True,
                   lambda out, cores: f"{quote(driver)} {quote(out)} {names}"))
    cli = find_velloran_cli(build)
    if cli:
        listed.append(("velloran-cli (q10)", True,
                       lambda out, cores: f"{quote(cli)} -o {quote(out)} -f jpg -q 10 {names}"))
    listed += [
        ("rawtherapee-cli, one call", False,
         lambda out, cores: f"OMP_WAIT_POLICY=passive rawtherapee-cli -q -d -j95 -Y "
                            f"-o {quote(out)} -c {names}"),
        ("darktable-cli on the folder", False,
         lambda out, cores: f"darktable-cli {quote(batch)} {quote(out + '/$(FILE_NAME)')} "
                            f"--out-ext jpg --core --configdir {quote(config + '/darktable')} "
                            f"--library :memory: --conf plugins/imageio/format/jpeg/quality=95"),
        ("dcraw_emu -w | cjpeg, loop", False,
         lambda out, cores: f"for f in {names}; do sh -c {quote(dcraw_one)} {quote(out)} "
                            f"\"$f\" || exit 1; done"),
        ("dcraw_emu -w | cjpeg, xargs", False,
         lambda out, cores: f"printf '%s\\0' {names} | xargs -0 -n 1 -P {cores} "
                            f"sh -c {quote(dcraw_one)} {quote(out)}"),
    ]
    return listed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="*", help="further RAW files mixed into the batch")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--copies", type=int, default=24)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    driver = os.path.join(build, "bench/batch/velloran-batch-driver")
    if not os.path.exists(driver):
        sys.exit(f"{driver} is missing: build the project first (cmake --build {build})")
    missing = [tool for tool in PEER_TOOLS if not shutil.which(tool)]
    if missing:
        sys.exit("missing: " + ", ".join(missing)
                 + " (scripts/dev bench installs them)")
    for sample in SAMPLES + args.raw:
        if not os.path.isfile(sample):
            sys.exit(f"{sample} is missing")

    work = tempfile.mkdtemp(prefix="velloran-batch-")
    try:
        run(args, build, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(args, build, work):
    batch = os.path.join(work, "batch")
    files = build_batch(batch, args.copies, args.raw)
    config = os.path.join(work, "config")
    for folder in ("darktable", "xdg", "cache", "home"):
        os.makedirs(os.path.join(config, folder))
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(config, "xdg"),
               XDG_CACHE_HOME=os.path.join(config, "cache"), HOME=os.path.join(config, "home"),
               QT_QPA_PLATFORM="offscreen")
    for path in files:   # into the page cache, alike for every tool
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass

    cores = os.cpu_count()
    print(f"Batch: {len(files)} files ({args.copies} x IMG_5952.CR2, {args.copies} x "
          f"RAW_CANON_D30_SRGB.CRW, {len(args.raw)} more); {cores} cores; "
          f"load average {'/'.join(f'{x:.1f}' for x in os.getloadavg())} (1/5/15 min)")

    listed = tools(build, batch, files, config)
    results = {}
    for pinned in (False, True):
        for number, (name, ours, command) in enumerate(listed):
            out = os.path.join(work, f"out_{'pinned' if pinned else 'all'}_{number}")
            os.makedirs(out)
            line = command(out, 2 if pinned else cores)
            if pinned:
                line = f"taskset -c 0,1 bash -c {quote(line)}"
            load = os.getloadavg()[0]
            wall, cpu, peak, code, output = measure(line, work, env)
            written = [p for p in glob.glob(os.path.join(out, "*.jpg")) if os.path.getsize(p) > 0]
            results[(name, pinned)] = (wall, cpu, peak, load, len(written), code, output)
            if code != 0 or len(written) != len(files):
                print(f"  {name}: exit code {code}, {len(written)} of {len(files)} written; "
                      f"its output ends:\n" + "\n".join(output.splitlines()[-8:]), flush=True)
            shutil.rmtree(out, ignore_errors=True)

    for pinned in (False, True):
        print("\n" + ("pinned to 2 cores (taskset -c 0,1, xargs -P2)" if pinned
                      else f"all cores (xargs -P{cores})"))
        print(f"  {'tool':30} {'wall s':>7} {'files/s':>8} {'CPU s':>7} {'peak MB':>8} "
              f"{'load':>5} {'written':>8}   ours / tool (wall)")
        ours = results[(listed[0][0], pinned)][0]
        for name, _, _ in listed:
            wall, cpu, peak, load, written, code, output = results[(name, pinned)]
            print(f"  {name:30} {wall:7.2f} {len(files) / wall:8.2f} {cpu:7.2f} {peak:8.0f} "
                  f"{load:5.1f} {written:4d}/{len(files):<3d}   {ours / wall:5.2f}x")
        peers = [name for name, is_ours, _ in listed if not is_ours]
        fastest = min(peers, key=lambda name: results[(name, pinned)][0])
        print(f"  fastest peer: {fastest}, {results[(fastest, pinned)][0]:.2f} s; "
              f"ours / fastest peer: {ours / results[(fastest, pinned)][0]:.2f}x")
        run_line = [line for line in results[(listed[0][0], pinned)][6].splitlines()
                    if line.startswith("run:")]
        if run_line:
            print(f"  velloran, from the click on Start to the end of the run: "
                  f"{run_line[0].split(' in ')[-1]}")
    print(f"\nload average at the end {'/'.join(f'{x:.1f}' for x in os.getloadavg())}")
    failed = [key for key, r in results.items() if r[5] != 0 or r[4] != len(files)]
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
