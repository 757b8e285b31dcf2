// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The work behind the image operations, on open files: reading a RAW file, developing
// it and encoding the result. Kept apart from the references so that it can run in
// another process, one that may open no file at all.

#include "velloran/imaging.h"

#include <cstdint>
#include <string>

namespace imaging::pipeline {

// Checks that the open file inputFd is a RAW image this library can develop, without
// developing it.
Error probeRawFile(int inputFd);

// Decodes and develops the RAW file inputFd and writes the finished JPEG or TIFF file,
// with its metadata, into outputFd: an empty file open for reading and writing. The
// pixels and the metadata come from one reading of the input.
Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality);

// The same on files named by path, for tools and benchmarks: the output is created or
// replaced in place.
Error probeRawFile(const std::string &inputPath);
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality);

} // namespace imaging::pipeline
