// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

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
};
