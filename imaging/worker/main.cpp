// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-imaging-worker: checks, decodes and develops one RAW file for the imaging
// library, which starts a worker for every image (see isolation.h and workerjob.h).
// Not meant to be started by hand.

#include "workerjob.h"

int main(int argc, char **argv)
{
    return imaging::worker::serveJobs(argc, argv);
}
