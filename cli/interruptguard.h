// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <signal.h>

// Turns Ctrl-C (SIGINT), SIGTERM, SIGHUP and a closed standard output (SIGPIPE) into
// a request to stop: the first such signal is recorded, and a descriptor becomes
// readable so that a wait can notice it at once. A second SIGINT, SIGTERM or SIGHUP
// ends the program the default way. One guard per process.
class InterruptGuard
{
public:
    InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    bool interrupted() const;
    // Readable from the first signal on.
    int descriptor() const;
    // 128 + the signal's number, the shell's status for a program ended by it.
    int exitStatus() const;

    // While it lives, the calling thread blocks these signals, and every thread it
    // starts keeps them blocked for good: a helper thread is never interrupted in a
    // system call, and the signals reach the thread that waits for them.
    class BlockedInNewThreads
    {
    public:
        BlockedInNewThreads();
        ~BlockedInNewThreads();
        BlockedInNewThreads(const BlockedInNewThreads &) = delete;
        BlockedInNewThreads &operator=(const BlockedInNewThreads &) = delete;

    private:
        sigset_t m_before;
    };
};
