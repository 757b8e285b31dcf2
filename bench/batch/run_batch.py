#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts one batch of RAW files to JPEG with our program and with the peers from
Debian, each in its fastest configuration, on all cores and pinned to two, and prints
wall time, files per second, CPU time, the peak memory of the whole process tree,
ours / peer, and the CPU time against the floor that LibRaw's decoding sets.

    python3 bench/batch/run_batch.py [--build-dir build] [--copies 24] [--rounds 3]
                                     [--peers dcraw,rawtherapee,darktable] [RAW...]

The batch holds COPIES copies each of IMG_5952.CR2 (EOS 30D, package rawtran-doc) and
tests/data/RAW_CANON_D30_SRGB.CRW under distinct names, and the RAW files given on the
command line. Ours is the real window on the offscreen platform (velloran-batch-driver,
quality 10) and, where it has been built, velloran-cli; the peers write quality 95, one
single-threaded process per core: dcraw_emu -w | cjpeg and rawtherapee-cli under
xargs -P<cores> with OMP_NUM_THREADS=1 (LibRaw's and RawTherapee's OpenMP threads
otherwise spin while they wait, and take the cores from the other processes), and
darktable-cli -t 1 as one instance per core, each on its share of the files with a
configuration folder of its own.

The floor is velloran-unpack-floor: the CPU time of LibRaw's open + unpack of every
file, which any converter built on LibRaw pays, and of one JPEG encode of a picture of
each file's size.

Every round runs every tool once, in turn, so that a change in the machine's load falls
on all of them alike; the figures are the medians of the rounds. CPU time is that of the
whole tree (user + system of every process waited for). Peak memory is the largest sum
of the resident sets of the tree's processes, sampled every 10 ms (shared pages count
once per process). The load average is printed with every figure: other work on the
machine slows every tool.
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
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
PEER_TOOLS = {"dcraw": ["dcraw_emu", "cjpeg"], "rawtherapee": ["rawtherapee-cli"],
              "darktable": ["darktable-cli"]}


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


def tools(build, batch, files, config, peers):
    """(name, ours, command(out, cores)) for every tool of the run."""
    driver = os.path.join(build, "bench/batch/velloran-batch-driver")
    names = " ".join(quote(f) for f in files)
    listed = [("velloran (window, q10)", True,
               lambda out, cores: f"{quote(driver)} {quote(out)} {names}")]
    cli = find_velloran_cli(build)
    if cli:
        listed.append(("velloran-cli (q10)", True,
                       lambda out, cores: f"{quote(cli)} -o {quote(out)} -f jpg -q 10 {names}"))

    def one_per_core(command):
        return (lambda out, cores: f"printf '%s\\0' {names} | OMP_NUM_THREADS=1 "
                                   f"xargs -0 -n 1 -P {cores} {command(out)}")

    dcraw_one = 'dcraw_emu -w -Z - "$1" | cjpeg -quality 95 > "$0/$(basename "${1%.*}").jpg"'
    if "dcraw" in peers:
        listed.append(("dcraw_emu -w | cjpeg, xargs", False,
                       one_per_core(lambda out: f"sh -c {quote(dcraw_one)} {quote(out)}")))
    if "rawtherapee" in peers:
        listed.append(("rawtherapee-cli, xargs", False,
                       one_per_core(lambda out: f"rawtherapee-cli -q -d -j95 -Y "
                                                f"-o {quote(out)} -c")))
    if "darktable" in peers:
        listed.append(("darktable-cli -t 1 per core", False,
                       lambda out, cores: darktable_per_core(files, out, cores, config)))
    return listed


def darktable_per_core(files, out, cores, config):
    """One single-threaded darktable-cli per core, each on every cores-th file and with
    a configuration folder of its own, all waited for."""
    instances = []
    for i in range(min(cores, len(files))):
        imports = " ".join(f"--import {quote(f)}" for f in files[i::cores])
        configdir = os.path.join(config, f"darktable-{i}")
        os.makedirs(configdir, exist_ok=True)
        instances.append(f"OMP_NUM_THREADS=1 darktable-cli {imports} "
                         f"{quote(out + '/$(FILE_NAME)')} --out-ext jpg "
                         f"--apply-custom-presets false --core -t 1 "
                         f"--configdir {quote(configdir)} --library :memory: "
                         f"--conf plugins/imageio/format/jpeg/quality=95 & pids+=($!)")
    return ("pids=(); " + "; ".join(instances)
            + "; status=0; for pid in \"${pids[@]}\"; do wait \"$pid\" || status=1; done; "
              "exit $status")


def floor(build, files, env):
    """CPU s of LibRaw's open + unpack of the files, and of a JPEG encode of each."""
    tool = os.path.join(build, "bench/batch/velloran-unpack-floor")
    names = " ".join(quote(f) for f in files)
    _, _, _, code, output = measure(f"{quote(tool)} --jpeg 96 {names}", None,
                                    dict(env, OMP_NUM_THREADS="1"))
    found = re.search(r"^floor: \d+ files, open\+unpack ([\d.]+) CPU s, JPEG ([\d.]+) CPU s$",
                      output, re.MULTILINE)
    if code != 0 or not found:
        sys.exit("velloran-unpack-floor failed:\n" + output)
    return float(found.group(1)), float(found.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="*", help="further RAW files mixed into the batch")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--copies", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peers", default="dcraw,rawtherapee,darktable",
                        help="comma-separated, of dcraw, rawtherapee, darktable")
    args = parser.parse_args()
    args.peers = set(filter(None, args.peers.split(",")))
    if args.peers - {"dcraw", "rawtherapee", "darktable"} or args.rounds < 1:
        parser.error("--peers takes dcraw, rawtherapee, darktable; --rounds at least 1")

    build = os.path.abspath(args.build_dir)
    for tool in ("velloran-batch-driver", "velloran-unpack-floor"):
        if not os.path.exists(os.path.join(build, "bench/batch", tool)):
            sys.exit(f"{tool} is missing: build the project first (cmake --build {build})")
    missing = [tool for peer in sorted(args.peers) for tool in PEER_TOOLS[peer]
               if not shutil.which(tool)]
    missing += [tool for tool in ("taskset", "xargs") if not shutil.which(tool)]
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
          f"RAW_CANON_D30_SRGB.CRW, {len(args.raw)} more); {cores} cores; {args.rounds} "
          f"rounds; load average {'/'.join(f'{x:.1f}' for x in os.getloadavg())} (1/5/15 min)",
          flush=True)

    listed = tools(build, batch, files, config, args.peers)
    runs = {}
    floors = []
    for _ in range(args.rounds):
        floors.append(floor(build, files, env))
        for pinned in (False, True):
            for number, (name, ours, command) in enumerate(listed):
                out = os.path.join(work, f"out_{'pinned' if pinned else 'all'}_{number}")
                os.makedirs(out)
                line = command(out, 2 if pinned else cores)
                if pinned:
                    line = f"taskset -c 0,1 bash -c {quote(line)}"
                load = os.getloadavg()[0]
                wall, cpu, peak, code, output = measure(line, work, env)
                written = len([p for p in glob.glob(os.path.join(out, "*.jpg"))
                               if os.path.getsize(p) > 0])
                runs.setdefault((name, pinned), []).append(
                    (wall, cpu, peak, load, written, code, output))
                if code != 0 or written != len(files):
                    print(f"  {name}: exit code {code}, {written} of {len(files)} written; "
                          f"its output ends:\n" + "\n".join(output.splitlines()[-8:]), flush=True)
                shutil.rmtree(out, ignore_errors=True)
    report(listed, runs, floors, len(files), cores)
    failed = [key for key, rs in runs.items() if any(r[5] != 0 or r[4] != len(files) for r in rs)]
    if failed:
        sys.exit(1)


def report(listed, runs, floors, count, cores):
    unpack_floor = statistics.median(f[0] for f in floors)
    jpeg_floor = unpack_floor + statistics.median(f[1] for f in floors)
    print(f"\nCPU floor (velloran-unpack-floor, median of {len(floors)}): LibRaw's open + unpack "
          f"{unpack_floor:.2f} CPU s, with a JPEG encode (q96, 4:4:4) of each file "
          f"{jpeg_floor:.2f} CPU s")
    for pinned in (False, True):
        used = 2 if pinned else cores
        print("\n" + ("pinned to 2 cores (taskset -c 0,1, xargs -P2, 2 darktable instances)"
                      if pinned else f"all cores (xargs -P{cores}, {cores} darktable instances)"))
        print(f"  {'tool':30} {'wall s':>7} {'files/s':>8} {'CPU s':>7} {'peak MB':>8} "
              f"{'load':>5} {'written':>8}   ours / tool (wall)")
        medians = {name: [statistics.median(r[i] for r in runs[(name, pinned)]) for i in range(5)]
                   for name, _, _ in listed}
        ours = medians[listed[0][0]][0]
        for name, _, _ in listed:
            wall, cpu, peak, load, written = medians[name]
            print(f"  {name:30} {wall:7.2f} {count / wall:8.2f} {cpu:7.2f} {peak:8.0f} "
                  f"{load:5.1f} {written:4.0f}/{count:<3d}   {ours / wall:5.2f}x")
        print(f"  {'CPU floor, open + unpack':30} {unpack_floor / used:7.2f} "
              f"{count * used / unpack_floor:8.2f} {unpack_floor:7.2f}   (wall: CPU s / {used})")
        print(f"  {'CPU floor, with JPEG encode':30} {jpeg_floor / used:7.2f} "
              f"{count * used / jpeg_floor:8.2f} {jpeg_floor:7.2f}")
        peers = [name for name, is_ours, _ in listed if not is_ours]
        if peers:
            fastest = min(peers, key=lambda name: medians[name][0])
            print(f"  fastest peer: {fastest}, {medians[fastest][0]:.2f} s")
        for name, is_ours, _ in listed:
            if not is_ours:
                continue
            wall, cpu = medians[name][0], medians[name][1]
            against = f"{wall / medians[fastest][0]:.2f}x the fastest peer's wall time, " if peers else ""
            print(f"  {name}: {against}{cpu / unpack_floor:.2f}x the CPU floor "
                  f"({cpu / jpeg_floor:.2f}x with the JPEG encode)")
        run_lines = [line for r in runs[(listed[0][0], pinned)] for line in r[6].splitlines()
                     if line.startswith("run:")]
        if run_lines:
            seconds = statistics.median(float(re.search(r" in ([\d.]+) s", line).group(1))
                                        for line in run_lines)
            print(f"  velloran, from the click on Start to the end of the run: {seconds:.3f} s")
    print(f"\nload average at the end {'/'.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
