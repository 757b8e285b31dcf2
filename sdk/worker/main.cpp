// velloran-imaging-worker: decodes and develops one RAW file for the imaging library,
// which starts it for every file (see isolation.h and workerjob.h). Not meant to be
// started by hand.

#include "workerjob.h"

int main(int argc, char **argv)
{
    imaging::worker::Job job;
    if (!imaging::worker::startJob(argc, argv, &job))
        return 2;
    imaging::worker::reportResult(job, imaging::worker::runPipelineJob(job));
    return 0;
}
