// SPDX-License-Identifier: GPL-3.0-or-later
#include "metadata.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <set>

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

// Exiv2 rebuilds a TIFF file in memory and then copies it into the file 4 KiB at a
// time; for a 24 MB picture those thousands of small writes cost more than all the
// rest of the metadata work. This writes the rebuilt file in pieces of 1 MiB: as
// fast as one write of the whole, without the stalls that one huge write can meet.
class WholeFileIo : public Exiv2::FileIo
{
public:
    explicit WholeFileIo(const std::string &path) : Exiv2::FileIo(path) {}

    void transfer(Exiv2::BasicIo &source) override
    {
        if (dynamic_cast<Exiv2::FileIo *>(&source)) {
            Exiv2::FileIo::transfer(source);
            return;
        }
        const bool wasOpen = isopen();
        if (open("w+b") != 0)
            throw Exiv2::Error(Exiv2::kerFileOpenFailed, path(), "w+b", Exiv2::strError());
        if (source.open() != 0)
            throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, source.path(), Exiv2::strError());
        const long size = source.size();
        const Exiv2::byte *data = size > 0 ? source.mmap() : nullptr;
        constexpr long piece = 1 << 20;
        long written = 0;
        while (written < size) {
            const long count = std::min(piece, size - written);
            if (write(data + written, count) != count)
                break;
            written += count;
        }
        source.close();
        // Closing flushes what is still buffered: a full disk shows here at the latest.
        if (written != size || close() != 0 || (wasOpen && open() != 0))
            throw Exiv2::Error(Exiv2::kerTransferFailed, path(), Exiv2::strError());
    }
};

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

void CameraMetadata::read(const std::string &rawPath)
{
    muteLibrary();
    m_record->exif.clear();
    try {
        auto image = Exiv2::ImageFactory::open(rawPath);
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

Error CameraMetadata::writeIntoTiff(const std::string &tiffPath) const
{
    muteLibrary();
    errno = 0;
    try {
        auto image = Exiv2::ImageFactory::open(Exiv2::BasicIo::AutoPtr(new WholeFileIo(tiffPath)));
        if (!image.get())
            return Error::Internal;
        image->readMetadata();
        // The file's own structure tags stay; the camera's record is added to them.
        Exiv2::ExifData exif = image->exifData();
        for (const Exiv2::Exifdatum &datum : m_record->exif)
            exif[datum.key()] = datum.value();
        image->setExifData(exif);
        image->writeMetadata();
    } catch (const std::exception &) {
        return errno == ENOSPC || errno == EDQUOT ? Error::OutputDiskFull
                                                  : Error::OutputUnwritable;
    }
    return Error::Ok;
}

} // namespace imaging
