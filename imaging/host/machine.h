// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the machine leaves this process: the cores it may run on and the memory it may
// still take, as the affinity mask, the kernel's MemAvailable and the control group
// (cgroup v2, or v1's memory and cpu controllers) allow, whichever is the smallest. A
// container or a systemd unit with a memory limit sees the host's free memory in
// /proc/meminfo; only its cgroup tells how much of it the process may have.

#include <cstdint>
#include <string>

namespace imaging::machine {

// The limits of one control group hierarchy as read from its files. Zero: no limit.
struct CgroupState {
    std::uint64_t memoryLimit = 0;      // the smallest memory limit on the way to the root
    std::uint64_t memoryRoom = 0;       // under that limit: the limit less what is in use
    double cpuLimit = 0;                // cores' worth of CPU time, the smallest on the way
    std::string eventsFile;             // the process's own cgroup's OOM kill counter file
};

// Reads the control group of the process whose /proc/PID/cgroup text is given, from a
// cgroup file system mounted at root ("/sys/fs/cgroup"): v2's unified hierarchy or
// v1's "memory" and "cpu" controllers.
CgroupState readCgroup(const std::string &procCgroupText, const std::string &root);

// The running process's, read afresh on each call.
CgroupState cgroup();

// The cores this process may use: its affinity mask, and no more than a CPU quota.
std::uint32_t usableCores();
// The memory this process may still take: MemAvailable, and within the cgroup's room.
std::uint64_t availableMemory();

// How many more descriptors this process may open under its RLIMIT_NOFILE; 0: no limit.
std::uint64_t descriptorsLeft();

// How many processes the kernel's OOM killer has ended so far, in the process's cgroup
// or anywhere on the machine, and the counts of the two apart.
struct OomKills {
    std::uint64_t cgroup = 0;
    std::uint64_t machine = 0;
    bool operator!=(const OomKills &other) const
    {
        return cgroup != other.cgroup || machine != other.machine;
    }
};
OomKills oomKills();

} // namespace imaging::machine
