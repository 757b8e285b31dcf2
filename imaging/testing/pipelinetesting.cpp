// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipelinetesting.h"

#include "bayerdevelopment.h"
#include "threadingseam.h"

namespace imaging::testing {

void setThreadCount(unsigned count)
{
    threadingseam::threadCount = count;
}

void refuseThreadStarts(unsigned first, unsigned count)
{
    threadingseam::refusedFirst = 0;
    // Numbering begins again here, so after refuseThreadStarts(2, 3) the next start passes as 1,
    // and 2, 3 and 4 fail.
    threadingseam::starts = 0;
    threadingseam::refusedCount = count;
    // Stored last, when the counter and the length of the range are already the new ones.
    threadingseam::refusedFirst = first;
}

unsigned threadStartsTried()
{
    return threadingseam::starts;
}

void usePlainDevelopment(bool plain)
{
    developmentseam::plainOnly = plain;
}

} // namespace imaging::testing
