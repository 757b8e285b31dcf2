// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The look-ahead engine behind planConversions() (velloran/imaging.h): while the caller
// converts one file of its list, threads of this engine develop the next ones, each
// in a worker of its own. Each input is opened once, as an input stream opens it,
// and the worker reads that descriptor and writes an unnamed file in the output's folder
// (OutputFile), which has no name until a save takes it: a killed program leaves
// nothing. A save that reaches a conversion of the list takes its prepared file;
// everything else stays with the six operations.
//
// How much runs at once: at most maxJobs conversions (by default the cores the process
// may use, and no more than the memory budget holds workers of the largest peak
// measured so far), and no more than the budget allows by the estimate of each file's
// worker: the most memory per byte of RAW file that a worker of this process has
// needed, times the file's size (before any is measured, 16 times the size plus 16 MB:
// LibRaw holds four 16-bit channels per pixel, and a Canon RAW file takes one to two
// bytes per pixel). The budget is half of what the machine leaves the process
// (machine.h) when the list is planned, and a development starts only while its
// estimate also fits in half of what is left at that moment. Prepared files wait on
// disk, never in memory, at most two per job ahead of the caller, and only while the
// output's file system keeps room for them and for the caller's own file. Each
// development's worker takes the cores shared out among the developments that can run
// beside it, no more of them than files are left: one thread each on a long list, more
// for the last files and for a file alone. Descriptors are held only by the
// conversions under way and the prepared ones, so a list of any length needs no more
// than those, and there are no more jobs than half the descriptors the process has
// left can serve.

#include "inputfile.h"
#include "isolation.h"
#include "outputfile.h"
#include "velloran/imaging.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

namespace imaging::lookahead {

struct Conversion {
    std::string inputPath;     // UTF-8
    std::string outputPath;
    TargetType type;
    std::uint32_t jpegQuality;
    // SaveSettings' TIFF fields: a prepared result serves only the same ones.
    std::uint32_t tiffBitsPerChannel = 0;
    std::uint32_t tiffCompression = 0;
};

// What develops one conversion ahead: the worker of an image in the program.
class AheadWorker
{
public:
    virtual ~AheadWorker() = default;
    // Checks the open input and develops it into outputFd, an open empty file, with the
    // input's XMP sidecars (open files, sidecarfiles.h).
    virtual Error develop(int inputFd, int outputFd, const Conversion &conversion,
                          const std::vector<int> &sidecars) = 0;
    // As ImageWorker's.
    virtual const std::string &detail() const = 0;
    virtual std::uint64_t peakMemory() const = 0;
    virtual bool sidecarIgnored() const = 0;
};
using WorkerFactory =
    std::function<std::unique_ptr<AheadWorker>(const isolation::WorkerOptions &options)>;

// What the machine leaves the process when a list is planned.
struct Capacity {
    std::uint32_t cores;
    std::uint64_t memoryBytes;
    std::uint64_t descriptors = 0;      // that the process may still open; 0: no limit
};

struct EngineSetup {
    WorkerFactory makeWorker;                       // null: an ImageWorker
    std::function<Capacity()> capacity;             // null: as machine.h measures it
    // The memory the process may still take, read again before each development: other
    // programs in the same cgroup take their share meanwhile. Null: machine.h's.
    std::function<std::uint64_t()> memoryLeft;
    std::function<std::uint64_t(int folderFd)> freeSpace;   // null: fstatvfs's f_bavail
    // The leftovers of killed runs that the first development into a folder removes:
    // named temporary files made before this time (zero: processStart()).
    timespec leftoversMadeBefore{};
};

// Counts over the life of an engine, for tests and benchmarks.
struct Statistics {
    std::uint64_t started;     // developments begun ahead
    std::uint64_t prepared;    // of those, finished with a file
    std::uint64_t taken;       // prepared files that a save took
    std::uint64_t discarded;   // developments stopped or prepared files thrown away
    std::uint64_t peakJobs;    // the most developments that ran at once
    std::uint64_t waitingThreads; // threads of the current list that wait for work or room
};

class Engine
{
public:
    explicit Engine(EngineSetup setup = EngineSetup());
    ~Engine();      // shutdown()
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Replaces the list; waits for the threads of earlier lists to end first.
    void plan(std::vector<Conversion> conversions, std::uint32_t maxJobs);
    // Ends the work of the list except a conversion a save waits for, and removes every
    // prepared file. Returns at once; the threads end on their own.
    void stop();
    // stop(), then waits until every thread of the engine has ended.
    void shutdown();

    // Called by a save of conversion whose image has the file input open, into the
    // output stream's destination. When the conversion is on the list and was, or is
    // being, developed ahead from that same unchanged file, waits for it through wait
    // and answers true with *result: Ok once destination holds the prepared file (its
    // commit puts it in place under its own rules), or the failure that the file itself
    // caused (not a RAW image, a damaged file, a time limit), with its *detail. Answers false when
    // the caller has to develop the file itself: not on the list, other settings,
    // another or a changed input, or a failure that may not happen again (memory, disk,
    // no worker, a worker killed from outside). Conversions of the list before it are
    // dropped. A wait that ends in an error (ECANCELED: given up) ends the development
    // and answers true with Internal. *seconds, when given: how long the development
    // ahead took. sidecars: the identities of the XMP sidecars that the save found
    // (sidecarfiles.h), which the development ahead must have found too; a prepared file
    // made with others is not taken. *sidecarIgnored, when given: whether the development
    // ahead left one out as damaged.
    bool takePrepared(const Conversion &conversion, const FileIdentity &input,
                      OutputFile &destination, const isolation::ChannelWait &wait,
                      Error *result, std::string *detail, double *seconds = nullptr,
                      const std::vector<FileIdentity> &sidecars = {},
                      bool *sidecarIgnored = nullptr);

    // The input of a conversion on the list, as the engine opened it, into *fd (a
    // descriptor of the same open file, close-on-exec), while path still names that
    // file: the save reads what was developed ahead without opening it again. False when
    // the engine has no such input open.
    bool openedInput(const std::string &path, int *fd);

    // Whether a development ahead from the list has made a prepared file of the input
    // path from the file with this identity: that file is a RAW image the worker can
    // develop, as a probe would find it. A development of the path under way is waited
    // for through wait (as takePrepared() waits): a probe beside it would cost a worker
    // of its own, only to find what the development is about to show. A wait that ends
    // in an error answers false and ends the development, as it does for a save.
    bool preparedFrom(const std::string &path, const FileIdentity &input,
                      const isolation::ChannelWait &wait = nullptr);

    // Throws every prepared file away and gives up the developments under way, which
    // stay on the list to be developed again when there is room: for a save that found
    // the disk full.
    void discardPrepared();
    // While held, nothing is developed ahead and what runs is given up (and stays on
    // the list): a worker killed through no fault of its file gets its second attempt
    // alone.
    void hold();
    void release();

    std::uint32_t defaultJobs(std::size_t count) const;
    std::uint64_t memoryBudget() const;
    // The memory that a worker is expected to need for a RAW file of inputSize bytes.
    std::uint64_t memoryEstimate(std::uint64_t inputSize) const;

    Statistics statistics() const;

private:
    struct State;
    std::unique_ptr<State> m;
};

// The program's engine, and its calls as planConversions() and saveImage() make them.
Engine &engine();
void plan(std::vector<Conversion> conversions, std::uint32_t maxJobs);
void stop();
void shutdown();
std::uint32_t defaultJobs(std::size_t count);
std::uint64_t memoryBudget();
Statistics statistics();

} // namespace imaging::lookahead
