// SPDX-License-Identifier: GPL-3.0-or-later
#include "metadata.h"

#include "failurecause.h"
#include "md5.h"
#include "systemerrors.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <iterator>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

struct CameraMetadata::Record {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    Exiv2::IptcData iptc;
};

namespace {

// IFD0 tags that describe the shot rather than the RAW file's layout.
const std::set<std::string> keptImageTags = {
    "Make", "Model", "DateTime", "Artist", "Copyright", "ImageDescription", "Software",
};

// Maker's-note entries that point into the RAW file or describe only its own parts:
// its thumbnail's area, its previews, the recipe and parameter blocks of the maker's
// RAW converter. They mean nothing beside a developed picture.
const std::set<std::string> droppedMakerTags = {
    "Exif.Canon.ThumbnailImageValidArea", "Exif.Canon.PreviewImageInfo",
    "Exif.Canon.VRDOffset",               "Exif.Canon.OriginalDecisionDataOffset",
    "Exif.Canon.CRWParam",                "Exif.Canon.Flavor",
};

bool keepsTag(const Exiv2::Exifdatum &datum)
{
    const std::string group = datum.groupName();
    if (group == "Image")
        return keptImageTags.count(datum.tagName()) > 0;
    // Pointers to sub-directories are Exiv2's to write; the maker's notes are carried
    // as the groups Exiv2 decoded them into, which it writes back with their offsets
    // set right.
    if (group == "Photo")
        return datum.tagName() != "MakerNote" && datum.tagName() != "InteroperabilityTag";
    if (group == "GPSInfo" || group == "Iop")
        return true;
    if (group == "MakerNote")
        return datum.tagName() == "ByteOrder";
    return Exiv2::ExifTags::isMakerGroup(group) && droppedMakerTags.count(datum.key()) == 0;
}

// XMP properties that describe the RAW file or the development of it rather than the
// picture: sizes, orientation and encoding, previews, another converter's settings.
bool dropsXmp(const std::string &key)
{
    static const char *const dropped[] = {
        "Xmp.crs.",           "Xmp.xmp.Thumbnails",      "Xmp.xmpNote.HasExtendedXMP",
        "Xmp.tiff.ImageWidth", "Xmp.tiff.ImageLength",   "Xmp.tiff.BitsPerSample",
        "Xmp.tiff.Compression", "Xmp.tiff.PhotometricInterpretation", "Xmp.tiff.Orientation",
        "Xmp.tiff.SamplesPerPixel", "Xmp.tiff.PlanarConfiguration", "Xmp.tiff.YCbCr",
        "Xmp.tiff.XResolution", "Xmp.tiff.YResolution", "Xmp.tiff.ResolutionUnit",
        "Xmp.tiff.Software",  "Xmp.exif.PixelXDimension", "Xmp.exif.PixelYDimension",
        "Xmp.exif.ColorSpace", "Xmp.photoshop.ICCProfile", "Xmp.exif.NativeDigest",
        "Xmp.tiff.NativeDigest",
    };
    for (const char *prefix : dropped)
        if (key.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return false;
}

void dropRawXmp(Exiv2::XmpData &xmp)
{
    for (auto datum = xmp.begin(); datum != xmp.end();)
        datum = dropsXmp(datum->key()) ? xmp.erase(datum) : std::next(datum);
}

// A property with all its structure: "Xmp.dc.subject", "Xmp.mwg-rs.Regions".
std::string topProperty(const std::string &key)
{
    return key.substr(0, key.find_first_of("/[", key.find('.', 4)));
}

void muteLibrary()
{
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
}

bool present(const Exiv2::ExifData &exif, const char *key)
{
    return exif.findKey(Exiv2::ExifKey(key)) != exif.end();
}

void erase(Exiv2::ExifData &exif, const char *key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    if (found != exif.end())
        exif.erase(found);
}

Exiv2::DataValue undefinedBytes(const char *numbers)
{
    Exiv2::DataValue value(Exiv2::undefined);
    value.read(numbers);
    return value;
}

// The EXIF version of what is written: at least 2.3, whose lens and body tags the
// record may hold, and 2.31 for time offsets.
void setExifVersion(Exiv2::ExifData &exif)
{
    static const char *const since231[] = {
        "Exif.Photo.OffsetTime", "Exif.Photo.OffsetTimeOriginal", "Exif.Photo.OffsetTimeDigitized",
    };
    std::string needed = "0230";
    for (const char *key : since231)
        if (present(exif, key))
            needed = "0231";
    std::string recorded;
    const auto version = exif.findKey(Exiv2::ExifKey("Exif.Photo.ExifVersion"));
    if (version != exif.end() && version->count() == 4 && version->typeId() == Exiv2::undefined)
        for (long i = 0; i < 4; ++i)
            recorded += char(version->toLong(i));
    if (recorded.size() == 4 && recorded >= needed)
        return;
    exif["Exif.Photo.ExifVersion"] =
            Exiv2::DataValue(reinterpret_cast<const Exiv2::byte *>(needed.data()), 4,
                             Exiv2::invalidByteOrder, Exiv2::undefined);
}

// Keeps the EXIF's texts in the XMP too, where photo managers look for them first
// and where they have room when the EXIF segment of a JPEG file has none.
void mirrorTexts(const Exiv2::ExifData &exif, Exiv2::XmpData &xmp)
{
    const struct {
        const char *exif;
        const char *xmp;
        bool list;
    } texts[] = {
        {"Exif.Image.ImageDescription", "Xmp.dc.description", false},
        {"Exif.Image.Artist", "Xmp.dc.creator", true},
        {"Exif.Image.Copyright", "Xmp.dc.rights", false},
    };
    for (const auto &text : texts) {
        const auto found = exif.findKey(Exiv2::ExifKey(text.exif));
        if (found == exif.end() || xmp.findKey(Exiv2::XmpKey(text.xmp)) != xmp.end())
            continue;
        const std::string value = found->toString();
        if (value.empty())
            continue;
        if (text.list) {
            Exiv2::XmpArrayValue list(Exiv2::xmpSeq);
            list.read(value);
            xmp.add(Exiv2::XmpKey(text.xmp), &list);
        } else {
            Exiv2::LangAltValue alternatives;
            alternatives.value_["x-default"] = value;
            xmp.add(Exiv2::XmpKey(text.xmp), &alternatives);
        }
    }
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

// The exposure time as cameras and EXIF readers show it: 1/N below a second, tenths
// of a second above.
Exiv2::URationalValue exposureRational(double seconds)
{
    if (seconds < 1)
        return [&] {
            Exiv2::URationalValue value;
            value.value_.push_back({1, std::uint32_t(std::max(1L, std::lround(1 / seconds)))});
            return value;
        }();
    return rational(seconds, 10);
}

// Whether two readings of one value differ by more than the rounding of either.
bool disagree(double recorded, double measured, double tolerance)
{
    return !(recorded > 0) || std::abs(std::log(recorded / measured)) > tolerance;
}

double recordedValue(const Exiv2::ExifData &exif, const char *key)
{
    const auto found = exif.findKey(Exiv2::ExifKey(key));
    return found != exif.end() && found->count() > 0 ? double(found->toFloat()) : 0.0;
}

constexpr std::size_t segmentRoom = 65533;
const std::string xmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string extendedXmpSignature("http://ns.adobe.com/xmp/extension/\0", 35);

std::string encodeXmp(const Exiv2::XmpData &xmp, std::uint16_t flags)
{
    std::string packet;
    if (xmp.empty() || Exiv2::XmpParser::encode(packet, xmp, flags, 0) != 0)
        return {};
    return packet;
}

JpegSegment segment(const std::string &signature, const std::string &body)
{
    JpegSegment result{0xE1, std::vector<std::uint8_t>(signature.begin(), signature.end())};
    result.payload.insert(result.payload.end(), body.begin(), body.end());
    return result;
}

void appendBigEndian(std::vector<std::uint8_t> &bytes, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(std::uint8_t(value >> shift));
}

// The XMP as one APP1 segment, or, when it is too long for one, as the standard part
// in one and the largest properties as extended XMP in as many more as they need, laid
// out as XMP's own rules for JPEG files have it (a GUID of the whole, offsets into it).
void addXmpSegments(const Exiv2::XmpData &xmp, std::vector<JpegSegment> &segments)
{
    const std::uint16_t compact = Exiv2::XmpParser::useCompactFormat;
    const std::string whole = encodeXmp(xmp, compact);
    if (whole.empty())
        return;
    if (xmpSignature.size() + whole.size() <= segmentRoom) {
        segments.push_back(segment(xmpSignature, whole));
        return;
    }
    std::map<std::string, std::size_t> sizes;
    for (const Exiv2::Xmpdatum &datum : xmp)
        sizes[topProperty(datum.key())] += datum.size() + datum.key().size();
    std::vector<std::pair<std::size_t, std::string>> largest;
    for (const auto &property : sizes)
        largest.emplace_back(property.second, property.first);
    std::sort(largest.rbegin(), largest.rend());

    Exiv2::XmpProperties::registerNs("http://ns.adobe.com/xmp/note/", "xmpNote");
    Exiv2::XmpData standard = xmp;
    Exiv2::XmpData extended;
    const std::string placeholder(32, '0');
    standard["Xmp.xmpNote.HasExtendedXMP"] = placeholder;
    for (const auto &property : largest) {
        if (xmpSignature.size() + encodeXmp(standard, compact).size() <= segmentRoom)
            break;
        for (auto datum = standard.begin(); datum != standard.end();) {
            if (topProperty(datum->key()) == property.second) {
                extended.add(*datum);
                datum = standard.erase(datum);
            } else {
                ++datum;
            }
        }
    }
    const std::string extension =
            encodeXmp(extended, compact | Exiv2::XmpParser::omitPacketWrapper);
    if (extension.empty())
        return;
    const std::string guid = md5Hex(extension);
    standard["Xmp.xmpNote.HasExtendedXMP"] = guid;
    const std::string standardPacket = encodeXmp(standard, compact);
    if (standardPacket.empty() || xmpSignature.size() + standardPacket.size() > segmentRoom)
        return;
    segments.push_back(segment(xmpSignature, standardPacket));
    const std::size_t header = extendedXmpSignature.size() + guid.size() + 8;
    for (std::size_t offset = 0; offset < extension.size(); offset += segmentRoom - header) {
        JpegSegment chunk = segment(extendedXmpSignature, guid);
        appendBigEndian(chunk.payload, std::uint32_t(extension.size()));
        appendBigEndian(chunk.payload, std::uint32_t(offset));
        const std::size_t length = std::min(segmentRoom - header, extension.size() - offset);
        chunk.payload.insert(chunk.payload.end(), extension.begin() + long(offset),
                             extension.begin() + long(offset + length));
        segments.push_back(std::move(chunk));
    }
}

Exiv2::Blob encodeExif(const Exiv2::ExifData &exif)
{
    Exiv2::Blob blob;
    try {
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    } catch (const std::exception &) {
        blob.clear();
    }
    return blob;
}

bool fitsSegment(const Exiv2::Blob &blob)
{
    return !blob.empty() && blob.size() + 6 <= segmentRoom;
}

} // namespace

CameraMetadata::CameraMetadata() : m_record(std::make_unique<Record>()) {}

CameraMetadata::~CameraMetadata() = default;

void CameraMetadata::read(ByteView rawFile)
{
    muteLibrary();
    m_record->exif.clear();
    m_record->xmp.clear();
    m_record->iptc.clear();
    if (rawFile.empty())
        return;
    try {
        auto image = Exiv2::ImageFactory::open(rawFile.data, static_cast<long>(rawFile.size));
        if (!image.get())
            return;
        image->readMetadata();
        for (const Exiv2::Exifdatum &datum : image->exifData())
            if (keepsTag(datum))
                m_record->exif.add(datum);
        // A CRW file names its owner in the maker's notes only.
        Exiv2::ExifData &exif = m_record->exif;
        const auto owner = exif.findKey(Exiv2::ExifKey("Exif.Canon.OwnerName"));
        if (image->imageType() == Exiv2::ImageType::crw && owner != exif.end()
            && !present(exif, "Exif.Image.Artist") && !owner->toString().empty())
            exif["Exif.Image.Artist"] = owner->toString();
        // Exiv2 reads the CRW's serial-number record as two numbers, where the camera's
        // number is the first; readers take a second one for another format.
        const auto serial = exif.findKey(Exiv2::ExifKey("Exif.Canon.SerialNumber"));
        if (image->imageType() == Exiv2::ImageType::crw && serial != exif.end()
            && serial->count() > 1 && serial->typeId() == Exiv2::unsignedLong)
            exif["Exif.Canon.SerialNumber"] = std::uint32_t(serial->toLong(0));
        m_record->xmp = image->xmpData();
        dropRawXmp(m_record->xmp);
        m_record->iptc = image->iptcData();
    } catch (const std::exception &) {
        m_record->exif.clear();
        m_record->xmp.clear();
        m_record->iptc.clear();
    }
}

bool CameraMetadata::mergeSidecar(const std::vector<std::uint8_t> &packet)
{
    muteLibrary();
    try {
        Exiv2::XmpData sidecar;
        if (packet.empty()
            || Exiv2::XmpParser::decode(sidecar, std::string(packet.begin(), packet.end())) != 0
            || sidecar.empty())
            return false;
        std::set<std::string> replaced;
        for (const Exiv2::Xmpdatum &datum : sidecar)
            replaced.insert(topProperty(datum.key()));
        Exiv2::XmpData merged;
        for (const Exiv2::Xmpdatum &datum : m_record->xmp)
            if (replaced.count(topProperty(datum.key())) == 0)
                merged.add(datum);
        for (const Exiv2::Xmpdatum &datum : sidecar)
            merged.add(datum);
        dropRawXmp(merged);
        m_record->xmp = std::move(merged);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

void CameraMetadata::describeOutput(unsigned width, unsigned height, const std::string &lensName)
{
    Exiv2::ExifData &exif = m_record->exif;
    exif["Exif.Image.Orientation"] = std::uint16_t(1);
    exif["Exif.Image.Software"] = std::string("Velloran " VELLORAN_VERSION);
    exif["Exif.Photo.ColorSpace"] = std::uint16_t(1);
    exif["Exif.Photo.PixelXDimension"] = std::uint32_t(width);
    exif["Exif.Photo.PixelYDimension"] = std::uint32_t(height);
    if (!lensName.empty() && !present(exif, "Exif.Photo.LensModel"))
        exif["Exif.Photo.LensModel"] = lensName;
    exif.sortByKey();
}

void CameraMetadata::addShotDetails(const ShotDetails &details)
{
    Exiv2::ExifData &exif = m_record->exif;
    // Exiv2 maps some CRW records differently from the camera (a long exposure of a
    // PowerShot G1 comes out as 1 s), while LibRaw reads what the camera's own software
    // shows. Within a sixth of a stop the two are one reading, rounded differently.
    const double sixthStop = std::log(2.0) / 6;
    if (details.exposureTime > 0 && details.exposureTime < 100000
        && disagree(recordedValue(exif, "Exif.Photo.ExposureTime"), details.exposureTime,
                    sixthStop))
        exif["Exif.Photo.ExposureTime"] = exposureRational(details.exposureTime);
    if (details.isoSpeed >= 1 && details.isoSpeed < 65536
        && disagree(recordedValue(exif, "Exif.Photo.ISOSpeedRatings"), details.isoSpeed,
                    sixthStop))
        exif["Exif.Photo.ISOSpeedRatings"] = std::uint16_t(std::lround(details.isoSpeed));
    if (details.focalLength > 0 && details.focalLength < 10000
        && disagree(recordedValue(exif, "Exif.Photo.FocalLength"), details.focalLength, 0.05))
        exif["Exif.Photo.FocalLength"] = rational(details.focalLength, 10);
    if (!details.lens.empty() && !present(exif, "Exif.Photo.LensModel"))
        exif["Exif.Photo.LensModel"] = details.lens;
    double fNumber = recordedValue(exif, "Exif.Photo.FNumber");
    if (details.aperture > 0 && details.aperture < 1000
        && disagree(fNumber, details.aperture, sixthStop))
        fNumber = details.aperture;
    if (fNumber > 0 && std::isfinite(fNumber)) {
        const double nominal = nominalFNumber(fNumber);
        if (std::abs(nominal - recordedValue(exif, "Exif.Photo.FNumber")) > 1e-6)
            exif["Exif.Photo.FNumber"] = rational(nominal, nominal == std::floor(nominal) ? 1 : 10);
    }
    exif["Exif.Image.XResolution"] = rational(72, 1);
    exif["Exif.Image.YResolution"] = rational(72, 1);
    exif["Exif.Image.ResolutionUnit"] = std::uint16_t(2);
    if (!present(exif, "Exif.Photo.FlashpixVersion"))
        exif["Exif.Photo.FlashpixVersion"] = undefinedBytes("48 49 48 48");   // "0100"
    setExifVersion(exif);
    exif.sortByKey();
}

void CameraMetadata::setThumbnail(std::vector<std::uint8_t> jpeg)
{
    Exiv2::ExifThumb thumbnail(m_record->exif);
    thumbnail.erase();
    if (!jpeg.empty())
        thumbnail.setJpegThumbnail(jpeg.data(), long(jpeg.size()), Exiv2::URational(72, 1),
                                   Exiv2::URational(72, 1), 2);
}

std::vector<JpegSegment> CameraMetadata::jpegSegments() const
{
    muteLibrary();
    std::vector<JpegSegment> segments;
    try {
        // What a JPEG file's EXIF must hold besides the camera's record.
        Exiv2::ExifData exif = m_record->exif;
        exif["Exif.Image.YCbCrPositioning"] = std::uint16_t(1);
        exif["Exif.Photo.ComponentsConfiguration"] = undefinedBytes("1 2 3 0");   // Y Cb Cr
        Exiv2::XmpData xmp = m_record->xmp;
        mirrorTexts(exif, xmp);

        // One segment holds 64 KiB. Long texts, which the XMP keeps, give way first,
        // then the maker's notes, then the thumbnail.
        Exiv2::Blob blob = encodeExif(exif);
        if (!fitsSegment(blob)) {
            for (const char *key : {"Exif.Image.ImageDescription", "Exif.Image.Artist",
                                    "Exif.Image.Copyright", "Exif.Photo.UserComment"})
                erase(exif, key);
            blob = encodeExif(exif);
        }
        if (!fitsSegment(blob)) {
            for (auto datum = exif.begin(); datum != exif.end();)
                datum = Exiv2::ExifTags::isMakerGroup(datum->groupName()) ? exif.erase(datum)
                                                                          : std::next(datum);
            blob = encodeExif(exif);
        }
        if (!fitsSegment(blob)) {
            Exiv2::ExifThumb(exif).erase();
            blob = encodeExif(exif);
        }
        if (fitsSegment(blob)) {
            JpegSegment exifSegment{0xE1, {'E', 'x', 'i', 'f', 0, 0}};
            exifSegment.payload.insert(exifSegment.payload.end(), blob.begin(), blob.end());
            segments.push_back(std::move(exifSegment));
        }
        // IPTC beyond one segment goes into the XMP, where its properties have a place too.
        JpegSegment iptcSegment{0xED, {}};
        const Exiv2::IptcData &iptc = m_record->iptc;
        if (!iptc.empty()) {
            const std::string photoshop("Photoshop 3.0\0", 14);
            const Exiv2::DataBuf irb = Exiv2::Photoshop::setIptcIrb(nullptr, 0, iptc);
            if (irb.size_ > 0 && photoshop.size() + std::size_t(irb.size_) <= segmentRoom) {
                iptcSegment.payload.assign(photoshop.begin(), photoshop.end());
                iptcSegment.payload.insert(iptcSegment.payload.end(), irb.pData_,
                                           irb.pData_ + irb.size_);
            } else {
                Exiv2::XmpData converted;
                Exiv2::copyIptcToXmp(iptc, converted);
                for (const Exiv2::Xmpdatum &datum : converted)
                    if (xmp.findKey(Exiv2::XmpKey(datum.key())) == xmp.end())
                        xmp.add(datum);
            }
        }
        addXmpSegments(xmp, segments);
        if (!iptcSegment.payload.empty())
            segments.push_back(std::move(iptcSegment));
    } catch (const std::exception &) {
        // A record Exiv2 cannot write leaves the picture without it rather than unwritten.
    }
    return segments;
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
        // The file's own structure tags stay; the camera's record is added to them,
        // without what only a compressed picture has.
        Exiv2::ExifData exif = image->exifData();
        for (const Exiv2::Exifdatum &datum : m_record->exif)
            exif[datum.key()] = datum.value();
        for (const char *key : {"Exif.Photo.ComponentsConfiguration",
                                "Exif.Photo.CompressedBitsPerPixel",
                                "Exif.Photo.PixelXDimension", "Exif.Photo.PixelYDimension"})
            erase(exif, key);
        // The interoperability directory belongs to compressed files alone.
        for (auto datum = exif.begin(); datum != exif.end();)
            datum = datum->groupName() == "Iop" ? exif.erase(datum) : std::next(datum);
        erase(exif, "Exif.Photo.InteroperabilityTag");
        Exiv2::XmpData xmp = m_record->xmp;
        mirrorTexts(exif, xmp);
        image->setExifData(exif);
        image->setXmpData(xmp);
        image->setIptcData(m_record->iptc);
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
