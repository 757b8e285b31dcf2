// SPDX-License-Identifier: GPL-3.0-or-later
#include "isolation.h"

#include "filedescriptor.h"
#include "workerprotocol.h"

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

#if defined(__SANITIZE_ADDRESS__)
#define VELLORAN_WORKER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLORAN_WORKER_SANITIZED 1
#endif
#endif
#ifndef VELLORAN_WORKER_SANITIZED
#define VELLORAN_WORKER_SANITIZED 0
#endif

namespace imaging::isolation {

namespace {

using protocol::channelFd;
// Room for more than the reply, so that a longer message shows as such.
constexpr std::size_t replyRoom = 16;

std::mutex settingsMutex;
Limits currentLimits = defaultLimits();
// Function-local, so that a test's static setting cannot come before it exists.
std::string &chosenWorker()
{
    static std::string chosen;
    return chosen;
}
Instrumentation &currentInstrumentation()
{
    static Instrumentation current;
    return current;
}
std::atomic<std::uint64_t> workersStarted{0};
std::atomic<std::uint64_t> workersCrashed{0};
std::atomic<std::uint64_t> workersTimedOut{0};
thread_local ChannelWait channelWait;
thread_local int workerNice = 0;
thread_local bool ownWorkers = false;

using Clock = std::chrono::steady_clock;

using Descriptor = FileDescriptor;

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


std::vector<char *> workerEnvironment(const std::vector<std::string> &extra)
{
    std::vector<char *> environment;
    for (const char *const *entry = protocol::environment; *entry; ++entry)
        environment.push_back(const_cast<char *>(*entry));
    for (const std::string &entry : extra)
        environment.push_back(const_cast<char *>(entry.c_str()));
#if VELLORAN_WORKER_SANITIZED
    // A sanitized worker reports where the suite asks it to.
    for (char **entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) == 0
            || std::strncmp(*entry, "LSAN_OPTIONS=", 13) == 0
            || std::strncmp(*entry, "UBSAN_OPTIONS=", 14) == 0)
            environment.push_back(*entry);
#endif
    environment.push_back(nullptr);
    return environment;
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
                                                const Limits &limits, bool sandboxed);
    ~WorkerProcess() { end(); }
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    bool startedUnder(const std::string &executable, const Limits &limits, bool sandboxed) const
    {
        return executable == m_executable && sandboxed == m_sandboxed
            && limits.cpuSeconds == m_limits.cpuSeconds
            && limits.addressSpaceBytes == m_limits.addressSpaceBytes
            && limits.outputBytes == m_limits.outputBytes;
    }
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Whether it ended on its own, or was ended, while it waited.
    bool hasEnded();

    // Gives the worker the job and waits for its result. A job that ends the worker
    // counts only once the worker has ended cleanly.
    Error run(const std::vector<std::string> &job, const std::vector<int> &descriptors);
    // Whether the last job's answer said that a sidecar was left out.
    bool sidecarIgnored() const { return m_sidecarIgnored; }

private:
    enum class Reply { Message, Closed, OutOfTime, GivenUp };

    WorkerProcess(pid_t pid, Descriptor channel, std::string executable, const Limits &limits,
                  bool sandboxed)
        : m_pid(pid), m_channel(std::move(channel)), m_executable(std::move(executable)),
          m_limits(limits), m_sandboxed(sandboxed)
    {
    }
    bool send(const std::vector<std::string> &job, const std::vector<int> &descriptors);
    Reply receive(Clock::time_point deadline, unsigned char *bytes, std::size_t *size);
    bool waitForCleanEnd(Clock::time_point deadline, bool *outOfTime, bool *givenUp);
    Error fail(std::atomic<std::uint64_t> &count);
    void end();

    pid_t m_pid;
    Descriptor m_channel;
    std::string m_executable;
    Limits m_limits;
    bool m_sandboxed;
    bool m_sidecarIgnored = false;
};

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string &executable,
                                                    const Limits &limits, bool sandboxed)
{
    if (executable.empty())
        return nullptr;
    const std::vector<std::string> extraEnvironment = instrumentation().extraEnvironment;
    std::vector<std::string> arguments{executable, std::to_string(channelFd),
                                       std::to_string(limits.cpuSeconds),
                                       std::to_string(limits.addressSpaceBytes),
                                       std::to_string(limits.outputBytes),
                                       sandboxed ? "1" : "0"};
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return nullptr;
    Descriptor ours(ends[0]);
    const Descriptor workers(ends[1]);
    pid_t pid = -1;
    {
        SpawnSetup setup(workers.get());
        // Nothing of the program's environment (agent sockets, preloads, the session
        // bus) reaches the worker.
        if (!setup.ok()
            || posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                           argv.data(), workerEnvironment(extraEnvironment).data())
                != 0)
            return nullptr;
    }
    ++workersStarted;
    // The worker's end closes here, so that its ending is seen as the channel's end.
    return std::unique_ptr<WorkerProcess>(
        new WorkerProcess(pid, std::move(ours), executable, limits, sandboxed));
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

bool WorkerProcess::send(const std::vector<std::string> &job, const std::vector<int> &descriptors)
{
    std::string message;
    for (const std::string &field : job) {
        message += field;
        message += '\0';
    }
    if (message.size() > protocol::jobRoom || descriptors.empty()
        || descriptors.size() > protocol::maxDescriptors)
        return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * protocol::maxDescriptors)] = {};
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr *rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    ssize_t sent;
    do
        sent = sendmsg(m_channel.get(), &header, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

Error WorkerProcess::run(const std::vector<std::string> &job, const std::vector<int> &descriptors)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits().timeLimitMs);
    // A worker that is gone already cannot take the job.
    if (!send(job, descriptors))
        return fail(workersCrashed);

    const auto hook = instrumentation().jobHook;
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
        if (size != sizeof code || size != protocol::replySize)
            return fail(workersCrashed);
        std::copy(reply, reply + sizeof code, reinterpret_cast<unsigned char *>(&code));
        m_sidecarIgnored = (code & protocol::sidecarIgnored) != 0;
        code &= ~protocol::sidecarIgnored;
        if (!isErrorCode(code))
            return fail(workersCrashed);
        break;
    }
    if (protocol::endsWorker(job.front())) {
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
    const bool sandboxed = instrumentation().sandboxed;
    if (ownWorkers)
        return WorkerProcess::start(executable, wanted, sandboxed);
    std::unique_ptr<WorkerProcess> worker;
    {
        std::lock_guard<std::mutex> lock(reserveMutex);
        worker = std::move(reserve);
    }
    // A worker in reserve dies with the thread that started it, and with any signal.
    if (worker && (!worker->startedUnder(executable, wanted, sandboxed) || worker->hasEnded()))
        worker.reset();
    if (!worker)
        worker = WorkerProcess::start(executable, wanted, sandboxed);
    if (worker) {
        std::lock_guard<std::mutex> lock(reserveMutex);
        if (reserveWanted && !reserve)
            reserve = WorkerProcess::start(executable, wanted, sandboxed);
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
        if (!chosenWorker().empty())
            return chosenWorker();
    }
    const std::string folder = folderOfRunningExecutable();
    return folder.empty() ? std::string() : folder + "velloran-imaging-worker";
}

void setWorkerExecutable(const std::string &path)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    chosenWorker() = path;
}

void keepWorkerReady(bool on)
{
    std::unique_ptr<WorkerProcess> unwanted;
    std::lock_guard<std::mutex> lock(reserveMutex);
    reserveWanted = on;
    if (!on)
        unwanted = std::move(reserve);
    else if (!reserve)
        reserve = WorkerProcess::start(workerExecutable(), limits(), instrumentation().sandboxed);
}

Instrumentation instrumentation()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return currentInstrumentation();
}

void setInstrumentation(const Instrumentation &instrumentation)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    currentInstrumentation() = instrumentation;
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

WorkerCounts workerCounts()
{
    return WorkerCounts{workersStarted, workersCrashed, workersTimedOut};
}

ImageWorker::ImageWorker() = default;
ImageWorker::~ImageWorker() = default;

Error ImageWorker::run(const std::vector<std::string> &job, const std::vector<int> &descriptors)
{
    if (!m_process || !m_process->running()) {
        m_process = takeWorker();
        if (!m_process)
            return Error::Internal;
        // The threads that the worker starts for the job inherit it.
        if (workerNice != 0)
            setpriority(PRIO_PROCESS, static_cast<id_t>(m_process->pid()), workerNice);
    }
    const Error result = m_process->run(job, descriptors);
    m_sidecarIgnored = m_process->sidecarIgnored();
    if (!m_process->running())
        m_process.reset();
    return result;
}

Error ImageWorker::probe(int inputFd)
{
    return run({protocol::probeJob}, {inputFd});
}

Error ImageWorker::developAndSave(int inputFd, int outputFd, TargetType type,
                                  std::uint32_t jpegQuality)
{
    return developAndSave(inputFd, outputFd, type, SaveSettings{jpegQuality, 0, 0});
}

Error ImageWorker::developAndSave(int inputFd, int outputFd, TargetType type,
                                  const SaveSettings &settings)
{
    return developAndSave(inputFd, outputFd, type, settings, {});
}

Error ImageWorker::developAndSave(int inputFd, int outputFd, TargetType type,
                                  const SaveSettings &settings, const std::vector<int> &sidecars)
{
    m_sidecarIgnored = false;
    if (sidecars.size() > protocol::maxSidecars)
        return Error::BadArgument;
    // An earlier attempt may have left part of a picture, and the worker shares the
    // file's position with us.
    if (ftruncate(outputFd, 0) != 0 || lseek(outputFd, 0, SEEK_SET) != 0)
        return Error::OutputUnwritable;
    std::vector<int> descriptors{inputFd, outputFd};
    descriptors.insert(descriptors.end(), sidecars.begin(), sidecars.end());
    return run({protocol::developJob, std::to_string(static_cast<std::uint32_t>(type)),
                std::to_string(settings.jpegQuality), std::to_string(settings.reserved1),
                std::to_string(settings.reserved2)},
               descriptors);
}

} // namespace imaging::isolation
