// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The work behind the image operations, on open files: reading a RAW file, developing
// it and encoding the result. Kept apart from the references so that it can run in
// another process, one that may open no file at all.

#include "velloran/imaging.h"
#include "metadata.h"
#include "rendering.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace imaging::pipeline {

// Told the name of each stage of the steps below as it ends, e.g. to time them.
using StageObserver = std::function<void(const char *stage)>;

// Checks that the open file inputFd is a RAW image this library can develop, without
// developing it.
Error probeRawFile(int inputFd);

// Decodes and develops the RAW file inputFd and writes the finished JPEG or TIFF file,
// with its metadata, into outputFd: an empty file open for reading and writing. The
// pixels and the metadata come from one reading of the input. Both steps below, in one.
Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality);
// The same with all of the save settings: a TIFF at 16 bits a channel is developed and
// rendered at that depth from the start.
Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings);
// The same with XMP sidecars of the RAW file, open files merged into the output's XMP in
// this order, each winning over what came before. One that cannot be read or parsed is
// left out and *sidecarIgnored set; the file is converted all the same. A JPEG made on
// one or two threads (usableThreads()) is made a band at a time, each band encoded
// while the next ones develop; the file is the same as on more threads.
Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings,
                     const std::vector<int> &sidecarFds, bool *sidecarIgnored,
                     const StageObserver &observer = {});

// Both, with the cause of a failure in the words of the library that found it, or the
// system's text for an errno ("LibRaw: unexpected end of file"); empty after success
// and after a failure that has no more to say than its code.
Error probeRawFile(int inputFd, std::string &cause);
Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality,
                     std::string &cause);
Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings,
                     const std::vector<int> &sidecarFds, bool *sidecarIgnored, std::string &cause);

// The same on files named by path, for tools and benchmarks: the output is created or
// replaced in place.
Error probeRawFile(const std::string &inputPath);
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality);
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, const SaveSettings &settings);

// Whether the settings ask for a picture of 16 bits a channel.
bool deepPicture(TargetType type, const SaveSettings &settings);


// The developed picture and the record its output file carries.
struct DevelopedPicture {
    RenderedImage pixels;
    CameraMetadata metadata;
};

// Decodes and develops the RAW file inputFd and reads its metadata from the same bytes.
// LibRaw's memory is given back before this returns.
// deep: rendered at 16 bits a channel (into pixels.rgb16), for a 16-bit TIFF.
Error developRawFile(int inputFd, DevelopedPicture &picture, const StageObserver &observer = {},
                     bool deep = false);

// Writes the developed picture as a finished JPEG or TIFF file into outputFd (empty,
// open for reading and writing). A TIFF gives the pixels back before Exiv2 rewrites the
// file, so it must be the last output of the picture.
Error savePicture(DevelopedPicture &picture, int outputFd, TargetType type,
                  std::uint32_t jpegQuality, const StageObserver &observer = {});
// A TIFF of a picture developed deep is written at 16 bits a channel, else at 8.
Error savePicture(DevelopedPicture &picture, int outputFd, TargetType type,
                  const SaveSettings &settings, const StageObserver &observer = {});

} // namespace imaging::pipeline
