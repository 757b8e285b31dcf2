# SPDX-License-Identifier: GPL-3.0-or-later
"""What the benchmarks watch of a running process tree: the summed resident sets, each
process's own high-water mark (VmHWM) by name, and, through perf, the share of the
tree's CPU time spent taking page faults.

Used by run_batch.py and by bench/conversion/run_benchmark.py."""

import collections
import os
import shutil
import subprocess
import threading

# /proc/PID/status shows the first 15 bytes of the executable's name.
WORKER_NAME = "velloran-imaging-worker"[:15]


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


def status_of(pid):
    """(name, VmRSS, VmHWM) in bytes from /proc/PID/status, or None once it has gone.
    A process that has ended but not yet been waited for has no VmRSS."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    name, rss, hwm = None, None, None
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key == "Name":
            name = value.strip()
        elif key == "VmRSS":
            rss = int(value.split()[0]) * 1024
        elif key == "VmHWM":
            hwm = int(value.split()[0]) * 1024
    if name is None or rss is None or hwm is None:
        return None
    return name, rss, hwm


class TreeWatch(threading.Thread):
    """Samples the tree below root every 10 ms: the largest sum of its resident sets
    (shared pages count once per process) and the largest VmHWM seen of each process,
    kept by name. A VmHWM only grows, so a sample misses only what a process adds
    in its last 10 ms."""

    def __init__(self, root, interval=0.01):
        super().__init__(daemon=True)
        self.root = root
        self.interval = interval
        self.peak = 0
        self.high_water = {}   # pid -> (name, largest VmHWM seen)
        self.stopping = threading.Event()

    def sample(self):
        total = 0
        for pid in descendants(self.root):
            found = status_of(pid)
            if not found:
                continue
            name, rss, hwm = found
            total += rss
            # After exec the same pid is a new program with a new high-water mark.
            if pid not in self.high_water or self.high_water[pid][0] != name:
                self.high_water[pid] = (name, hwm)
            else:
                self.high_water[pid] = (name, max(hwm, self.high_water[pid][1]))
        self.peak = max(self.peak, total)

    def run(self):
        while not self.stopping.is_set():
            self.sample()
            self.stopping.wait(self.interval)

    def finish(self):
        self.stopping.set()
        self.join()

    def largest(self, name=None, excluding=None):
        """The largest VmHWM in bytes of the processes named so (or not so), 0 if none."""
        return max((hwm for n, hwm in self.high_water.values()
                    if (name is None or n == name) and (excluding is None or n != excluding)),
                   default=0)

    def count(self, name):
        return sum(1 for n, _ in self.high_water.values() if n == name)


def worker_peak(watch, tree_maxrss):
    """The largest peak RSS of any one worker, in bytes, and whether it is the kernel's
    own figure.

    The kernel's ru_maxrss of a tree is the largest peak of any one process that was
    waited for, and the program waits for its workers: when it is above every other
    process's sampled peak, it is a worker's. A sample can read a little above it (by a
    few hundred kB: the kernel keeps the resident counts per CPU and sums them only
    roughly while a process runs); far above, the largest worker was not waited for,
    and the sampled VmHWM stands."""
    sampled = watch.largest(WORKER_NAME)
    others = watch.largest(excluding=WORKER_NAME)
    if sampled and tree_maxrss >= 0.98 * sampled and tree_maxrss > others:
        return tree_maxrss, True
    return sampled, False


# The kernel's page-fault path as the kernel's own symbols name it; a sample with one
# of them in its kernel call chain was taken while a fault was being served. The names
# change between kernels (the zeroing of a new page has been clear_page_erms,
# clear_huge_page, folio_zero_user, init_pages_in_batches...), the entry points less so.
FAULT_ENTRIES = {"asm_exc_page_fault", "exc_page_fault", "do_user_addr_fault",
                 "handle_mm_fault", "__handle_mm_fault"}
ZEROING_PREFIXES = ("clear_page", "clear_huge_page", "clear_gigantic_page", "clear_subpage",
                    "folio_zero_user", "init_pages_in_batches", "kernel_init_pages",
                    "clear_user", "__clear_user", "rep_stos_alternative")
# Handing memory back: munmap, madvise(DONTNEED), brk, and the teardown at exit.
UNMAP_ENTRIES = {"__x64_sys_munmap", "__x64_sys_madvise", "__x64_sys_brk", "exit_mmap",
                 "__x64_sys_mremap"}


def perf_command():
    """perf's path, or None with why it cannot sample here."""
    perf = shutil.which("perf")
    if not perf:
        return None, "perf is not installed"
    try:
        with open("/proc/sys/kernel/perf_event_paranoid") as f:
            paranoid = int(f.read())
    except (OSError, ValueError):
        paranoid = None
    # Above 1 perf still records, but the user code alone: no fault would show.
    if os.geteuid() != 0 and paranoid is not None and paranoid > 1:
        return None, (f"kernel.perf_event_paranoid is {paranoid}: the kernel's samples "
                      "need root or a setting of 1 or less")
    probe = subprocess.run([perf, "record", "-q", "-g", "--kernel-callchains",
                            "-o", "/dev/null", "--", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        lines = [line for line in (probe.stderr or "").splitlines() if line.strip()]
        return None, "perf record failed: " + (lines[0] if lines else f"exit code {probe.returncode}")
    return perf, None


def record_command(perf, data, command):
    """The shell command run under perf record, which follows every process it starts.
    Only the kernel's part of each call chain is kept: it is all the fault path needs."""
    return (f"{perf} record -q -g --kernel-callchains -o {data} -- bash -c "
            + "'" + command.replace("'", "'\\''") + "'")


def fault_shares(perf, data):
    """Counts the samples of perf's DATA: a dict with 'all', 'faults' (in the fault
    path), 'zeroing' (of those, clearing the new page), 'unmap' (handing memory back),
    and 'by_name': process name -> [samples, of them in the fault path]."""
    script = subprocess.run([perf, "script", "-i", data, "-F", "comm,pid,tid,ip,sym"],
                            capture_output=True, text=True, errors="replace")
    if script.returncode != 0:
        raise RuntimeError("perf script failed: " + script.stderr.strip()[:200])
    counts = {"all": 0, "faults": 0, "zeroing": 0, "unmap": 0, "in_kernel": 0}
    by_pid = collections.defaultdict(lambda: [0, 0])
    names = {}
    pid, frames = None, []

    def close():
        if pid is None:
            return
        counts["all"] += 1
        counts["in_kernel"] += bool(frames)
        by_pid[pid][0] += 1
        if any(frame in FAULT_ENTRIES for frame in frames):
            counts["faults"] += 1
            by_pid[pid][1] += 1
            if frames and frames[0].startswith(ZEROING_PREFIXES):
                counts["zeroing"] += 1
        elif any(frame in UNMAP_ENTRIES for frame in frames):
            counts["unmap"] += 1

    # A sample is a header line "comm pid/tid", then one line "ADDRESS SYMBOL" per
    # kernel frame, innermost first (none when the sample fell in user code).
    for line in script.stdout.splitlines():
        if not line.strip():
            continue
        if line[0] in " \t":
            parts = line.split(None, 1)
            frames.append(parts[1].split("+")[0].strip() if len(parts) > 1 else "")
            continue
        close()
        comm, ids = line.rsplit(None, 1)
        pid, _, tid = ids.partition("/")
        frames = []
        # A process is known by its main thread's name; other threads may name themselves.
        if tid == pid or pid not in names:
            names[pid] = comm.strip()
    close()
    counts["by_name"] = collections.defaultdict(lambda: [0, 0])
    for process, (samples, faults) in by_pid.items():
        counts["by_name"][names[process]][0] += samples
        counts["by_name"][names[process]][1] += faults
    return counts
