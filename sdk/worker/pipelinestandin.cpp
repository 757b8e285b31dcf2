// Stand-in for the RAW pipeline until the imaging library's own lands: LibRaw's
// development with its plain TIFF writer, enough to exercise the worker.

#include "rawpipeline.h"

#include <libraw/libraw.h>

#include <memory>

namespace imaging::pipeline {

namespace {

Error fromLibRaw(int code)
{
    switch (code) {
    case LIBRAW_SUCCESS: return Error::Ok;
    case LIBRAW_UNSUFFICIENT_MEMORY: return Error::OutOfMemory;
    case LIBRAW_IO_ERROR: return Error::InputUnreadable;
    default: return code > 0 ? Error::InputUnreadable : Error::NotRawImage;
    }
}

} // namespace

Error probeRawFile(const std::string &inputPath)
{
    auto raw = std::make_unique<LibRaw>();
    return fromLibRaw(raw->open_file(inputPath.c_str()));
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath, TargetType,
                     std::uint32_t)
{
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_tiff = 1;
    int code = raw->open_file(inputPath.c_str());
    if (code == LIBRAW_SUCCESS)
        code = raw->unpack();
    if (code == LIBRAW_SUCCESS)
        code = raw->dcraw_process();
    if (code != LIBRAW_SUCCESS)
        return fromLibRaw(code);
    return raw->dcraw_ppm_tiff_writer(outputPath.c_str()) == LIBRAW_SUCCESS ? Error::Ok
                                                                            : Error::OutputUnwritable;
}

} // namespace imaging::pipeline
