// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Decoding and developing a RAW file run in a worker process of their own: LibRaw
// has a long record of crashes and endless loops on damaged files, and a crash or a
// hang inside the program would take the user's queue and log with it. The worker
// runs under limits on memory, CPU time and output size; the parent ends it after a
// wall-clock time limit. A worker that crashes, is killed or runs out of time is one
// failed file with Error::DamagedFile.
//
// Each image gets a worker of its own, which checks the file when the image is made
// and develops it when it is saved; no two files ever share a process. The worker is
// confined (worker/sandbox.h): it gets its input and its output as open files and can
// open nothing itself.

#include "velloran/imaging.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace imaging::isolation {

struct Limits {
    std::uint32_t timeLimitMs;          // wall clock, for each job from the moment it is given
    std::uint32_t cpuSeconds;           // all the worker's threads together
    std::uint64_t addressSpaceBytes;    // 0: no limit
    std::uint64_t outputBytes;          // the largest file the worker may write
};

// The build-time defaults (generous for a real file), and the limits in force. A job
// gets the time limit in force when it is given; a worker keeps the other limits that
// were in force when it started, and one started under other limits is not used.
Limits defaultLimits();
Limits limits();
void setLimits(const Limits &limits);

// The worker executable: the one set here, else velloran-imaging-worker in the folder
// of the running executable, and never any other.
std::string workerExecutable();
void setWorkerExecutable(const std::string &path);

// While on, one started worker waits in reserve, so that the next image does not wait
// for a process to start and load its libraries; each image that takes it starts the
// next. The library turns it on when it is initialised and off when it is terminated.
void keepWorkerReady(bool on);

class WorkerProcess;

// The worker of one image. Each job answers the worker's result, DamagedFile when the
// worker ended abnormally or out of time, or Internal when it could not be started. A
// develop job ends the worker; a job after that, or after a failure, gets a new one.
class ImageWorker
{
public:
    ImageWorker();
    ~ImageWorker();     // ends the worker
    ImageWorker(const ImageWorker &) = delete;
    ImageWorker &operator=(const ImageWorker &) = delete;

    // Checks that the open file inputFd is a RAW image the worker can develop.
    Error probe(int inputFd);
    // Develops it into outputFd, an open file that it empties first. On failure the
    // output may hold anything and must be discarded.
    Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality);
    // The same with the TIFF fields of the settings as well.
    Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings);
    // The same with the RAW file's XMP sidecars (protocol::maxSidecars at most), open
    // files that the worker merges into the output's XMP.
    Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings,
                         const std::vector<int> &sidecars);
    // Whether the last develop left out a sidecar that did not parse.
    bool sidecarIgnored() const { return m_sidecarIgnored; }

private:
    Error run(const std::vector<std::string> &job, const std::vector<int> &descriptors);

    std::unique_ptr<WorkerProcess> m_process;
    bool m_sidecarIgnored = false;
};

// What tests and benchmarks watch and change (isolationtesting.h); the program itself
// leaves it alone.
struct Instrumentation {
    std::function<void(int pid, const std::string &job)> jobHook;
    bool sandboxed = true;
    std::vector<std::string> extraEnvironment;  // "NAME=value", after the fixed ones
};
Instrumentation instrumentation();
void setInstrumentation(const Instrumentation &instrumentation);

// Counts over the life of the process.
struct WorkerCounts {
    std::uint64_t started;      // including the ones kept in reserve
    std::uint64_t crashed;      // ended by a signal, a limit or without a valid result
    std::uint64_t timedOut;     // ended by the parent at the time limit
};
WorkerCounts workerCounts();

// How the calling thread waits for a descriptor to become readable, in particular a
// worker's channel: like poll() on that one descriptor, answering > 0 once it is
// readable and 0 after timeoutMs. An answer < 0 with errno ECANCELED gives the job up:
// it fails with Error::Internal and its worker is ended. A thread without one polls.
using ChannelWait = std::function<int(int descriptor, int timeoutMs)>;
void setChannelWait(ChannelWait wait);
// Waits for the descriptor through the calling thread's ChannelWait.
int waitReadable(int descriptor, int timeoutMs);

// The nice value of the workers that take jobs from the calling thread (0: as the
// program's own), so that work done ahead never takes the CPU from the window.
void setWorkerNice(int nice);
// On, the calling thread starts a worker of its own for each image and leaves the
// reserve alone: a worker dies with the thread that started it, so a thread that ends
// while the program goes on must not start the reserve that others take.
void setOwnWorkers(bool on);

} // namespace imaging::isolation
