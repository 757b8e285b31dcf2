// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The RAW file's metadata, carried over to the output: EXIF with the camera's maker's
// notes, XMP and IPTC, with what described the RAW file's own structure (its previews,
// thumbnails, sizes and orientation) left behind and the output's own filled in.

#include "rawdecoder.h"
#include "velloran/imaging.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

// One application marker of a JPEG file, its payload without the length.
struct JpegSegment {
    unsigned marker;   // JPEG_APP0 + n
    std::vector<std::uint8_t> payload;
};

class CameraMetadata
{
public:
    CameraMetadata();
    ~CameraMetadata();
    CameraMetadata(const CameraMetadata &) = delete;
    CameraMetadata &operator=(const CameraMetadata &) = delete;

    // Reads what the RAW file records, from its bytes where they are, without a copy.
    // A file without readable metadata leaves the record empty but for the fields
    // below; that is not an error.
    void read(ByteView rawFile);
    // Merges an XMP sidecar's packet over the file's XMP, the sidecar's values winning.
    // Answers false, and leaves the record as it was, for a packet that does not parse.
    bool mergeSidecar(const std::vector<std::uint8_t> &packet);
    // Describes the output picture; lensName is used when the file names no lens.
    void describeOutput(unsigned width, unsigned height, const std::string &lensName);
    // Cross-checks the shooting data with LibRaw's reading of the same file, which
    // wins where the two disagree, and fills in what the file's EXIF lacks (CRW files
    // keep ISO and focal length in maker-note groups only), with the f-number as the
    // camera showed it.
    void addShotDetails(const ShotDetails &details);
    // The EXIF thumbnail (IFD1): a baseline JPEG of the picture.
    void setThumbnail(std::vector<std::uint8_t> jpeg);

    // The record as the payloads of JPEG APP1 (EXIF, XMP and extended XMP) and APP13
    // (IPTC) segments, each within a segment's 65533 bytes. What does not fit the EXIF
    // segment is kept in the XMP, which carries any length as extended XMP.
    std::vector<JpegSegment> jpegSegments() const;
    // Adds the record to the TIFF file just written into the open file fd.
    Error writeIntoTiff(int fd) const;

private:
    struct Record;
    std::unique_ptr<Record> m_record;
};

} // namespace imaging
