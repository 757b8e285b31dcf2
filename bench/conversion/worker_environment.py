#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Converts IMG_5952.CR2 (or RAW) to JPEG quality 10, with and without a worker
process, under environments a worker might be given: OMP_WAIT_POLICY=passive,
GLIBC_TUNABLES=glibc.malloc.hugetlb=1, both, both with the freed memory kept as the
worker keeps it, or neither. Runs are interleaved; prints
the median wall time, CPU time and minor page faults (children included) per case,
on all cores and pinned with taskset -c 0,1.

    python3 bench/conversion/worker_environment.py [--build-dir build] [--runs 9] [RAW]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The worker's own allocator settings: huge pages, buffers up to 32 MB from the heap, and
# the heap never trimmed (imaging/common/workerprotocol.h).
KEPT = ("glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
        "glibc.malloc.trim_threshold=4294967296")

ENVIRONMENTS = [
    ("nothing set", {}),
    ("OMP_WAIT_POLICY=passive", {"OMP_WAIT_POLICY": "passive"}),
    ("GLIBC_TUNABLES=glibc.malloc.hugetlb=1", {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}),
    ("both", {"OMP_WAIT_POLICY": "passive", "GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}),
    ("both, freed memory kept", {"OMP_WAIT_POLICY": "passive", "GLIBC_TUNABLES": KEPT}),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw", nargs="?", default="/usr/share/doc/rawtran/IMG_5952.CR2")
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    tools = [("with worker", os.path.join(build, "bench/conversion/velloran_convert_once")),
             ("no worker", os.path.join(build, "bench/conversion/velloran_convert_in_process"))]
    for _, tool in tools:
        if not os.path.exists(tool):
            sys.exit(f"{tool} is missing: build the project first (cmake --build {build})")
    work = tempfile.mkdtemp(prefix="velloran-environment-")
    raw = os.path.join(work, os.path.basename(args.raw))
    shutil.copyfile(args.raw, raw)
    output = os.path.join(work, "out.jpg")

    results = {}
    for run in range(args.runs + 1):   # the first round warms the page cache
        for pinned in (False, True):
            for tool_name, tool in tools:
                for env_name, extra in ENVIRONMENTS:
                    argv = [tool, raw, output, "jpeg", "10"]
                    if pinned:
                        argv = ["taskset", "-c", "0,1"] + argv
                    start = time.monotonic()
                    process = subprocess.Popen(argv, env=dict(os.environ, **extra))
                    _, status, usage = os.wait4(process.pid, 0)
                    wall = time.monotonic() - start
                    if os.waitstatus_to_exitcode(status) != 0:
                        sys.exit(f"failed: {' '.join(argv)}")
                    if run:
                        results.setdefault((pinned, tool_name, env_name), []).append(
                            (wall, usage.ru_utime + usage.ru_stime, usage.ru_minflt))
    shutil.rmtree(work, ignore_errors=True)

    print(f"median of {args.runs} interleaved runs; {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    for (pinned, tool_name, env_name), values in results.items():
        wall, cpu, faults = (statistics.median(v[i] for v in values) for i in range(3))
        print(f"  {'pinned to 0,1' if pinned else 'all cores':13} {tool_name:11} {env_name:38}"
              f" wall {wall:.3f} s  CPU {cpu:.3f} s  minor faults {faults:7.0f}")


if __name__ == "__main__":
    main()
