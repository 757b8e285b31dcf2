// SPDX-License-Identifier: GPL-3.0-or-later
#include "interruptguard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Atomic, not volatile sig_atomic_t: a handler may run on any thread that has the signal
// unblocked, and another thread reads the flag.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
int wakeUp[2] = {-1, -1};

extern "C" void onSignal(int signalNumber)
{
    int none = 0;
    if (!caughtSignal.compare_exchange_strong(none, signalNumber)) {
        // Every further write to a closed output raises SIGPIPE again; only a second
        // request to stop is meant to end the program at once.
        if (signalNumber == SIGPIPE)
            return;
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return;
    }
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeUp[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

InterruptGuard::InterruptGuard()
{
    if (pipe2(wakeUp, O_CLOEXEC | O_NONBLOCK) != 0)
        wakeUp[0] = wakeUp[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking read of a --from-file list returns and sees the stop.
    for (const int signalNumber : handledSignals) {
        // A signal ignored on entry stays ignored (nohup, a shell's background job).
        struct sigaction before {};
        if (sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(signalNumber, &action, nullptr);
    }
}

bool InterruptGuard::interrupted() const
{
    return caughtSignal != 0;
}

int InterruptGuard::descriptor() const
{
    return wakeUp[0];
}

int InterruptGuard::exitStatus() const
{
    return 128 + caughtSignal;
}

InterruptGuard::BlockedInNewThreads::BlockedInNewThreads()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signalNumber : handledSignals)
        sigaddset(&blocked, signalNumber);
    pthread_sigmask(SIG_BLOCK, &blocked, &m_before);
}

InterruptGuard::BlockedInNewThreads::~BlockedInNewThreads()
{
    pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
}
