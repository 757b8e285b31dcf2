// SPDX-License-Identifier: GPL-3.0-or-later
#include "isolation.h"

#include "filedescriptor.h"
#include "isolationseams.h"
#include "machine.h"
#include "workerprotocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// Runs each image job in a separate worker process under resource limits and turns whatever
// happens to that process into an Error with a short cause. ImageWorker takes a WorkerProcess from
// the reserve or starts one, sends it a job with its descriptors over a socket pair, and waits for
// the answer until a deadline. A probe leaves the worker waiting for the develop job, whose answer
// counts only after a clean exit. When a worker dies, its wait status, CPU time and the OOM kill
// count are weighed in causeOfEnd(). Settings and the reserve are shared between threads, each
// under its own mutex.
extern char **environ;

#if defined(__SANITIZE_ADDRESS__)
#define VELLORAN_WORKER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call, even
// behind a defined() in the same condition.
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
constexpr std::size_t replyRoom = protocol::replyRoom + 1;

// Guards currentLimits and the string behind chosenWorker(), which does no locking itself, so its
// callers must hold this mutex.
std::mutex settingsMutex;
Limits currentLimits = defaultLimits();
// Function-local, so that a test's static setting cannot come before it exists.
std::string &chosenWorker()
{
    static std::string chosen;
    return chosen;
}
// Counts started processes, those started for the reserve included, not jobs.
std::atomic<std::uint64_t> workersStarted{0};
std::atomic<std::uint64_t> workersCrashed{0};
std::atomic<std::uint64_t> workersTimedOut{0};

using Clock = std::chrono::steady_clock;

using Descriptor = FileDescriptor;

// Owns the two posix_spawn objects for one start. Both are initialised before anything can fail,
// so the destructor may destroy them whatever ok() says; a caller must check ok() before spawning.
class SpawnSetup
{
public:
    explicit SpawnSetup(int workerEnd)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // File actions run in the order they are added. The closefrom must come after the dup2, or
        // it would close workerEnd before it is copied to the channel descriptor. It starts at 4,
        // so 0 to 3 stay open in the worker.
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
        // The attributes take effect only through the flags set last. Process group 0 puts the
        // worker in a new group of its own, so a Ctrl+C at the terminal, which goes to the
        // foreground group, does not reach it.
        m_ok = m_ok && posix_spawnattr_setsigmask(&attributes, &none) == 0
            && posix_spawnattr_setsigdefault(&attributes, &all) == 0
            && posix_spawnattr_setpgroup(&attributes, 0) == 0
            && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF
                                                         | POSIX_SPAWN_SETPGROUP)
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

// Returns the folder with its trailing slash, "/usr/bin/" for "/usr/bin/program", so that callers
// can append a name directly; empty on failure.
std::string folderOfRunningExecutable()
{
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    // readlink neither ends the text with NUL nor reports truncation. A result that fills the
    // whole buffer may be cut short, so it counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size())
        return std::string();
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1);
}


// The result holds pointers, not copies: extra must stay alive and unchanged until posix_spawn has
// returned. A null pointer ends the list, as posix_spawn requires.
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

// Fits a wanted limit under the hard limit that this process has inherited. Zero means no limit is
// wanted, so any finite hard limit then applies. With a hard limit of 300, wanting 600 or 0 gives
// 300 and sets *inherited; wanting 300 gives 300 and leaves it false, since the caller's own
// setting decides.
std::uint64_t withinHardLimit(int resource, std::uint64_t wanted, bool *inherited)
{
    rlimit current{};
    *inherited = false;
    if (getrlimit(resource, &current) != 0 || current.rlim_max == RLIM_INFINITY)
        return wanted;
    if (wanted != 0 && wanted <= current.rlim_max)
        return wanted;
    *inherited = true;
    return current.rlim_max;
}


// sigabbrev_np gives "SEGV" without the prefix, and null for a number it has no abbreviation for.
std::string signalName(int signalNumber)
{
    const char *abbreviation = sigabbrev_np(signalNumber);
    return abbreviation ? std::string("SIG") + abbreviation
                        : "signal " + std::to_string(signalNumber);
}

// Rounds to the nearest whole unit by adding half of one before the shift: 1572864 bytes, one and
// a half, become "2 MB".
std::string mebibytes(std::uint64_t bytes)
{
    return std::to_string((bytes + (1u << 19)) >> 20) + " MB";
}

double cpuSecondsOf(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

    // Compares with the limits as requested, not as lowered by inherited ones; otherwise a worker
    // under a lowered limit would never match and the reserve would be useless. The time limit is
    // left out because the parent enforces it, reading it anew for each job.
    bool startedUnder(const std::string &executable, const Limits &limits) const
    {
        return executable == m_executable
            && limits.cpuSeconds == m_requested.cpuSeconds
            && limits.addressSpaceBytes == m_requested.addressSpaceBytes
            && limits.outputBytes == m_requested.outputBytes;
    }
    // True until the process has been reaped, so a worker that has died unnoticed still counts as
    // running. hasEnded() asks the kernel.
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Whether it ended on its own, or was ended, while it waited.
    bool hasEnded();
    // Once it has ended: the most memory it held, in bytes.
    std::uint64_t peakMemory() const { return std::uint64_t(m_usage.ru_maxrss) * 1024; }
    // Why the last job failed, when the worker did not say it itself.
    const std::string &detail() const { return m_detail; }
    const LimitsInForce &limitsInForce() const { return m_limits; }

    // Gives the worker the job and waits for its result. A job that ends the worker
    // counts only once the worker has ended cleanly.
    Error run(const std::vector<std::string> &job, const std::vector<int> &descriptors,
              const ChannelWait &wait);
    // Whether the last job's answer said that a sidecar was left out.
    bool sidecarIgnored() const { return m_sidecarIgnored; }

private:
    // Closed also covers a failed wait or receive. GivenUp means that the caller's wait function
    // returned an error with errno set to ECANCELED.
    enum class Reply { Message, Closed, OutOfTime, GivenUp };

    WorkerProcess(pid_t pid, Descriptor channel, std::string executable, const Limits &requested,
                  const LimitsInForce &limits)
        : m_pid(pid), m_channel(std::move(channel)), m_executable(std::move(executable)),
          m_requested(requested), m_limits(limits)
    {
    }
    bool send(const std::vector<std::string> &job, const std::vector<int> &descriptors);
    Reply receive(const ChannelWait &wait, Clock::time_point deadline, unsigned char *bytes,
                  std::size_t *size);
    bool waitForCleanEnd(const ChannelWait &wait, Clock::time_point deadline, bool *outOfTime,
                         bool *givenUp);
    bool reapWithin(Clock::time_point deadline);
    Error outOfTime();
    Error failure(const machine::OomKills &killsBefore, Clock::time_point deadline);
    Error nonsense(const char *what);
    Error causeOfEnd(const machine::OomKills &killsBefore);
    void end();

    // Positive while there is a process to reap, -1 afterwards. Each wait4 and kill depends on
    // this: -1 would mean any child to wait4, and every process we may signal to kill.
    pid_t m_pid;
    Descriptor m_channel;
    std::string m_executable;
    Limits m_requested;
    LimitsInForce m_limits;
    int m_status = 0;       // once reaped
    rusage m_usage{};
    std::string m_detail;
    bool m_sidecarIgnored = false;
};

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string &executable,
                                                    const Limits &limits)
{
    if (executable.empty())
        return nullptr;
    const std::vector<std::string> extraEnvironment =
        seams::extraEnvironment ? seams::extraEnvironment() : std::vector<std::string>();
    const LimitsInForce effective = isolation::limitsInForce(limits);
    std::vector<std::string> arguments{executable, std::to_string(channelFd),
                                       std::to_string(effective.limits.cpuSeconds),
                                       std::to_string(effective.limits.addressSpaceBytes),
                                       std::to_string(effective.limits.outputBytes)};
    // These pointers lead into the strings of arguments, which must not change before the spawn.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int ends[2];
    // Sequenced packets keep message boundaries, so one receive yields one whole answer.
    // Close-on-exec keeps both ends out of other programs started meanwhile; the dup2 in
    // SpawnSetup gives the worker its own copy.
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
        new WorkerProcess(pid, std::move(ours), executable, limits, effective));
}

// Never blocks. When it reaps the process it also fills m_status and m_usage, which causeOfEnd()
// and peakMemory() read; later calls return true without asking again.
bool WorkerProcess::hasEnded()
{
    if (m_pid > 0 && wait4(m_pid, &m_status, WNOHANG, &m_usage) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

// Whether the worker has ended on its own by the deadline; reaped if so.
bool WorkerProcess::reapWithin(Clock::time_point deadline)
{
    // Looks at the process before the clock, so even a deadline already past allows one attempt.
    // The caller must make sure that m_pid is positive.
    for (;;) {
        const pid_t ended = wait4(m_pid, &m_status, WNOHANG, &m_usage);
        if (ended == m_pid) {
            m_pid = -1;
            return true;
        }
        if (ended < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

WorkerProcess::Reply WorkerProcess::receive(const ChannelWait &wait, Clock::time_point deadline,
                                            unsigned char *bytes, std::size_t *size)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0)
            return Reply::OutOfTime;
        // The cast above drops fractions of a millisecond, and the added one makes up for it: with
        // 2.4 ms left the wait is 3 ms, not 2, so it does not return just short of the deadline.
        const int ready = waitReadable(wait, m_channel.get(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 && errno == ECANCELED)
            return Reply::GivenUp;
        if (ready < 0)
            return Reply::Closed;
        // A wait that ends with nothing to read does not decide anything: the next pass measures
        // the time left again, so a wait function may return early as often as it likes.
        if (ready == 0)
            continue;

        // MSG_TRUNC returns the message's real length even when it is longer than the buffer. An
        // answer of 3000 bytes gives 3000 with 1025 of them stored, and run() rejects it by size.
        // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline.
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
bool WorkerProcess::waitForCleanEnd(const ChannelWait &wait, Clock::time_point deadline,
                                    bool *outOfTime, bool *givenUp)
{
    unsigned char extra[replyRoom];
    std::size_t size = 0;
    const Reply reply = receive(wait, deadline, extra, &size);
    *outOfTime = reply == Reply::OutOfTime;
    *givenUp = reply == Reply::GivenUp;
    // Another message is as wrong here as a timeout: only the closed channel may follow the last
    // result.
    if (reply != Reply::Closed)
        return false;
    // A worker that has closed its end may still be busy ending, or may not end at all.
    if (!reapWithin(deadline)) {
        *outOfTime = true;
        return false;
    }
    return WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
}

// Builds one packet from the fields, each ended by NUL, so {"probe"} is sent as 6 bytes. False
// means that the job was not handed over, either because it breaks the protocol's bounds or
// because the socket refused it.
bool WorkerProcess::send(const std::vector<std::string> &job, const std::vector<int> &descriptors)
{
    std::string message;
    for (const std::string &field : job) {
        message += field;
        message += '\0';
    }
    // The descriptor count must be checked before the copy below, since the control buffer has
    // room for maxDescriptors and no more.
    if (message.size() > protocol::jobRoom || descriptors.empty()
        || descriptors.size() > protocol::maxDescriptors)
        return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * protocol::maxDescriptors)] = {};
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    // CMSG_SPACE includes the padding after the data and CMSG_LEN does not. For three descriptors
    // on a 64-bit system that is 32 bytes here against 28 in cmsg_len.
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr *rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    ssize_t sent;
    // With MSG_NOSIGNAL a worker that has already gone shows as an error from sendmsg instead of a
    // SIGPIPE that could end the whole program.
    do
        sent = sendmsg(m_channel.get(), &header, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

Error WorkerProcess::run(const std::vector<std::string> &job, const std::vector<int> &descriptors,
                         const ChannelWait &wait)
{
    m_detail.clear();
    m_sidecarIgnored = false;
    // One deadline covers the answer and, for a develop job, the worker's exit after it, so the
    // two together cannot take longer than the time limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(isolation::limits().timeLimitMs);
    // Taken before the job is sent, so that causeOfEnd() can tell whether the count has changed
    // during it.
    const machine::OomKills killsBefore = machine::oomKills();
    // A worker that is gone already cannot take the job.
    if (!send(job, descriptors))
        return failure(killsBefore, deadline);

    if (seams::jobGiven)
        seams::jobGiven(m_pid, job.front());

    unsigned char reply[replyRoom];
    std::size_t size = 0;
    std::uint32_t code = 0;
    switch (receive(wait, deadline, reply, &size)) {
    case Reply::OutOfTime:
        return outOfTime();
    case Reply::Closed:
        return failure(killsBefore, deadline);
    case Reply::GivenUp:
        // The worker may still be busy with the abandoned job. Left alive, it could send that
        // job's answer when the next one is waiting for its own.
        end();
        return Error::Internal;
    case Reply::Message:
        // The local buffer is one byte larger than the protocol allows, so 1025 bytes and more are
        // recognised as too long; fewer than 4 cannot hold the code.
        if (size < protocol::replySize || size > protocol::replyRoom)
            return nonsense("the worker's answer is no result");
        // The bytes are copied in the machine's own order, which both processes share.
        std::copy(reply, reply + sizeof code, reinterpret_cast<unsigned char *>(&code));
        m_sidecarIgnored = (code & protocol::sidecarIgnored) != 0;
        // The flag must be removed before the check: 0x80000003 is code 3 with a sidecar left out,
        // and would not pass as a code with the bit still set.
        code &= ~protocol::sidecarIgnored;
        if (!isErrorCode(code))
            return nonsense("the worker answered an unknown result");
        m_detail = protocol::cleanDetail(reinterpret_cast<const char *>(reply) + sizeof code,
                                         size - sizeof code);
        break;
    }
    // Even an answer of Ok is discarded when the worker then fails to end cleanly.
    if (protocol::endsWorker(job.front())) {
        bool timeIsUp = false, givenUp = false;
        if (!waitForCleanEnd(wait, deadline, &timeIsUp, &givenUp)) {
            if (givenUp) {
                end();
                return Error::Internal;
            }
            if (timeIsUp)
                return outOfTime();
            // Still unreaped here means that it sent a further message instead of closing the
            // channel. Otherwise it has ended with a bad status, which is looked into next.
            if (m_pid > 0)
                return nonsense("the worker went on after its result");
            return causeOfEnd(killsBefore);
        }
    }
    return static_cast<Error>(code);
}

Error WorkerProcess::outOfTime()
{
    ++workersTimedOut;
    end();
    // The value is in milliseconds until the division: 90000 is reported as "90 s", 1500 as "1500
    // ms".
    const std::uint32_t seconds = isolation::limits().timeLimitMs;
    m_detail = seconds % 1000 == 0 ? "no result within " + std::to_string(seconds / 1000) + " s"
                                   : "no result within " + std::to_string(seconds) + " ms";
    return Error::StoppedTimeLimit;
}

// The worker has failed the job: once it has ended (a worker that closed its channel is
// busy ending, one that answered nonsense is ended now), its status says why.
Error WorkerProcess::failure(const machine::OomKills &killsBefore, Clock::time_point deadline)
{
    ++workersCrashed;
    // A dead process closes its channel a moment before its parent can reap it.
    constexpr auto endingTime = std::chrono::milliseconds(1000);
    // Waits for the exit for one second at most, and less when the job's deadline comes first. A
    // worker that outlasts this is killed, and its status is not consulted because the SIGKILL
    // would be ours.
    if (m_pid > 0 && !reapWithin(std::min(deadline, Clock::now() + endingTime))) {
        end();
        if (m_detail.empty())
            m_detail = "the worker closed its channel without ending";
        return Error::DamagedFile;
    }
    return causeOfEnd(killsBefore);
}

Error WorkerProcess::nonsense(const char *what)
{
    ++workersCrashed;
    // Ended before the next job can reach it: a worker that breaks the protocol is not used again.
    end();
    m_detail = what;
    return Error::DamagedFile;
}

Error WorkerProcess::causeOfEnd(const machine::OomKills &killsBefore)
{
    WorkerEnd ending{m_status, cpuSecondsOf(m_usage), false, 0};
    // The OOM killer uses SIGKILL, so the kill count and the cgroup are looked up for that signal
    // alone.
    if (WIFSIGNALED(m_status) && WTERMSIG(m_status) == SIGKILL) {
        ending.oomKilled = machine::oomKills() != killsBefore;
        ending.cgroupMemoryLimit = machine::cgroup().memoryLimit;
    }
    return isolation::causeOfEnd(ending, m_limits, &m_detail);
}

void WorkerProcess::end()
{
    if (m_pid > 0) {
        // SIGKILL cannot be caught or ignored, so the blocking wait4 that follows has an end to
        // wait for. Reaping leaves no zombie, and calling end() again does nothing.
        kill(m_pid, SIGKILL);
        while (wait4(m_pid, &m_status, 0, &m_usage) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
    m_channel.reset();
}

// timeLimitMs passes through unchanged, since no resource limit of the system stands for elapsed
// time.
LimitsInForce limitsInForce(const Limits &wanted)
{
    LimitsInForce effective{wanted};
    Limits &limits = effective.limits;
    limits.cpuSeconds = static_cast<std::uint32_t>(
        withinHardLimit(RLIMIT_CPU, wanted.cpuSeconds, &effective.cpuInherited));
    limits.addressSpaceBytes =
        withinHardLimit(RLIMIT_AS, wanted.addressSpaceBytes, &effective.addressSpaceInherited);
    limits.outputBytes =
        withinHardLimit(RLIMIT_FSIZE, wanted.outputBytes, &effective.outputInherited);
    return effective;
}

// Maps a wait status to an Error, the most specific cause first. SIGKILL may come from the CPU
// limit, the OOM killer or another process, so those tests must keep their order: the last one
// accepts any SIGKILL. Limits inherited from the user's shell get an Error of their own, because
// the file is not to blame.
Error causeOfEnd(const WorkerEnd &ending, const LimitsInForce &limits, std::string *detail)
{
    const int status = ending.status;
    if (WIFEXITED(status)) {
        *detail = "the worker ended without a result (exit status "
            + std::to_string(WEXITSTATUS(status)) + ")";
        return Error::DamagedFile;
    }
    if (!WIFSIGNALED(status))
        return Error::DamagedFile;
    // For SIGKILL the CPU time used decides, with half a second of tolerance. Under a limit of 60
    // s, 59.6 s used counts as the limit reached, while 59.2 s leaves the signal to the tests
    // further down.
    const int signalNumber = WTERMSIG(status);
    const std::string name = signalName(signalNumber);
    // The kernel sends SIGXCPU at the soft CPU limit and SIGKILL at the hard one.
    if (signalNumber == SIGXCPU
        || (signalNumber == SIGKILL && limits.limits.cpuSeconds != 0
            && ending.cpuSeconds + 0.5 >= limits.limits.cpuSeconds)) {
        const std::string limit =
            "CPU time limit of " + std::to_string(limits.limits.cpuSeconds) + " s";
        *detail = limits.cpuInherited ? limit + ", ulimit -t" : limit;
        return limits.cpuInherited ? Error::StoppedByInheritedLimit : Error::StoppedTimeLimit;
    }
    if (signalNumber == SIGXFSZ) {
        const std::string limit = "file size limit of " + mebibytes(limits.limits.outputBytes);
        if (limits.outputInherited) {
            *detail = limit + ", ulimit -f";
            return Error::StoppedByInheritedLimit;
        }
        *detail = "the output passed the " + limit;
        return Error::DamagedFile;
    }
    if (signalNumber == SIGKILL && ending.oomKilled) {
        *detail = ending.cgroupMemoryLimit != 0
            ? "cgroup limit " + mebibytes(ending.cgroupMemoryLimit)
            : "the machine's memory is used up";
        return Error::StoppedOutOfMemory;
    }
    if (signalNumber == SIGKILL || signalNumber == SIGTERM || signalNumber == SIGINT
        || signalNumber == SIGHUP || signalNumber == SIGQUIT) {
        *detail = name;
        return Error::StoppedFromOutside;
    }
    // An allocation refused under a lowered address-space limit ends the worker so.
    if (limits.addressSpaceInherited
        && (signalNumber == SIGABRT || signalNumber == SIGSEGV || signalNumber == SIGBUS)) {
        *detail = "address space limit of " + mebibytes(limits.limits.addressSpaceBytes)
            + ", ulimit -v; the worker ended by " + name;
        return Error::StoppedByInheritedLimit;
    }
    *detail = "the worker crashed (" + name + ")";
    return Error::DamagedFile;
}

namespace {

// Guards the reserve and reserveWanted. settingsMutex may be taken while this one is held, as
// keepWorkerReady() does through limits(); taking them the other way round could deadlock.
std::mutex reserveMutex;
bool reserveWanted = false;
std::unique_ptr<WorkerProcess> reserve;

// The worker in reserve when it suits the settings in force, else a new one.
std::unique_ptr<WorkerProcess> takeWorker(bool ownWorker)
{
    const Limits wanted = limits();
    const std::string executable = workerExecutable();
    if (ownWorker)
        return WorkerProcess::start(executable, wanted);
    std::unique_ptr<WorkerProcess> worker;
    {
        // Held just for the move. Once taken out, the worker belongs to this thread alone and can
        // be checked, or killed and reaped, without holding up others.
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
        // Asked again under the lock, since another thread may have filled the reserve or
        // keepWorkerReady(false) may have run meanwhile.
        if (reserveWanted && !reserve)
            reserve = WorkerProcess::start(executable, wanted);
    }
    return worker;
}

} // namespace

Limits defaultLimits()
{
    // The fields are in milliseconds, seconds, bytes and bytes. The ull factors force 64-bit
    // arithmetic: 4096 MB is 4294967296 bytes, one more than 32 bits can hold.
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
    // Workers already started keep their resource limits, and one in reserve that no longer
    // matches is dropped when it is next taken. A new time limit applies from the next job on.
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
    if (folder.empty())
        return std::string();
    // Installed, the worker lives in libexec; in the build tree, beside the program.
    const std::string installed =
        folder + VELLORAN_WORKER_FROM_PROGRAMS "/velloran-imaging-worker";
    // The fallback is returned without a check, so a worker missing from both places shows when it
    // is started.
    if (access(installed.c_str(), X_OK) == 0)
        return installed;
    return folder + "velloran-imaging-worker";
}

void setWorkerExecutable(const std::string &path)
{
    // An empty path goes back to looking for the worker relative to the running program.
    std::lock_guard<std::mutex> lock(settingsMutex);
    chosenWorker() = path;
}

void keepWorkerReady(bool on)
{
    // Declared before the lock so that it is destroyed after the unlock: ending the process waits
    // for its exit, and other threads need not wait for that too.
    std::unique_ptr<WorkerProcess> unwanted;
    std::lock_guard<std::mutex> lock(reserveMutex);
    reserveWanted = on;
    if (!on)
        unwanted = std::move(reserve);
    else if (!reserve)
        reserve = WorkerProcess::start(workerExecutable(), limits());
}

// A wait function stands in for poll and must keep its results: positive when readable, 0 when the
// time is up, negative with errno set on failure.
int waitReadable(const ChannelWait &wait, int descriptor, int timeoutMs)
{
    if (wait)
        return wait(descriptor, timeoutMs);
    pollfd waiting{descriptor, POLLIN, 0};
    return poll(&waiting, 1, timeoutMs);
}

WorkerCounts workerCounts()
{
    return WorkerCounts{workersStarted, workersCrashed, workersTimedOut};
}

bool endedThroughNoFaultOfTheFile(Error error)
{
    return error == Error::StoppedOutOfMemory || error == Error::StoppedFromOutside;
}

ImageWorker::ImageWorker(WorkerOptions options) : m_options(std::move(options)) {}
// Defined here, where WorkerProcess is a complete type, as destroying m_process requires.
ImageWorker::~ImageWorker() = default;

Error ImageWorker::run(const std::vector<std::string> &job, const std::vector<int> &descriptors)
{
    m_detail.clear();
    // A worker that has answered a probe is still running and takes the develop job that follows;
    // after a develop job the next call gets another one.
    if (!m_process || !m_process->running()) {
        m_process = takeWorker(m_options.ownWorker);
        if (!m_process) {
            m_detail = "the worker " + workerExecutable() + " cannot be started";
            return Error::Internal;
        }
        // The threads that the worker starts for the job inherit it.
        if (m_options.nice != 0)
            setpriority(PRIO_PROCESS, static_cast<id_t>(m_process->pid()), m_options.nice);
    }
    Error result = m_process->run(job, descriptors, m_options.wait);
    m_sidecarIgnored = m_process->sidecarIgnored();
    if (result != Error::Ok && m_detail.empty())
        m_detail = m_process->detail();
    // Under a lowered address-space limit the pipeline's own report of memory running
    // out means that limit.
    if (result == Error::OutOfMemory && m_process->limitsInForce().addressSpaceInherited) {
        result = Error::StoppedByInheritedLimit;
        m_detail = "address space limit of "
            + mebibytes(m_process->limitsInForce().limits.addressSpaceBytes) + ", ulimit -v";
    }
    // The peak is known once the process has been reaped, and has to be read before the object
    // goes.
    if (!m_process->running()) {
        m_peakMemory = m_process->peakMemory();
        m_process.reset();
    }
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
    // Checked before the output is truncated, so a refused call leaves the file as it was.
    if (sidecars.size() > protocol::maxSidecars)
        return Error::BadArgument;
    // An earlier attempt may have left part of a picture, and the worker shares the
    // file's position with us.
    if (ftruncate(outputFd, 0) != 0 || lseek(outputFd, 0, SEEK_SET) != 0)
        return Error::OutputUnwritable;
    // The worker tells the descriptors apart by position alone: input, output, then the sidecars
    // in the order in which they are merged.
    std::vector<int> descriptors{inputFd, outputFd};
    descriptors.insert(descriptors.end(), sidecars.begin(), sidecars.end());
    std::vector<std::string> job{protocol::developJob,
                                 std::to_string(static_cast<std::uint32_t>(type)),
                                 std::to_string(settings.jpegQuality),
                                 std::to_string(settings.reserved1),
                                 std::to_string(settings.reserved2)};
    // Zero leaves the field out, which lets the worker use as many threads as the cores allow;
    // 5000 is sent as 1024.
    if (m_options.threads > 0)
        job.push_back(std::to_string(
            std::min<unsigned long long>(m_options.threads, protocol::maxThreads)));
    return run(job, descriptors);
}

} // namespace imaging::isolation
