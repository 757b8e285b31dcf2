// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <thread>

// Turns Ctrl-C (SIGINT), SIGTERM, SIGHUP and a closed standard output (SIGPIPE) into
// a clean stop. The first such signal is recorded and every worker process of the
// imaging library is ended, so that the files in progress fail at once and the
// library removes their temporary files; the run sees interrupted() and stops. A
// second SIGINT, SIGTERM or SIGHUP ends the program the default way.
//
// The imaging library's workers are this program's only child processes: ending the
// children is ending the work in progress, whether the signal came from the terminal
// to the whole process group or to this process alone.
class InterruptGuard
{
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

    bool interrupted() const;
    // 128 + the signal's number, the shell's status for a program ended by it.
    int exitStatus() const;

private:
    void watch();

    std::atomic<bool> m_quit{false};
    std::thread m_watcher;
};
