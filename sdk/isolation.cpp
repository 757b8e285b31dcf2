#include "isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern char **environ;

// On Windows the same is done with CreateProcessW on the worker beside the program
// (GetModuleFileNameW), started CREATE_SUSPENDED and assigned to a Job Object before it
// runs: JOBOBJECT_EXTENDED_LIMIT_INFORMATION with JOB_OBJECT_LIMIT_PROCESS_MEMORY and
// JOB_OBJECT_LIMIT_PROCESS_TIME, plus JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE so that the
// worker dies with the program; then ResumeThread. The result comes back over an
// inherited anonymous pipe; WaitForSingleObject with the time limit, TerminateProcess
// and GetExitCodeProcess take the place of poll, kill and waitpid. Windows has no
// limit on file size, so the worker checks the size of what it writes itself.

namespace imaging::isolation {

namespace {

constexpr int resultFd = 3;

std::mutex settingsMutex;
Limits currentLimits = defaultLimits();
std::string chosenWorker;
std::function<void(int)> startedHook;
std::atomic<std::uint64_t> workersStarted{0};
std::atomic<std::uint64_t> workersCrashed{0};
std::atomic<std::uint64_t> workersTimedOut{0};

class Pipe
{
public:
    Pipe()
    {
        if (pipe2(m_fds, O_CLOEXEC) != 0)
            m_fds[0] = m_fds[1] = -1;
    }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool valid() const { return m_fds[0] >= 0; }
    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }
    void closeEnd(int end)
    {
        if (m_fds[end] >= 0)
            close(m_fds[end]);
        m_fds[end] = -1;
    }

private:
    int m_fds[2];
};

class SpawnSetup
{
public:
    explicit SpawnSetup(int resultWriteEnd)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        m_ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0
            // When the write end already is the result descriptor, glibc clears its
            // close-on-exec flag for a dup2 onto itself.
            && posix_spawn_file_actions_adddup2(&actions, resultWriteEnd, resultFd) == 0
            // Descriptors the program opened without close-on-exec stay out of the worker.
            && posix_spawn_file_actions_addclosefrom_np(&actions, resultFd + 1) == 0;

        // The worker starts with default signal handling and nothing blocked, whatever
        // the program has set up for itself.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        m_ok = m_ok && posix_spawnattr_setsigmask(&attributes, &none) == 0
            && posix_spawnattr_setsigdefault(&attributes, &all) == 0
            && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)
                == 0;
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    bool ok() const { return m_ok; }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

private:
    bool m_ok = false;
};

std::string folderOfRunningExecutable()
{
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return std::string();
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}

// Reads the four result bytes, then waits for the worker to close its end by
// ending. False when the deadline passes first.
bool readResult(int fd, std::chrono::steady_clock::time_point deadline, std::uint32_t *code,
                std::size_t *received)
{
    auto *bytes = reinterpret_cast<unsigned char *>(code);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;

        unsigned char chunk[64];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        for (ssize_t i = 0; i < got; ++i) {
            if (*received < sizeof *code)
                bytes[*received] = chunk[i];
            ++*received;
        }
    }
}

bool isKnownError(std::uint32_t code)
{
    switch (static_cast<Error>(code)) {
    case Error::Ok:
    case Error::NotInitialised:
    case Error::BadArgument:
    case Error::InputUnreadable:
    case Error::NotRawImage:
    case Error::OutOfMemory:
    case Error::OutputUnwritable:
    case Error::Internal:
    case Error::OutputFolderMissing:
    case Error::OutputDiskFull:
    case Error::DamagedFile:
        return true;
    }
    return false;
}

int waitForExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace

Limits defaultLimits()
{
    return Limits{VELLORAN_WORKER_TIME_LIMIT_S * 1000u, VELLORAN_WORKER_CPU_LIMIT_S,
                  VELLORAN_WORKER_MEMORY_LIMIT_MB * 1024ull * 1024ull,
                  VELLORAN_WORKER_OUTPUT_LIMIT_MB * 1024ull * 1024ull};
}

Limits limits()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return currentLimits;
}

void setLimits(const Limits &limits)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    currentLimits = limits;
}

std::string workerExecutable()
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (!chosenWorker.empty())
            return chosenWorker;
    }
    const std::string installed = folderOfRunningExecutable() + "velloran-imaging-worker";
    if (access(installed.c_str(), X_OK) == 0)
        return installed;
    // Tests and benchmarks run from the build tree, away from the program's folder.
    return VELLORAN_BUILD_TREE_WORKER;
}

void setWorkerExecutable(const std::string &path)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    chosenWorker = path;
}

void setWorkerStartedHook(std::function<void(int pid)> hook)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    startedHook = std::move(hook);
}

Error runJob(const std::vector<std::string> &job)
{
    const Limits limits = isolation::limits();
    const std::string executable = workerExecutable();

    std::vector<std::string> arguments{executable, std::to_string(resultFd),
                                       std::to_string(limits.cpuSeconds),
                                       std::to_string(limits.addressSpaceBytes),
                                       std::to_string(limits.outputBytes)};
    arguments.insert(arguments.end(), job.begin(), job.end());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    Pipe result;
    if (!result.valid())
        return Error::Internal;
    pid_t pid = -1;
    {
        SpawnSetup setup(result.writeEnd());
        if (!setup.ok()
            || posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environ)
                != 0)
            return Error::Internal;
    }
    ++workersStarted;
    const auto deadline = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(limits.timeLimitMs);
    // Only the worker may hold the write end, or its end would never be seen.
    result.closeEnd(1);

    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        hook = startedHook;
    }
    if (hook)
        hook(pid);

    std::uint32_t code = 0;
    std::size_t received = 0;
    const bool inTime = readResult(result.readEnd(), deadline, &code, &received);
    if (!inTime)
        kill(pid, SIGKILL);
    const int status = waitForExit(pid);

    if (!inTime) {
        ++workersTimedOut;
        return Error::DamagedFile;
    }
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || received != sizeof code
        || !isKnownError(code)) {
        ++workersCrashed;
        return Error::DamagedFile;
    }
    return static_cast<Error>(code);
}

WorkerStatistics workerStatistics()
{
    return WorkerStatistics{workersStarted, workersCrashed, workersTimedOut};
}

Error probeRawFile(const std::string &inputPath)
{
    return runJob({"probe", inputPath});
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    const Error result = runJob({"develop", inputPath, outputPath,
                                 std::to_string(static_cast<std::uint32_t>(type)),
                                 std::to_string(jpegQuality)});
    // A worker that died half-way has left a partial file.
    if (result != Error::Ok)
        std::remove(outputPath.c_str());
    return result;
}

} // namespace imaging::isolation
