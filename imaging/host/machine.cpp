// SPDX-License-Identifier: GPL-3.0-or-later
#include "machine.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace imaging::machine {

namespace {

// cgroup v1 writes "no limit" as the largest page-aligned signed number.
constexpr std::uint64_t noLimitAbove = std::uint64_t(1) << 62;

// Succeeds once a first word is read; an unopenable or empty file gives false. A missing second
// word is not a failure: *second then keeps what the caller put in it.
bool readFirstWord(const std::string &path, std::string *word, std::string *second = nullptr)
{
    std::ifstream file(path);
    if (!(file >> *word))
        return false;
    if (second)
        file >> *second;
    return true;
}

// The check of the first character turns away words such as "max" and negative numbers: strtoull
// would make 0 of the former and wrap "-1" to a huge value. On false, *value is left as it was.
bool readNumber(const std::string &path, std::uint64_t *value)
{
    std::string word;
    if (!readFirstWord(path, &word) || word.empty() || word[0] < '0' || word[0] > '9')
        return false;
    *value = std::strtoull(word.c_str(), nullptr, 10);
    return true;
}

// The value after key in a file of "key value" lines.
bool readKeyed(const std::string &path, const std::string &key, std::uint64_t *value)
{
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t number = 0;
        // The colon form matches /proc/meminfo, the bare one /proc/vmstat and the cgroup event
        // files. A line whose second field is no number is passed over.
        if (fields >> name >> number && (name == key || name == key + ":")) {
            *value = number;
            return true;
        }
    }
    return false;
}

// The folder and each one above it up to the hierarchy's root.
std::vector<std::string> foldersUpFrom(const std::string &root, std::string path)
{
    std::vector<std::string> folders;
    // The root cgroup "/" becomes the empty path here, so the list holds root alone instead of
    // naming it twice.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    for (;;) {
        // The process's own folder comes first, which the readers rely on when they take front():
        // "/a/b" gives root/a/b, root/a, root. The path has to begin with a slash, for the erase
        // below to find one until nothing is left.
        folders.push_back(root + path);
        if (path.empty())
            break;
        path.erase(path.rfind('/'));
    }
    return folders;
}

// Folds one level of the hierarchy into state. Limit and room are minimised separately and may
// come from different levels: 4 GB with 1 GB used below a parent of 8 GB with 7 GB used gives a
// limit of 4 GB and a room of 1 GB.
void takeMemoryLimit(CgroupState &state, std::uint64_t limit, std::uint64_t used)
{
    if (limit == 0 || limit >= noLimitAbove)
        return;
    // Usage can stand above a limit; the unsigned difference would then wrap to an enormous room.
    const std::uint64_t room = used < limit ? limit - used : 0;
    // Has to come before memoryLimit is set: a zero there marks the first limit found, without
    // which no room could be smaller than the initial 0.
    if (state.memoryLimit == 0 || room < state.memoryRoom)
        state.memoryRoom = room;
    if (state.memoryLimit == 0 || limit < state.memoryLimit)
        state.memoryLimit = limit;
}

void takeCpuLimit(CgroupState &state, double quota, double period)
{
    if (quota <= 0 || period <= 0)
        return;
    // A quota of 150000 in a period of 100000 is 1.5 cores.
    const double cores = quota / period;
    if (state.cpuLimit == 0 || cores < state.cpuLimit)
        state.cpuLimit = cores;
}

// Every level up to the root is read, since a parent's limit binds its children too. A level
// without these files, or with "max" in them, adds nothing.
void readUnified(CgroupState &state, const std::string &root, const std::string &path)
{
    const std::vector<std::string> folders = foldersUpFrom(root, path);
    for (const std::string &folder : folders) {
        std::string word, period;
        std::uint64_t used = 0;
        if (readFirstWord(folder + "/memory.max", &word) && word != "max"
            && readNumber(folder + "/memory.current", &used))
            takeMemoryLimit(state, std::strtoull(word.c_str(), nullptr, 10), used);
        if (readFirstWord(folder + "/cpu.max", &word, &period) && word != "max")
            takeCpuLimit(state, std::atof(word.c_str()), std::atof(period.c_str()));
    }
    // Set only when the file opens, so a counter file found through another hierarchy is kept
    // otherwise.
    if (std::ifstream(folders.front() + "/memory.events"))
        state.eventsFile = folders.front() + "/memory.events";
}

// A v1 controller is mounted in a folder named after it, or after the controllers
// mounted together ("cpu,cpuacct").
std::string controllerFolder(const std::string &root, const std::string &controllers,
                             const std::string &wanted)
{
    for (const std::string &name : {controllers, wanted})
        if (::access((root + "/" + name).c_str(), F_OK) == 0)
            return root + "/" + name;
    return std::string();
}

// Handles one line's controllers, which may be several: "cpu,cpuacct" is split at the comma and
// only its "cpu" part is used.
void readVersion1(CgroupState &state, const std::string &root, const std::string &controllers,
                  const std::string &path)
{
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
        if (name == "memory") {
            const std::string mount =
                controllerFolder(root, controllers, "memory");
            if (mount.empty())
                continue;
            const std::vector<std::string> folders = foldersUpFrom(mount, path);
            for (const std::string &folder : folders) {
                std::uint64_t limit = 0, used = 0;
                if (readNumber(folder + "/memory.limit_in_bytes", &limit)
                    && readNumber(folder + "/memory.usage_in_bytes", &used))
                    takeMemoryLimit(state, limit, used);
            }
            if (std::ifstream(folders.front() + "/memory.oom_control"))
                state.eventsFile = folders.front() + "/memory.oom_control";
        } else if (name == "cpu") {
            const std::string mount = controllerFolder(root, controllers, "cpu");
            if (mount.empty())
                continue;
            for (const std::string &folder : foldersUpFrom(mount, path)) {
                std::string quota, period;
                // An unlimited quota reads as -1, which takeCpuLimit() drops.
                if (readFirstWord(folder + "/cpu.cfs_quota_us", &quota)
                    && readFirstWord(folder + "/cpu.cfs_period_us", &period))
                    takeCpuLimit(state, std::atof(quota.c_str()), std::atof(period.c_str()));
            }
        }
    }
}

} // namespace

// All lines add to the same state, so on a machine with both hierarchies the tightest limit of
// either wins.
CgroupState readCgroup(const std::string &procCgroupText, const std::string &root)
{
    CgroupState state;
    std::stringstream lines(procCgroupText);
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-ID:controller-list:path
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        // "4:cpu,cpuacct:/a" gives the controllers "cpu,cpuacct" and the path "/a". Only the first
        // two colons divide, so a path may contain more.
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            // The unified hierarchy is the mount itself, or beside v1's in "unified".
            const bool hybrid = !std::ifstream(root + "/cgroup.controllers")
                && std::ifstream(root + "/unified/cgroup.controllers");
            readUnified(state, hybrid ? root + "/unified" : root, path);
        } else {
            readVersion1(state, root, controllers, path);
        }
    }
    return state;
}

// Without a readable /proc/self/cgroup the text is empty and the result says no limits.
CgroupState cgroup()
{
    std::ifstream file("/proc/self/cgroup");
    std::stringstream text;
    text << file.rdbuf();
    return readCgroup(text.str(), "/sys/fs/cgroup");
}

std::uint32_t usableCores()
{
    // The cores this process may run on, as taskset or a container's CPU set leaves them.
    cpu_set_t allowed;
    // hardware_concurrency() may answer 0 when it cannot tell; this count stands only if the
    // affinity mask cannot be read.
    std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&allowed)));
    const double quota = cgroup().cpuLimit;
    // Rounded up, so a quota of 1.5 cores counts as 2 and one of 0.5 as 1.
    if (quota > 0)
        cores = std::min(cores, static_cast<std::uint32_t>(std::max(1.0, std::ceil(quota))));
    return cores;
}

std::uint64_t availableMemory()
{
    std::uint64_t kilobytes = 0;
    readKeyed("/proc/meminfo", "MemAvailable", &kilobytes);
    std::uint64_t available = kilobytes * 1024;
    const CgroupState group = cgroup();
    // Tests the limit, not the room: a room of 0 means a full cgroup and must bring the result
    // down to 0.
    if (group.memoryLimit != 0)
        available = std::min(available, group.memoryRoom);
    return available;
}

std::uint64_t descriptorsLeft()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    std::uint64_t open = 0;
    if (DIR *descriptors = ::opendir("/proc/self/fd")) {
        // Skips "." and "..". The descriptor that opendir() itself holds is counted.
        while (const dirent *entry = ::readdir(descriptors))
            open += entry->d_name[0] != '.';
        ::closedir(descriptors);
    }
    // At least 1, even with none left, because 0 tells the caller there is no limit.
    return open < limit.rlim_cur ? limit.rlim_cur - open : 1;
}

// The counts are running totals, so a kill shows as a difference between two calls. One that
// cannot be read stays 0.
OomKills oomKills()
{
    OomKills kills;
    // Read before every job: where the counter is stays where it was.
    static const std::string eventsFile = cgroup().eventsFile;
    if (!eventsFile.empty())
        readKeyed(eventsFile, "oom_kill", &kills.cgroup);
    readKeyed("/proc/vmstat", "oom_kill", &kills.machine);
    return kills;
}

} // namespace imaging::machine
