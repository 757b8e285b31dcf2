// SPDX-License-Identifier: GPL-3.0-or-later
#include "metadata.h"

#include "failurecause.h"
#include "systemerrors.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

struct CameraMetadata::Record {
    Exiv2::ExifData exif;
};

namespace {

// IFD0 tags that describe the shot rather than the RAW file's layout.
const std::set<std::string> keptImageTags = {
    "Make", "Model", "DateTime", "Artist", "Copyright", "ImageDescription", "Software",
};

bool keepsTag(const Exiv2::Exifdatum &datum)
{
    const std::string group = datum.groupName();
    if (group == "Image")
        return keptImageTags.count(datum.tagName()) > 0;
    // Pointers to sub-directories are Exiv2's to write; the maker's notes are left
    // behind because they describe the RAW data.
    if (group == "Photo")
        return datum.tagName() != "MakerNote" && datum.tagName() != "InteroperabilityTag";
    return group == "GPSInfo";
}

void muteLibrary()
{
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
}

bool readWhole(int fd, std::vector<Exiv2::byte> &bytes)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return false;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

// In pieces of 1 MiB: as fast as one write of the whole, without the stalls that one
// huge write can meet.
bool replaceWhole(int fd, const Exiv2::byte *data, std::size_t size)
{
    if (::ftruncate(fd, 0) != 0)
        return false;
    constexpr std::size_t piece = 1 << 20;
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::pwrite(fd, data + done, std::min(piece, size - done), off_t(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += std::size_t(put);
    }
    return true;
}

// Cameras show the f-number rounded to the third or half stop of the lens's scale; the
// value computed from the APEX aperture (f/11.3 for AV 7) is never what they showed.
double nominalFNumber(double fNumber)
{
    static const double scale[] = {
        1.0, 1.1, 1.2, 1.4, 1.6, 1.7, 1.8, 2.0, 2.2, 2.4, 2.5, 2.8, 3.2, 3.3, 3.5, 4.0, 4.5,
        4.8, 5.0, 5.6, 6.3, 6.7, 7.1, 8.0, 9.0, 9.5, 10, 11, 13, 14, 16, 18, 19, 20, 22,
        25, 27, 29, 32, 36, 38, 40, 45, 51, 57, 64, 72, 80, 90,
    };
    double best = fNumber;
    double nearest = 0.045;
    for (double stop : scale) {
        const double distance = std::abs(fNumber / stop - 1);
        if (distance < nearest) {
            nearest = distance;
            best = stop;
        }
    }
    return best;
}

Exiv2::URationalValue rational(double value, std::uint32_t denominator)
{
    Exiv2::URationalValue result;
    result.value_.push_back({std::uint32_t(std::lround(value * denominator)), denominator});
    return result;
}

} // namespace

CameraMetadata::CameraMetadata() : m_record(std::make_unique<Record>()) {}

CameraMetadata::~CameraMetadata() = default;

void CameraMetadata::read(const std::vector<std::uint8_t> &rawFile)
{
    muteLibrary();
    m_record->exif.clear();
    if (rawFile.empty())
        return;
    try {
        auto image = Exiv2::ImageFactory::open(rawFile.data(), static_cast<long>(rawFile.size()));
        if (!image.get())
            return;
        image->readMetadata();
        for (const Exiv2::Exifdatum &datum : image->exifData())
            if (keepsTag(datum))
                m_record->exif.add(datum);
    } catch (const std::exception &) {
        m_record->exif.clear();
    }
}

void CameraMetadata::describeOutput(unsigned width, unsigned height, const std::string &lensName)
{
    Exiv2::ExifData &exif = m_record->exif;
    exif["Exif.Image.Orientation"] = std::uint16_t(1);
    exif["Exif.Photo.ColorSpace"] = std::uint16_t(1);
    exif["Exif.Photo.PixelXDimension"] = std::uint32_t(width);
    exif["Exif.Photo.PixelYDimension"] = std::uint32_t(height);
    if (!lensName.empty() && exif.findKey(Exiv2::ExifKey("Exif.Photo.LensModel")) == exif.end())
        exif["Exif.Photo.LensModel"] = lensName;
    exif.sortByKey();
}

void CameraMetadata::addShotDetails(const ShotDetails &details)
{
    Exiv2::ExifData &exif = m_record->exif;
    auto missing = [&](const char *key) {
        return exif.findKey(Exiv2::ExifKey(key)) == exif.end();
    };
    if (missing("Exif.Photo.ISOSpeedRatings") && details.isoSpeed >= 1 && details.isoSpeed < 65536)
        exif["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(std::lround(details.isoSpeed));
    if (missing("Exif.Photo.FocalLength") && details.focalLength > 0 && details.focalLength < 10000)
        exif["Exif.Photo.FocalLength"] = rational(details.focalLength, 10);
    if (!details.lens.empty() && missing("Exif.Photo.LensModel"))
        exif["Exif.Photo.LensModel"] = details.lens;
    double fNumber = 0;
    const auto recorded = exif.findKey(Exiv2::ExifKey("Exif.Photo.FNumber"));
    if (recorded != exif.end() && recorded->count() > 0)
        fNumber = recorded->toFloat();
    if (!(fNumber > 0) && details.aperture > 0 && details.aperture < 1000)
        fNumber = details.aperture;
    if (fNumber > 0 && std::isfinite(fNumber)) {
        const double nominal = nominalFNumber(fNumber);
        if (std::abs(nominal - fNumber) > 1e-6)
            exif["Exif.Photo.FNumber"] = rational(nominal, nominal == std::floor(nominal) ? 1 : 10);
    }
    if (missing("Exif.Photo.ExifVersion")) {
        Exiv2::DataValue version(Exiv2::undefined);
        version.read("48 50 51 48");   // "0230"
        exif["Exif.Photo.ExifVersion"] = version;
    }
    exif["Exif.Image.XResolution"] = rational(72, 1);
    exif["Exif.Image.YResolution"] = rational(72, 1);
    exif["Exif.Image.ResolutionUnit"] = std::uint16_t(2);
    exif.sortByKey();
}

std::vector<std::uint8_t> CameraMetadata::jpegExifSegment() const
{
    Exiv2::Blob blob;
    try {
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, m_record->exif);
    } catch (const std::exception &) {
        blob.clear();
    }
    // A JPEG segment holds at most 65533 bytes of payload.
    if (blob.empty() || blob.size() + 6 > 65533)
        return {};
    std::vector<std::uint8_t> segment = {'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), blob.begin(), blob.end());
    return segment;
}

// Exiv2 rebuilds the TIFF file in memory; it is then written back over the file in
// one go, instead of Exiv2's thousands of writes of 4 KiB.
Error CameraMetadata::writeIntoTiff(int fd) const
{
    muteLibrary();
    errno = 0;
    try {
        std::vector<Exiv2::byte> tiff;
        if (!readWhole(fd, tiff))
            return pipeline::outputFailure(errno ? errno : EIO);
        auto image = Exiv2::ImageFactory::open(tiff.data(), static_cast<long>(tiff.size()));
        if (!image.get())
            return Error::Internal;
        image->readMetadata();
        // The file's own structure tags stay; the camera's record is added to them.
        Exiv2::ExifData exif = image->exifData();
        for (const Exiv2::Exifdatum &datum : m_record->exif)
            exif[datum.key()] = datum.value();
        image->setExifData(exif);
        image->writeMetadata();
        Exiv2::BasicIo &rebuilt = image->io();
        if (rebuilt.open() != 0)
            return Error::Internal;
        const long size = rebuilt.size();
        const Exiv2::byte *data = size > 0 ? rebuilt.mmap() : nullptr;
        const bool written = data && replaceWhole(fd, data, static_cast<std::size_t>(size));
        const int writeError = errno;
        rebuilt.munmap();
        rebuilt.close();
        if (!written)
            return pipeline::outputFailure(writeError ? writeError : EIO);
    } catch (const std::exception &failure) {
        if (errno == ENOSPC || errno == EDQUOT)
            return pipeline::outputFailure(errno);
        pipeline::noteCause("Exiv2", failure.what());
        return Error::OutputUnwritable;
    }
    return Error::Ok;
}

} // namespace imaging
