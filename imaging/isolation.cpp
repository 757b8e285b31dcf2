// SPDX-License-Identifier: GPL-3.0-or-later
#include "isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern char **environ;

// On Windows the same is done with CreateProcessW on the worker beside the program
// (GetModuleFileNameW), started CREATE_SUSPENDED and assigned to a Job Object before it
// runs: JOBOBJECT_EXTENDED_LIMIT_INFORMATION with JOB_OBJECT_LIMIT_PROCESS_MEMORY and
// JOB_OBJECT_LIMIT_PROCESS_TIME, plus JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE so that the
// worker dies with the program; then ResumeThread. Jobs and results go over a
// message-mode named pipe (PIPE_TYPE_MESSAGE) whose client end the worker inherits;
// overlapped reads with WaitForMultipleObjects on the pipe's event and the process
// handle, TerminateProcess and GetExitCodeProcess take the place of poll, kill and
// waitpid. Windows has no limit on file size, so the worker checks the size of what
// it writes itself.

namespace imaging::isolation {

namespace {

constexpr int channelFd = 3;
// The largest reply a worker gives; anything longer is no reply.
constexpr std::size_t replyRoom = 16;

std::mutex settingsMutex;
Limits currentLimits = defaultLimits();
std::string chosenWorker;
std::function<void(int, const std::string &)> jobHook;
std::atomic<std::uint64_t> workersStarted{0};
std::atomic<std::uint64_t> workersCrashed{0};
std::atomic<std::uint64_t> workersTimedOut{0};
thread_local ChannelWait channelWait;
thread_local int workerNice = 0;
thread_local bool ownWorkers = false;

using Clock = std::chrono::steady_clock;

class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class SpawnSetup
{
public:
    explicit SpawnSetup(int workerEnd)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        m_ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0
            // When the worker's end already is the channel descriptor, glibc clears its
            // close-on-exec flag for a dup2 onto itself.
            && posix_spawn_file_actions_adddup2(&actions, workerEnd, channelFd) == 0
            // Descriptors the program opened without close-on-exec stay out of the worker.
            && posix_spawn_file_actions_addclosefrom_np(&actions, channelFd + 1) == 0;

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

// One started worker and its end of the channel.
class WorkerProcess
{
public:
    // Null when the worker cannot be started.
    static std::unique_ptr<WorkerProcess> start(const std::string &executable,
                                                const Limits &limits);
    ~WorkerProcess() { end(); }
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    bool startedUnder(const std::string &executable, const Limits &limits) const
    {
        return executable == m_executable && limits.cpuSeconds == m_limits.cpuSeconds
            && limits.addressSpaceBytes == m_limits.addressSpaceBytes
            && limits.outputBytes == m_limits.outputBytes;
    }
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Whether it ended on its own, or was ended, while it waited.
    bool hasEnded();

    // Gives the worker the job and waits for its result. A job that ends the worker
    // counts only once the worker has ended cleanly.
    Error run(const std::vector<std::string> &job, bool endsWorker);

private:
    enum class Reply { Message, Closed, OutOfTime, GivenUp };

    WorkerProcess(pid_t pid, Descriptor channel, std::string executable, const Limits &limits)
        : m_pid(pid), m_channel(std::move(channel)), m_executable(std::move(executable)),
          m_limits(limits)
    {
    }
    Reply receive(Clock::time_point deadline, unsigned char *bytes, std::size_t *size);
    bool waitForCleanEnd(Clock::time_point deadline, bool *outOfTime, bool *givenUp);
    Error fail(std::atomic<std::uint64_t> &count);
    void end();

    pid_t m_pid;
    Descriptor m_channel;
    std::string m_executable;
    Limits m_limits;
};

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string &executable,
                                                    const Limits &limits)
{
    std::vector<std::string> arguments{executable, std::to_string(channelFd),
                                       std::to_string(limits.cpuSeconds),
                                       std::to_string(limits.addressSpaceBytes),
                                       std::to_string(limits.outputBytes)};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // LibRaw's OpenMP threads would otherwise spin between its parallel loops: with
    // several workers at once that took half of all the CPU time of a batch.
    std::vector<char *> environment;
    bool waitPolicySet = false;
    for (char **variable = environ; *variable; ++variable) {
        environment.push_back(*variable);
        waitPolicySet = waitPolicySet || std::strncmp(*variable, "OMP_WAIT_POLICY=", 16) == 0;
    }
    static char passiveWaiting[] = "OMP_WAIT_POLICY=PASSIVE";
    if (!waitPolicySet)
        environment.push_back(passiveWaiting);
    environment.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    Descriptor ours(ends[0]);
    const Descriptor workers(ends[1]);
    pid_t pid = -1;
    {
        SpawnSetup setup(workers.get());
        if (!setup.ok()
            || posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), environment.data())
                != 0)
            return nullptr;
    }
    ++workersStarted;
    // The worker's end closes here, so that its ending is seen as the channel's end.
    return std::unique_ptr<WorkerProcess>(
        new WorkerProcess(pid, std::move(ours), executable, limits));
}

bool WorkerProcess::hasEnded()
{
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

WorkerProcess::Reply WorkerProcess::receive(Clock::time_point deadline, unsigned char *bytes,
                                            std::size_t *size)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0)
            return Reply::OutOfTime;
        const int ready = waitReadable(m_channel.get(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 && errno == ECANCELED)
            return Reply::GivenUp;
        if (ready < 0)
            return Reply::Closed;
        if (ready == 0)
            continue;

        const ssize_t got = recv(m_channel.get(), bytes, replyRoom, MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return Reply::Closed;
        *size = static_cast<std::size_t>(got);
        return Reply::Message;
    }
}

// After its last result the worker has nothing more to say: the channel closes and
// the process exits with 0. Anything else means it went wrong after all.
bool WorkerProcess::waitForCleanEnd(Clock::time_point deadline, bool *outOfTime, bool *givenUp)
{
    unsigned char extra[replyRoom];
    std::size_t size = 0;
    const Reply reply = receive(deadline, extra, &size);
    *outOfTime = reply == Reply::OutOfTime;
    *givenUp = reply == Reply::GivenUp;
    if (reply != Reply::Closed)
        return false;
    // A worker that has closed its end may still be busy ending, or may not end at all.
    for (int status = 0;;) {
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (ended < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline) {
            *outOfTime = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Error WorkerProcess::run(const std::vector<std::string> &job, bool endsWorker)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits().timeLimitMs);
    std::string message;
    for (const std::string &field : job) {
        message += field;
        message += '\0';
    }
    ssize_t sent;
    do
        sent = send(m_channel.get(), message.data(), message.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A worker that is gone already cannot take the job.
    if (sent != static_cast<ssize_t>(message.size()))
        return fail(workersCrashed);

    std::function<void(int, const std::string &)> hook;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        hook = jobHook;
    }
    if (hook)
        hook(m_pid, job.front());

    unsigned char reply[replyRoom];
    std::size_t size = 0;
    std::uint32_t code = 0;
    switch (receive(deadline, reply, &size)) {
    case Reply::OutOfTime:
        return fail(workersTimedOut);
    case Reply::Closed:
        return fail(workersCrashed);
    case Reply::GivenUp:
        end();
        return Error::Internal;
    case Reply::Message:
        if (size != sizeof code)
            return fail(workersCrashed);
        std::copy(reply, reply + sizeof code, reinterpret_cast<unsigned char *>(&code));
        if (!isErrorCode(code))
            return fail(workersCrashed);
        break;
    }
    if (endsWorker) {
        bool outOfTime = false, givenUp = false;
        if (!waitForCleanEnd(deadline, &outOfTime, &givenUp)) {
            if (givenUp) {
                end();
                return Error::Internal;
            }
            return fail(outOfTime ? workersTimedOut : workersCrashed);
        }
    }
    return static_cast<Error>(code);
}

Error WorkerProcess::fail(std::atomic<std::uint64_t> &count)
{
    ++count;
    end();
    return Error::DamagedFile;
}

void WorkerProcess::end()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitForExit(m_pid);
    }
    m_pid = -1;
    m_channel.reset();
}

namespace {

std::mutex reserveMutex;
bool reserveWanted = false;
std::unique_ptr<WorkerProcess> reserve;

// The worker in reserve when it suits the settings in force, else a new one.
std::unique_ptr<WorkerProcess> takeWorker()
{
    const Limits wanted = limits();
    const std::string executable = workerExecutable();
    if (ownWorkers)
        return WorkerProcess::start(executable, wanted);
    std::unique_ptr<WorkerProcess> worker;
    {
        std::lock_guard<std::mutex> lock(reserveMutex);
        worker = std::move(reserve);
    }
    // A worker in reserve dies with the thread that started it, and with any signal.
    if (worker && (!worker->startedUnder(executable, wanted) || worker->hasEnded()))
        worker.reset();
    if (!worker)
        worker = WorkerProcess::start(executable, wanted);
    if (worker) {
        std::lock_guard<std::mutex> lock(reserveMutex);
        if (reserveWanted && !reserve)
            reserve = WorkerProcess::start(executable, wanted);
    }
    return worker;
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

void keepWorkerReady(bool on)
{
    std::unique_ptr<WorkerProcess> unwanted;
    std::lock_guard<std::mutex> lock(reserveMutex);
    reserveWanted = on;
    if (!on)
        unwanted = std::move(reserve);
    else if (!reserve)
        reserve = WorkerProcess::start(workerExecutable(), limits());
}

void setJobHook(std::function<void(int pid, const std::string &job)> hook)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    jobHook = std::move(hook);
}

void setChannelWait(ChannelWait wait)
{
    channelWait = std::move(wait);
}

void setWorkerNice(int nice)
{
    workerNice = nice;
}

void setOwnWorkers(bool on)
{
    ownWorkers = on;
}

int waitReadable(int descriptor, int timeoutMs)
{
    if (channelWait)
        return channelWait(descriptor, timeoutMs);
    pollfd waiting{descriptor, POLLIN, 0};
    return poll(&waiting, 1, timeoutMs);
}

WorkerStatistics workerStatistics()
{
    return WorkerStatistics{workersStarted, workersCrashed, workersTimedOut};
}

ImageWorker::ImageWorker() = default;
ImageWorker::~ImageWorker() = default;

Error ImageWorker::run(const std::vector<std::string> &job)
{
    if (!m_process || !m_process->running()) {
        m_process = takeWorker();
        if (!m_process)
            return Error::Internal;
        // The threads that the worker starts for the job inherit it.
        if (workerNice != 0)
            setpriority(PRIO_PROCESS, static_cast<id_t>(m_process->pid()), workerNice);
    }
    const Error result = m_process->run(job, job.front() != "probe");
    if (!m_process->running())
        m_process.reset();
    return result;
}

Error ImageWorker::probe(const std::string &inputPath)
{
    return run({"probe", inputPath});
}

Error ImageWorker::developAndSave(const std::string &inputPath, const std::string &outputPath,
                                  TargetType type, std::uint32_t jpegQuality)
{
    const Error result = run({"develop", inputPath, outputPath,
                              std::to_string(static_cast<std::uint32_t>(type)),
                              std::to_string(jpegQuality)});
    // A worker that died half-way has left a partial file.
    if (result != Error::Ok)
        std::remove(outputPath.c_str());
    return result;
}

Error probeRawFile(const std::string &inputPath)
{
    return ImageWorker().probe(inputPath);
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    return ImageWorker().developAndSave(inputPath, outputPath, type, jpegQuality);
}

} // namespace imaging::isolation
