// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The work behind the image operations, on plain UTF-8 paths: reading a RAW file,
// developing it and encoding the result. Kept apart from the references so that it
// can run in another process.

#include "velloran/imaging.h"
#include "metadata.h"
#include "rendering.h"

#include <cstdint>
#include <functional>
#include <string>

namespace imaging::pipeline {

// Checks that the file is a RAW image this library can develop, without developing it.
Error probeRawFile(const std::string &inputPath);

// Decodes and develops the RAW file and writes the finished JPEG or TIFF file, with
// its metadata, at outputPath (which the caller has chosen as a temporary name).
// Both steps below, in one.
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality);

// Told the name of each stage of the steps below as it ends, e.g. to time them.
using StageObserver = std::function<void(const char *stage)>;

// The developed picture and the record its output file carries.
struct DevelopedPicture {
    RenderedImage pixels;
    CameraMetadata metadata;
};

// Decodes and develops the RAW file and reads its metadata. LibRaw's memory is given
// back before this returns.
Error developRawFile(const std::string &inputPath, DevelopedPicture &picture,
                     const StageObserver &observer = {});

// Writes the developed picture as a finished JPEG or TIFF file at outputPath. A TIFF
// gives the pixels back before Exiv2 rewrites the file, so it must be the last output
// of the picture.
Error savePicture(DevelopedPicture &picture, const std::string &outputPath, TargetType type,
                  std::uint32_t jpegQuality, const StageObserver &observer = {});

} // namespace imaging::pipeline
