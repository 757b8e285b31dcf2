// SPDX-License-Identifier: GPL-3.0-or-later
#include "outputchecks.h"

#include "rawdecoder.h"
#include "testsamples.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <exiv2/exiv2.hpp>
#include <tiffio.h>

#include <cmath>
#include <memory>
#include <vector>

namespace inspection {

// Reads finished image files back into plain pixels, samples and metadata, and measures how close
// two pictures are. JPEG and TIFF outputs end up in the same RGB888 form, so one comparison serves
// both, while the TIFF sample reader keeps the stored 16-bit levels that this form would lose. The
// readers report failure by false, a null image or an empty map, so a caller has to check before
// it compares. Both TIFF readers share one way of opening the file and one way of copying out its
// colour profile.
QString d30RawPath()
{
    return QString::fromUtf8(testsamples::d30Crw);
}

QString eos30dRawPath()
{
    return QString::fromUtf8(testsamples::eos30dCr2);
}

namespace {

// Swallows libtiff's messages; the callers learn of a failure from return values instead.
void quietTiff(const char *, const char *, va_list) {}

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF *)>;

// The handlers are global to libtiff, so they stay silenced for the whole process after the first
// call. A failed open gives an empty handle, for which unique_ptr does not call TIFFClose.
TiffHandle openTiff(const QString &path)
{
    TIFFSetWarningHandler(quietTiff);
    TIFFSetErrorHandler(quietTiff);
    return TiffHandle(TIFFOpen(QFile::encodeName(path).constData(), "r"), TIFFClose);
}

// The pointer libtiff hands out belongs to the open file, so the bytes are copied to outlive the
// handle. A file without the tag gives an empty array.
QByteArray iccProfileOf(TIFF *tiff)
{
    std::uint32_t iccSize = 0;
    void *icc = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc)
        return QByteArray(static_cast<const char *>(icc), int(iccSize));
    return {};
}

// Leaves output untouched until the pixels have decoded. Only 8-bit files of three samples are
// accepted, as anything else would be converted silently by the RGBA reader.
bool readTiff(const QString &path, OutputImage &output)
{
    const TiffHandle tiff = openTiff(path);
    if (!tiff)
        return false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (bits != 8 || samples != 3 || width == 0 || height == 0)
        return false;
    std::vector<std::uint32_t> rgba(std::size_t(width) * height);
    // Asks for the top row first, since libtiff's plain RGBA call puts the bottom row first and
    // the picture would come out upside down.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, rgba.data(), ORIENTATION_TOPLEFT, 0))
        return false;
    output.pixels = QImage(int(width), int(height), QImage::Format_RGB888);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows of a QImage are padded to four bytes: 5 pixels take 15 bytes but the next row
        // starts at 16, so each row's address is asked for anew.
        uchar *line = output.pixels.scanLine(int(y));
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t p = rgba[std::size_t(y) * width + x];
            line[x * 3] = TIFFGetR(p);
            line[x * 3 + 1] = TIFFGetG(p);
            line[x * 3 + 2] = TIFFGetB(p);
        }
    }
    output.iccProfile = iccProfileOf(tiff.get());
    return true;
}

} // namespace

// Goes through scanlines rather than the RGBA reader, which would reduce 16-bit samples to 8.
// After false, picture may already hold sizes or some of the rows, so its content must not be
// used.
bool readTiffSamples(const QString &path, TiffSamples &picture)
{
    picture = TiffSamples();
    const TiffHandle tiff = openTiff(path);
    if (!tiff)
        return false;
    std::uint16_t samples = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &picture.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &picture.height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &picture.bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &picture.compression);
    if (samples != 3 || (picture.bits != 8 && picture.bits != 16) || picture.width == 0)
        return false;
    // Counts samples, not bytes: a row 100 pixels wide has 300 samples, which fill 600 bytes of
    // the scanline at 16 bits and 300 at 8.
    const std::size_t rowSamples = std::size_t(picture.width) * 3;
    std::vector<std::uint8_t> line(std::size_t(TIFFScanlineSize(tiff.get())));
    picture.rgb.resize(rowSamples * picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        if (TIFFReadScanline(tiff.get(), line.data(), y) < 0)
            return false;
        std::uint16_t *out = picture.rgb.data() + y * rowSamples;
        // libtiff has already put 16-bit samples into the machine's byte order, so they can be
        // read directly. 8-bit ones are widened without scaling: 255 stays 255, not 65535.
        for (std::size_t i = 0; i < rowSamples; ++i)
            out[i] = picture.bits == 16 ? reinterpret_cast<const std::uint16_t *>(line.data())[i]
                                        : line[i];
    }
    picture.iccProfile = iccProfileOf(tiff.get());
    return true;
}

bool readOutput(const QString &path, OutputImage &output)
{
    output = OutputImage();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(4);
    file.close();
    // JPEG files begin with these two bytes, so a wrong file extension does not mislead the
    // choice. Whatever else the file holds, even fewer than four bytes, is left for libtiff to
    // accept or refuse.
    if (head.startsWith("\xFF\xD8")) {
        QImage image;
        if (!image.load(path, "JPEG"))
            return false;
        output.iccProfile = image.colorSpace().iccProfile();
        output.pixels = image.convertToFormat(QImage::Format_RGB888);
        return true;
    }
    return readTiff(path, output);
}

// A file Exiv2 cannot read gives an empty map rather than an exception, so a missing field and an
// unreadable file look alike to the caller. If a key occurs twice, the later value replaces the
// earlier one.
QMap<QString, QString> exifFields(const QString &path)
{
    QMap<QString, QString> fields;
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    try {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        for (const Exiv2::Exifdatum &datum : image->exifData())
            fields.insert(QString::fromStdString(datum.key()),
                          QString::fromStdString(datum.toString()));
    } catch (const Exiv2::AnyError &) {
    }
    return fields;
}

// Gives a null image if the RAW file does not open, has no preview or the preview does not decode
// as JPEG.
QImage embeddedPreview(const QString &rawPath)
{
    imaging::RawDecoder decoder;
    std::vector<std::uint8_t> jpeg;
    if (decoder.open(QFile::encodeName(rawPath).toStdString()) != imaging::Error::Ok
        || decoder.embeddedPreview(jpeg) != imaging::Error::Ok)
        return {};
    return QImage::fromData(jpeg.data(), int(jpeg.size()), "JPEG")
        .convertToFormat(QImage::Format_RGB888);
}

// The height follows a's proportions and b is stretched to match: with a at 3:2 and a width of
// 200, both become 200 by 133. Scaling down also averages out fine noise, so the figure judges the
// overall look more than the detail.
double comparisonPsnr(const QImage &a, const QImage &b, int width)
{
    const int height = int(std::lround(double(width) * a.height() / a.width()));
    const QImage sa = a.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_RGB888);
    const QImage sb = b.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_RGB888);
    double squared = 0;
    for (int y = 0; y < height; ++y) {
        const uchar *la = sa.constScanLine(y), *lb = sb.constScanLine(y);
        for (int x = 0; x < width * 3; ++x)
            squared += double(la[x] - lb[x]) * double(la[x] - lb[x]);
    }
    const double mse = squared / (double(width) * height * 3);
    // Identical pictures would divide by zero, so they get a fixed 99. A mean squared error of 1
    // gives about 48.1 dB, one of 100 about 28.1 dB.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

QVector<double> channelMeans(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QVector<double> sums(3, 0);
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar *line = rgb.constScanLine(y);
        for (int x = 0; x < rgb.width(); ++x)
            for (int c = 0; c < 3; ++c)
                sums[c] += line[x * 3 + c];
    }
    for (double &sum : sums)
        sum /= double(rgb.width()) * rgb.height();
    return sums;
}

// Patches the value in place, so the file keeps its length and its other offsets stay valid. It
// handles little-endian files only and returns false if the directory has no Orientation entry, as
// it does not add one.
bool setTiffOrientation(const QString &path, std::uint16_t orientation)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray data = file.readAll();
    if (data.size() < 8 || !data.startsWith("II"))
        return false;
    auto u16 = [&](int at) { return qFromLittleEndian<quint16>(data.constData() + at); };
    const int ifd = int(qFromLittleEndian<quint32>(data.constData() + 4));
    if (ifd + 2 > data.size())
        return false;
    const int count = u16(ifd);
    for (int i = 0; i < count; ++i) {
        // A directory is a 2-byte count followed by 12-byte entries, each with its tag first and
        // its value 8 bytes in. With the directory at 16, entry 2 starts at 16 + 2 + 24 = 42 and
        // its value at 50.
        const int entry = ifd + 2 + i * 12;
        if (u16(entry) == 0x0112) {
            qToLittleEndian<quint16>(orientation, data.data() + entry + 8);
            // Reading left the position at the end, so without the seek the data would be appended
            // as a second copy.
            return file.seek(0) && file.write(data) == data.size();
        }
    }
    return false;
}

// Listing hidden names lets a test notice leftover temporary files, and the fixed order lets it
// compare the result with a plain list. Subfolders are not listed.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace inspection
