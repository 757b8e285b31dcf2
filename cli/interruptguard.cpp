// SPDX-License-Identifier: GPL-3.0-or-later
#include "interruptguard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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
