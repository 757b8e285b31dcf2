// velloran-imaging-worker: checks, decodes and develops one RAW file for the imaging
// library, which starts a worker for every image (see isolation.h and workerjob.h).
// Not meant to be started by hand.

#include "workerjob.h"

int main(int argc, char **argv)
{
    int channel = -1;
    if (!imaging::worker::startWorker(argc, argv, &channel))
        return 2;
    imaging::worker::Job job;
    while (imaging::worker::receiveJob(channel, &job)) {
        imaging::worker::reportResult(job, imaging::worker::runPipelineJob(job));
        if (imaging::worker::endsWorker(job))
            break;
    }
    return 0;
}
