#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts IMG_5952.CR2 several times with the imaging library and with the peers
from Debian, on all cores and pinned to two, and prints median wall time, CPU time
and peak RSS per tool (the largest process of each run) with the worker's own peak,
the ratio ours / peer, what the worker process costs against
the same pipeline run without one, and the PSNR of each rendering against the
camera's embedded preview, and how far the library's own development is from
LibRaw's. Beside them: ours / the fastest peer, ours and the fastest peer alone (in
turn, pair by pair), and our CPU time against the floor (velloran-unpack-floor:
LibRaw's open + unpack of the file, and with a JPEG encode).

    python3 bench/conversion/run_benchmark.py [--build-dir build] [--runs 5] [RAW]

Peers missing on the machine are installed with apt-get (libraw-bin,
libjpeg-turbo-progs, darktable, rawtherapee); each runs with a throw-away
configuration folder.
"""

import argparse
import os
import shutil
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True   # the helper module leaves no cache in the tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "batch"))
import process_watch  # noqa: E402

PEER_PACKAGES = {
    "dcraw_emu": "libraw-bin",
    "cjpeg": "libjpeg-turbo-progs",
    "darktable-cli": "darktable",
    "rawtherapee-cli": "rawtherapee",
}


def install_missing_peers():
    missing = sorted({pkg for tool, pkg in PEER_PACKAGES.items() if not shutil.which(tool)})
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("Installing:", " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)


def measure(command, pinned, cwd, env=None):
    """Runs the shell command; answers wall seconds, CPU seconds, peak RSS in MB (the
    kernel's ru_maxrss: the largest peak of any one process waited for, the worker
    included) and the worker's own peak in MB (0 without a worker)."""
    argv = ["bash", "-c", command]
    if pinned:
        argv = ["taskset", "-c", "0,1"] + argv
    start = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    watch = process_watch.TreeWatch(process.pid)
    watch.start()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    watch.finish()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"failed ({process.returncode}): {command}")
    worker, _ = process_watch.worker_peak(watch, usage.ru_maxrss * 1024)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, worker / 2**20


def unpack_floor(tool, raw, env):
    """CPU s of LibRaw's open + unpack of the file, and of one JPEG encode of its size."""
    found = subprocess.run([tool, "--jpeg", "96", raw], env=dict(env, OMP_NUM_THREADS="1"),
                           capture_output=True, text=True, check=True).stdout
    figures = re.search(r"^floor: 1 files, open\+unpack ([\d.]+) CPU s, JPEG ([\d.]+) CPU s$",
                        found, re.MULTILINE)
    if not figures:
        sys.exit(f"{tool} printed no floor:\n{found}")
    return float(figures.group(1)), float(figures.group(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="?", default="/usr/share/doc/rawtran/IMG_5952.CR2")
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    convert_once = os.path.join(build, "bench/conversion/velloran_convert_once")
    in_process = os.path.join(build, "bench/conversion/velloran_convert_in_process")
    psnr_tool = os.path.join(build, "bench/rendering/velloran_rendering_psnr")
    development_tool = os.path.join(build, "bench/conversion/velloran_development_psnr")
    floor_tool = os.path.join(build, "bench/batch/velloran-unpack-floor")
    for tool in (convert_once, in_process, psnr_tool, development_tool, floor_tool):
        if not os.path.exists(tool):
            sys.exit(f"{tool} is missing: build the project first (cmake --build {build})")
    install_missing_peers()

    work = tempfile.mkdtemp(prefix="velloran-bench-")
    raw = os.path.join(work, os.path.basename(args.raw))
    shutil.copyfile(args.raw, raw)
    config = os.path.join(work, "config")

    tools = [
        ("velloran JPEG q10", f"'{convert_once}' '{raw}' ours.jpg jpeg 10", "ours.jpg"),
        ("velloran JPEG q10, no worker", f"'{in_process}' '{raw}' direct.jpg jpeg 10", None),
        ("velloran TIFF", f"'{convert_once}' '{raw}' ours.tif tiff 10", "ours.tif"),
        ("velloran TIFF, no worker", f"'{in_process}' '{raw}' direct.tif tiff 10", None),
        ("dcraw_emu -w | cjpeg -quality 95",
         f"dcraw_emu -w -Z - '{raw}' | cjpeg -quality 95 > dcraw.jpg", "dcraw.jpg"),
        # LibRaw's OpenMP threads spin while they wait: one thread, or passive waiting,
        # may well be faster.
        ("dcraw_emu ..., OMP_NUM_THREADS=1",
         f"OMP_NUM_THREADS=1 dcraw_emu -w -Z - '{raw}' | cjpeg -quality 95 > dcraw1.jpg", None),
        ("dcraw_emu ..., OMP_WAIT_POLICY=passive",
         f"OMP_WAIT_POLICY=passive dcraw_emu -w -Z - '{raw}' | cjpeg -quality 95 > dcrawp.jpg",
         None),
        ("darktable-cli",
         f"rm -f darktable.jpg && darktable-cli '{raw}' darktable.jpg --core --configdir "
         f"'{config}/darktable' --library :memory: --conf plugins/imageio/format/jpeg/quality=95",
         "darktable.jpg"),
        # Without passive waiting, its OpenMP threads spin for minutes on a busy machine.
        ("rawtherapee-cli -j95",
         f"OMP_WAIT_POLICY=passive rawtherapee-cli -q -d -o rawtherapee.jpg -j95 -Y -c '{raw}'",
         "rawtherapee.jpg"),
    ]
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(config, "xdg"),
               XDG_CACHE_HOME=os.path.join(config, "cache"), HOME=os.path.join(config, "home"))
    for folder in ("darktable", "xdg", "cache", "home"):
        os.makedirs(os.path.join(config, folder), exist_ok=True)

    # Runs are interleaved, tool after tool, so that a change in the machine's load
    # falls on every tool alike. Each round starts three runs further on: a tool that runs
    # just after one that freed hundreds of MB pays for the memory the kernel then hands
    # out (on a virtual machine that gives freed memory back to its host, many times
    # over), and in a fixed order that would fall on the same tool every round.
    runs = {(name, pinned): [] for name, _, _ in tools for pinned in (False, True)}
    for pinned in (False, True):
        for name, command, _ in tools:
            measure(command, pinned, work, env)   # warm the page cache and the tool's start-up
    schedule = [(name, command, pinned) for pinned in (False, True) for name, command, _ in tools]
    for round_number in range(args.runs):
        shift = round_number * 3 % len(schedule)
        for name, command, pinned in schedule[shift:] + schedule[:shift]:
            runs[(name, pinned)].append(measure(command, pinned, work, env))
    results = {key: tuple(statistics.median(r[i] for r in values) for i in range(4))
               for key, values in runs.items()}
    # Ours and the fastest peer alone, in turn, each run just after the other: what one
    # file costs when the tool before it has not just freed hundreds of MB.
    commands = {name: command for name, command, _ in tools}
    duels = {}
    for pinned in (False, True):
        peer = min((name for name, _, _ in tools if not name.startswith("velloran")),
                   key=lambda name: results[(name, pinned)][0])
        pairs = []
        for _ in range(2 * args.runs):
            ours_run = measure(commands["velloran JPEG q10"], pinned, work, env)
            peer_run = measure(commands[peer], pinned, work, env)
            pairs.append((ours_run[0], peer_run[0]))
        duels[pinned] = (peer, pairs)
    floors = [unpack_floor(floor_tool, raw, env) for _ in range(args.runs)]
    floor = statistics.median(f[0] for f in floors)
    floor_with_jpeg = floor + statistics.median(f[1] for f in floors)
    peers = [name for name, _, _ in tools if not name.startswith("velloran")]

    print(f"\nInput: {args.raw}; median of {args.runs} runs after one warm-up; "
          f"{os.cpu_count()} cores on this machine, load average {os.getloadavg()[0]:.1f}")
    for pinned in (False, True):
        print("\n" + ("pinned to 2 cores (taskset -c 0,1)" if pinned else "all cores"))
        print(f"  {'tool':40} {'wall s':>7} {'CPU s':>7} {'RSS MB':>7} {'worker':>7}   "
              f"ours JPEG / tool (wall)")
        ours = results[("velloran JPEG q10", pinned)][0]
        for name, _, _ in tools:
            wall, cpu, rss, worker = results[(name, pinned)]
            own = f"{worker:7.0f}" if worker else f"{'-':>7}"
            print(f"  {name:40} {wall:7.2f} {cpu:7.2f} {rss:7.0f} {own}   {ours / wall:5.2f}x")
        fastest = min(peers, key=lambda name: results[(name, pinned)][0])
        ours_cpu = results[("velloran JPEG q10", pinned)][1]
        print(f"  fastest peer: {fastest}, {results[(fastest, pinned)][0]:.3f} s; ours JPEG / "
              f"fastest peer: {ours / results[(fastest, pinned)][0]:.2f}x")
        print(f"  CPU floor: LibRaw's open + unpack {floor:.3f} CPU s, with a JPEG encode "
              f"{floor_with_jpeg:.3f} CPU s; ours JPEG: {ours_cpu / floor:.2f}x the floor "
              f"({ours_cpu / floor_with_jpeg:.2f}x with the JPEG encode)")
        peer, pairs = duels[pinned]
        print(f"  ours JPEG and {peer} alone, in turn ({len(pairs)} pairs): "
              f"{statistics.median(a for a, _ in pairs):.3f} s against "
              f"{statistics.median(b for _, b in pairs):.3f} s, "
              f"{statistics.median(a / b for a, b in pairs):.2f}x (median of the pairs' ratios)")
        for target in ("JPEG q10", "TIFF"):
            # Each run of the two follows closely on the other, so the median of their
            # differences is the least disturbed by whatever else the machine does.
            isolated = runs[(f"velloran {target}", pinned)]
            direct = runs[(f"velloran {target}, no worker", pinned)]
            cost = statistics.median(a[0] - b[0] for a, b in zip(isolated, direct))
            base = results[(f"velloran {target}, no worker", pinned)][0]
            print(f"  what the worker process costs, {target}: {cost:+.3f} s, "
                  f"{100 * cost / base:+.1f} % of the conversion (median of paired runs)")

    print("\nPSNR against the camera's embedded preview (800 px wide; 'registered' compares the"
          "\npart of each picture that the preview shows, 'whole area' the picture as it is,"
          "\ncut to the camera's area where it has LibRaw's full size):")
    sys.stdout.flush()
    subprocess.run([psnr_tool, raw] + [os.path.join(work, out) for _, _, out in tools if out],
                   check=False)
    print("\nThe own development against LibRaw's dcraw_process with the same settings:")
    sys.stdout.flush()
    subprocess.run([development_tool, raw], check=False)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
