// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Decoding and developing a RAW file run in a worker process of their own: LibRaw
// has a long record of crashes and endless loops on damaged files, and a crash or a
// hang inside the program would take the user's queue and log with it. The worker
// runs under limits on memory, CPU time and output size, each within the hard limit
// that the program itself was started with; the parent ends it after a wall-clock
// time limit. A worker that ends abnormally is one failed file, with the cause told
// apart: a crash or a bad answer is Error::DamagedFile, a time or CPU limit
// StoppedTimeLimit, the OOM killer StoppedOutOfMemory, a signal from outside
// StoppedFromOutside, a limit the program inherited StoppedByInheritedLimit; detail()
// says more.
//
// Each image gets a worker of its own, which checks the file when the image is made
// and develops it when it is saved; no two files ever share a process. The worker is
// confined (worker/sandbox.h): it gets its input and its output as open files and can
// open nothing itself. It runs in a process group of its own, so that a signal to the
// program's group (Ctrl-C on a terminal, a script's kill 0) reaches only the program,
// which ends its workers as it sees fit; a worker dies with the program in any case.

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

// What a limit of a worker is set to: the one asked for, unless the program was started
// under a lower hard limit, which no unprivileged process may raise.
struct LimitsInForce {
    Limits limits;
    bool cpuInherited = false;
    bool addressSpaceInherited = false;
    bool outputInherited = false;
};
LimitsInForce limitsInForce(const Limits &wanted);

// How a worker that gave no valid result ended, and the cause that tells: the code of the
// failure, with its words in *detail.
struct WorkerEnd {
    int status;                         // as waitpid() gives it
    double cpuSeconds;                  // all its threads together
    bool oomKilled;                     // the OOM killer's count rose while it ran
    std::uint64_t cgroupMemoryLimit;    // the memory limit it ran under, 0: none
};
Error causeOfEnd(const WorkerEnd &ending, const LimitsInForce &limits, std::string *detail);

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

// How a job waits for its worker's channel to become readable: like poll() on that one
// descriptor, answering > 0 once it is readable and 0 after timeoutMs. An answer < 0
// with errno ECANCELED gives the job up: it fails with Error::Internal and its worker
// is ended. Null: a plain poll().
using ChannelWait = std::function<int(int descriptor, int timeoutMs)>;
int waitReadable(const ChannelWait &wait, int descriptor, int timeoutMs);

// How the worker of an image is run.
struct WorkerOptions {
    ChannelWait wait;
    // The nice value of the worker (0: as the program's own), so that work done ahead
    // never takes the CPU from the window.
    int nice = 0;
    // A worker started for this image alone, leaving the reserve alone: a worker dies
    // with the thread that started it, so a thread that ends while the program goes on
    // must not start the reserve that others take.
    bool ownWorker = false;
    // The most threads a development takes (0: as many as the cores allow, at most
    // eight). Where several workers share the cores, threads of one worker would only
    // take turns with the others', each with buffers of its own.
    unsigned threads = 0;
};

// The worker of one image. Each job answers the worker's result, the cause of its end
// when it ended abnormally or out of time (see above), or Internal when it could not
// be started. A develop job ends the worker; a job after that, or after a failure,
// gets a new one.
class ImageWorker
{
public:
    explicit ImageWorker(WorkerOptions options = WorkerOptions());
    ~ImageWorker();     // ends the worker
    ImageWorker(const ImageWorker &) = delete;
    ImageWorker &operator=(const ImageWorker &) = delete;

    // Checks that the open file inputFd is a RAW image the worker can develop.
    Error probe(int inputFd);
    // Develops it into outputFd, an open file that it empties first. On failure the
    // output may hold anything and must be discarded.
    Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality);
    // The cause of the last failed job, in the words of the library or the system that
    // found it ("LibRaw: unexpected end of file") or of how the worker ended ("SIGTERM",
    // "CPU time limit of 240 s"); empty after success and where nothing more is known.
    const std::string &detail() const { return m_detail; }
    // The most memory that a worker of this image held at once, in bytes, once it has
    // ended; 0 before.
    std::uint64_t peakMemory() const { return m_peakMemory; }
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

    WorkerOptions m_options;
    std::unique_ptr<WorkerProcess> m_process;
    std::string m_detail;
    std::uint64_t m_peakMemory = 0;
    bool m_sidecarIgnored = false;
};

// Failures that mean the worker was ended through no fault of the file (the OOM
// killer, a signal from outside): one more attempt may succeed.
bool endedThroughNoFaultOfTheFile(Error error);

// Counts over the life of the process.
struct WorkerCounts {
    std::uint64_t started;      // including the ones kept in reserve
    std::uint64_t crashed;      // ended by a signal, a limit or without a valid result
    std::uint64_t timedOut;     // ended by the parent at the time limit
};
WorkerCounts workerCounts();

} // namespace imaging::isolation
