// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-unconfined-worker: the imaging worker without its confinement, built for the
// benchmark that measures what the confinement costs. No program starts it.

#include "workerjob.h"

int main(int argc, char **argv)
{
    int channel = -1;
    if (const int status = imaging::worker::startWorker(argc, argv, &channel); status != 0)
        return status;
    return imaging::worker::answerJobs(channel);
}
