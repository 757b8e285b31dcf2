// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The camera's EXIF record, carried over from the RAW file to the output: shooting
// data kept, the RAW file's own structure, thumbnails and maker's notes left behind,
// and the output's own size, upright orientation and colour space filled in.

#include "rawdecoder.h"
#include "velloran/imaging.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

class CameraMetadata
{
public:
    CameraMetadata();
    ~CameraMetadata();
    CameraMetadata(const CameraMetadata &) = delete;
    CameraMetadata &operator=(const CameraMetadata &) = delete;

    // Reads what the RAW file records. A file without readable metadata leaves the
    // record empty but for the fields below; that is not an error.
    void read(const std::vector<std::uint8_t> &rawFile);
    // Describes the output picture; lensName is used when the file names no lens.
    void describeOutput(unsigned width, unsigned height, const std::string &lensName);
    // Fills in from LibRaw what the file's EXIF lacks (CRW files keep ISO and focal
    // length in maker-note groups only), with the f-number as the camera showed it.
    void addShotDetails(const ShotDetails &details);

    // The EXIF record as the payload of a JPEG APP1 segment ("Exif\0\0" and the TIFF data).
    std::vector<std::uint8_t> jpegExifSegment() const;
    // Adds the record to the TIFF file just written into the open file fd.
    Error writeIntoTiff(int fd) const;

private:
    struct Record;
    std::unique_ptr<Record> m_record;
};

} // namespace imaging
