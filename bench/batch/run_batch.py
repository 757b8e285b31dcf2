#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts one batch of RAW files to JPEG with our program and with the peers from
Debian, each in its fastest configuration, on all cores and pinned to two, and prints
wall time, files per second, CPU time, the peak memory of the whole process tree,
ours / peer, and the CPU time against the floor that LibRaw's decoding sets.

    python3 bench/batch/run_batch.py [--build-dir build] [--copies 24] [--rounds 3]
                                     [--peers dcraw,rawtherapee,darktable]
                                     [--type-files 4] [--no-perf] [RAW...]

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

For ours also: the share of the CPU time spent in the kernel's page-fault path, from one
more run per round under perf record (which follows the whole tree), with the minor
faults of the timed runs; and the largest peak of any one worker process, in the batch and
in short runs of each sample type alone (see README.md).
"""

import argparse
import collections
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True   # the helper module leaves no cache in the tree
import process_watch  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = ["/usr/share/doc/rawtran/IMG_5952.CR2",
           os.path.join(REPO, "tests/data/RAW_CANON_D30_SRGB.CRW")]
PEER_TOOLS = {"dcraw": ["dcraw_emu", "cjpeg"], "rawtherapee": ["rawtherapee-cli"],
              "darktable": ["darktable-cli"]}


Measured = collections.namedtuple(
    "Measured", "wall cpu system peak code output minflt worker exact")


def measure(command, cwd, env):
    """Runs the shell command; answers wall s, CPU s of the tree and the system's part
    of it, peak tree RSS in MB, the exit code, the command's output, the tree's minor
    faults, and the largest peak of any one worker in MB with whether it is the
    kernel's own figure (see process_watch)."""
    log = tempfile.TemporaryFile()
    start = time.monotonic()
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env,
                               stdout=log, stderr=subprocess.STDOUT)
    watch = process_watch.TreeWatch(process.pid)
    watch.start()
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    watch.finish()
    log.seek(0)
    output = log.read().decode(errors="replace")
    worker, exact = process_watch.worker_peak(watch, usage.ru_maxrss * 1024)
    return Measured(wall, usage.ru_utime + usage.ru_stime, usage.ru_stime, watch.peak / 2**20,
                    os.waitstatus_to_exitcode(status), output, usage.ru_minflt,
                    worker / 2**20, exact)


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
    done = measure(f"{quote(tool)} --jpeg 96 {names}", None, dict(env, OMP_NUM_THREADS="1"))
    code, output = done.code, done.output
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
    parser.add_argument("--type-files", type=int, default=4,
                        help="files of each sample type in the runs that tell the worker's "
                             "peak by type (0: none)")
    parser.add_argument("--no-perf", action="store_true",
                        help="do not run ours under perf for the page faults' share")
    args = parser.parse_args()
    args.peers = set(filter(None, args.peers.split(",")))
    if args.peers - {"dcraw", "rawtherapee", "darktable"} or args.rounds < 1 or args.type_files < 0:
        parser.error("--peers takes dcraw, rawtherapee, darktable; --rounds at least 1, "
                     "--type-files at least 0")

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
    perf, no_perf = (None, "--no-perf was given") if args.no_perf else process_watch.perf_command()
    # The worker's peak by sample type, from a short run of each type alone.
    kinds = [(label, [f for f in files if os.path.basename(f).startswith(stem)][:args.type_files])
             for label, stem in (("30D CR2", "IMG_5952_"), ("D30 CRW", "RAW_CANON_D30_SRGB_"))]
    kinds = [(label, chosen) for label, chosen in kinds if chosen]
    runs = {}
    floors = []
    profiles = {}
    by_kind = {}
    for round_number in range(args.rounds):
        floors.append(floor(build, files, env))
        # Whichever of ours runs first after the floor pays more for the kernel's page
        # zeroing: they take turns going first.
        order = list(enumerate(listed))
        ours_at = [i for i, (_, (_, ours, _)) in enumerate(order) if ours]
        if round_number % 2 and len(ours_at) > 1:
            picked = [order[i] for i in ours_at]
            for i, item in zip(ours_at, picked[1:] + picked[:1]):
                order[i] = item
        for pinned in (False, True):
            for number, (name, ours, command) in order:
                out = os.path.join(work, f"out_{'pinned' if pinned else 'all'}_{number}")
                os.makedirs(out)
                line = command(out, 2 if pinned else cores)
                if pinned:
                    line = f"taskset -c 0,1 bash -c {quote(line)}"
                load = os.getloadavg()[0]
                done = measure(line, work, env)
                code, output = done.code, done.output
                written = len([p for p in glob.glob(os.path.join(out, "*.jpg"))
                               if os.path.getsize(p) > 0])
                runs.setdefault((name, pinned), []).append(
                    (done.wall, done.cpu, done.peak, load, written, code, output, done.minflt,
                     done.worker, done.exact, done.system))
                if code != 0 or written != len(files):
                    print(f"  {name}: exit code {code}, {written} of {len(files)} written; "
                          f"its output ends:\n" + "\n".join(output.splitlines()[-8:]), flush=True)
                shutil.rmtree(out, ignore_errors=True)
        # Under perf, apart from the timed runs: sampling slows what it samples. In the
        # round's order too: the first of ours after the pinned runs pays more for its
        # fresh pages (and far more on a virtual machine that gives freed memory back to
        # its host), the window every time if it always went first.
        for number, (name, ours, command) in order:
            if not ours or not perf:
                continue
            profiles.setdefault(name, []).append(
                profile(perf, command, os.path.join(work, f"out_perf_{number}"), cores, work, env))
        if kinds:
            name, command = kind_tool(build, batch, config)
            for label, chosen in kinds:
                out = os.path.join(work, "out_kind")
                os.makedirs(out)
                done = measure(command(out, cores, chosen), work, env)
                code, output = done.code, done.output
                shutil.rmtree(out, ignore_errors=True)
                if code != 0:
                    print(f"  {name} on {label}: exit code {code}; its output ends:\n"
                          + "\n".join(output.splitlines()[-8:]), flush=True)
                by_kind.setdefault(label, []).append((done.worker, done.exact, len(chosen), name))
    report(listed, runs, floors, len(files), cores, profiles, no_perf, by_kind)
    failed = [key for key, rs in runs.items() if any(r[5] != 0 or r[4] != len(files) for r in rs)]
    if failed:
        sys.exit(1)


def kind_tool(build, batch, config):
    """The name of ours that the runs by sample type use (the command line's, where it
    has been built, else the window), and its command(out, cores, files)."""
    def command(out, cores, chosen):
        listed = tools(build, batch, chosen, config, set())
        return listed[-1][2](out, cores)
    return tools(build, batch, [], config, set())[-1][0], command


def profile(perf, command, out, cores, work, env):
    """One run of ours on all cores under perf record; the sample counts of
    process_watch.fault_shares, or the text of what failed."""
    data = os.path.join(work, "perf.data")
    os.makedirs(out)
    try:
        done = measure(process_watch.record_command(perf, quote(data), command(out, cores)),
                       work, env)
        wall, code, output = done.wall, done.code, done.output
        if code != 0:
            return "the run under perf failed (exit code " + str(code) + "): " + \
                " / ".join(output.splitlines()[-3:])
        counts = process_watch.fault_shares(perf, data)
        counts["wall"] = wall
        if not counts["all"]:
            return "perf recorded no samples"
        return counts if counts["in_kernel"] else "perf recorded no kernel call chains"
    except (OSError, RuntimeError) as failure:
        return str(failure)
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if os.path.exists(data):
            os.remove(data)


def worker_line(rows):
    """rows: (worker MB, exact) of runs; the largest, and how it was found."""
    worker, exact = max(rows)
    how = "the kernel's ru_maxrss" if exact else "VmHWM sampled every 10 ms"
    return f"{worker:.0f} MB ({how})"


def fault_line(profiles, no_perf):
    if no_perf:
        return f"could not be measured ({no_perf})"
    done = [p for p in profiles if isinstance(p, dict)]
    if not done:
        return "could not be measured (" + "; ".join(sorted(set(profiles))) + ")"

    def share(key):
        return statistics.median(100 * p[key] / p["all"] for p in done)

    def share_of(p, worker):
        picked = [v for n, v in p["by_name"].items() if (n == process_watch.WORKER_NAME) == worker]
        samples = sum(v[0] for v in picked)
        return 100 * sum(v[1] for v in picked) / samples if samples else None

    parts = []
    for worker, label in ((True, "in the workers"), (False, "in the rest")):
        shares = [x for x in (share_of(p, worker) for p in done) if x is not None]
        if shares:
            parts.append(f"{statistics.median(shares):.1f} % {label}")
    spread = ""
    if len(done) > 1:
        shares = [100 * p["faults"] / p["all"] for p in done]
        spread = f", {min(shares):.1f} to {max(shares):.1f} %"
    return (f"{share('faults'):.1f} % of CPU ({', '.join(parts)}; zeroing the new pages "
            f"{share('zeroing'):.1f} %; and handing memory back {share('unmap'):.1f} %; "
            f"perf, all cores, median of {len(done)} run{'s' if len(done) > 1 else ''}{spread}, "
            f"{sum(p['all'] for p in done) // len(done)} samples each, "
            f"{statistics.median(p['wall'] for p in done):.2f} s under perf)")


def report(listed, runs, floors, count, cores, profiles, no_perf, by_kind):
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
              f"{'minflt k':>8} {'load':>5} {'written':>8}   ours / tool (wall)")
        medians = {name: [statistics.median(r[i] for r in runs[(name, pinned)])
                          for i in (0, 1, 2, 3, 4, 7)]
                   for name, _, _ in listed}
        ours = medians[listed[0][0]][0]
        for name, _, _ in listed:
            wall, cpu, peak, load, written, minflt = medians[name]
            print(f"  {name:30} {wall:7.2f} {count / wall:8.2f} {cpu:7.2f} {peak:8.0f} "
                  f"{minflt / 1000:8.0f} {load:5.1f} {written:4.0f}/{count:<3d}   "
                  f"{ours / wall:5.2f}x")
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
            faults = (fault_line(profiles.get(name, []), no_perf) if not pinned
                      else "measured on all cores, above")
            system = statistics.median(100 * r[10] / r[1] for r in runs[(name, pinned)])
            print(f"    page faults: {faults}; {medians[name][5]:,.0f} minor faults "
                  f"({medians[name][5] / count:,.0f} a file); system time {system:.1f} % of CPU")
            print(f"    worker peak: {worker_line([r[8:10] for r in runs[(name, pinned)]])}, "
                  f"the largest of any one velloran-imaging-worker in the batch")
        run_lines = [line for r in runs[(listed[0][0], pinned)] for line in r[6].splitlines()
                     if line.startswith("run:")]
        if run_lines:
            seconds = statistics.median(float(re.search(r" in ([\d.]+) s", line).group(1))
                                        for line in run_lines)
            print(f"  velloran, from the click on Start to the end of the run: {seconds:.3f} s")
    if by_kind:
        name, per_run = next(iter(by_kind.values()))[0][3], next(iter(by_kind.values()))[0][2]
        rounds = len(next(iter(by_kind.values())))
        print(f"\nworker peak by sample type ({name}, {per_run} file{'s' if per_run > 1 else ''} "
              f"of one type alone, all cores, the largest of {rounds} "
              f"run{'s' if rounds > 1 else ''}): "
              + ", ".join(f"{label} {worker_line([r[:2] for r in kind])}"
                          for label, kind in by_kind.items()))
    print(f"\nload average at the end {'/'.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
