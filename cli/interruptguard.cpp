// SPDX-License-Identifier: GPL-3.0-or-later
#include "interruptguard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

volatile sig_atomic_t caughtSignal = 0;
int wakeUp[2] = {-1, -1};

extern "C" void onSignal(int signalNumber)
{
    if (caughtSignal != 0) {
        // Every further write to a closed output raises SIGPIPE again; only a second
        // request to stop is meant to end the program at once.
        if (signalNumber == SIGPIPE)
            return;
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return;
    }
    caughtSignal = signalNumber;
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeUp[1], &byte, 1);
    errno = savedErrno;
}

// Linux: the parent's process id is the fourth field of /proc/PID/stat, after the
// command name in parentheses (which may itself hold blanks and parentheses).
void endChildProcesses()
{
    const pid_t self = getpid();
    DIR *processes = opendir("/proc");
    if (!processes)
        return;
    while (const dirent *entry = readdir(processes)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char stat[512];
        const ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0)
            continue;
        stat[got] = '\0';
        const char *afterName = std::strrchr(stat, ')');
        long parent = 0;
        if (afterName && std::sscanf(afterName + 1, " %*c %ld", &parent) == 1 && parent == self)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(processes);
}

} // namespace

InterruptGuard::InterruptGuard()
{
    if (pipe2(wakeUp, O_CLOEXEC) != 0)
        wakeUp[0] = wakeUp[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read of a --from-file list returns and sees the stop.
    for (const int signalNumber : handledSignals)
        sigaction(signalNumber, &action, nullptr);
    m_watcher = std::thread([this] { watch(); });
}

InterruptGuard::~InterruptGuard()
{
    m_quit = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = write(wakeUp[1], &byte, 1);
    m_watcher.join();
}

bool InterruptGuard::interrupted() const
{
    return caughtSignal != 0;
}

int InterruptGuard::exitStatus() const
{
    return 128 + caughtSignal;
}

void InterruptGuard::watch()
{
    // Workers may still be starting while the run stops (the library keeps one in
    // reserve), so the children are ended again until the run is over.
    int timeout = -1;
    while (!m_quit) {
        pollfd waiting{wakeUp[0], POLLIN, 0};
        if (poll(&waiting, 1, timeout) > 0) {
            char bytes[16];
            [[maybe_unused]] const ssize_t got = read(wakeUp[0], bytes, sizeof bytes);
        }
        if (caughtSignal != 0 && !m_quit) {
            endChildProcesses();
            timeout = 10;
        }
    }
}
