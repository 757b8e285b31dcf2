// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The look-ahead engine behind planConversions() (velloran/imaging.h): while the caller
// converts one file of its list, threads of this engine develop the next ones, each
// in an ImageWorker of its own. Each input is opened once, as an input stream opens it,
// and the worker reads that descriptor and writes an unnamed file in the output's folder
// (OutputFile), which has no name until a save takes it: a killed program leaves
// nothing. A save that reaches a conversion of the list takes its prepared file;
// everything else stays with the six operations.
//
// How much runs at once: at most maxJobs conversions (by default the cores, and no
// more than free memory / 250 MB), and no more than the memory budget allows by the
// estimate of each file's worker (16 times the RAW file's size, plus 16 MB: LibRaw
// holds four 16-bit channels per pixel, and a Canon RAW file takes one to two bytes
// per pixel). The budget is half the free memory, and never more than 1.25 GiB. Prepared
// files wait on disk, never in memory, and at most two per job are kept ahead of the
// caller.

#include "inputfile.h"
#include "outputfile.h"
#include "velloran/imaging.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// Replaces the list; waits for the threads of earlier lists to end first.
void plan(std::vector<Conversion> conversions, std::uint32_t maxJobs);
// Ends the work of the list except a conversion a save waits for, and removes every
// prepared file. Returns at once; the threads end on their own.
void stop();
// stop(), then waits until every thread of the engine has ended.
void shutdown();

// Called by a save of conversion whose image has the file input open, into the output
// stream's destination. When the conversion is on the list and was, or is being,
// developed ahead from that same unchanged file, waits for it through the thread's
// isolation::waitReadable() and answers true with *result: Ok once destination holds
// the prepared file (its commit puts it in place under its own rules), or the failure
// that the file itself caused (not a RAW image, a damaged file that crashed or hung its
// worker). Answers false when the caller has to develop the file itself: not on the
// list, other settings, another or a changed input, or a failure that may not happen
// again (memory, disk, no worker). Conversions of the list before it are dropped. A
// wait given up (ECANCELED) ends the development and answers true with Internal.
// sidecars: the identities of the XMP sidecars the save found (sidecarfiles.h), which
// the development ahead must have found too; *sidecarIgnored tells whether it left one
// out as damaged.
bool takePrepared(const Conversion &conversion, const FileIdentity &input,
                  OutputFile &destination, Error *result,
                  const std::vector<FileIdentity> &sidecars = {}, bool *sidecarIgnored = nullptr);

// What the engine would choose for count conversions when maxJobs is 0.
std::uint32_t defaultJobs(std::size_t count);
std::uint64_t memoryBudget();

// Counts over the life of the process, for tests and benchmarks.
struct Statistics {
    std::uint64_t started;     // developments begun ahead
    std::uint64_t prepared;    // of those, finished with a file
    std::uint64_t taken;       // prepared files that a save took
    std::uint64_t discarded;   // developments stopped or prepared files thrown away
    std::uint64_t peakJobs;    // the most developments that ran at once
};
Statistics statistics();

} // namespace imaging::lookahead
