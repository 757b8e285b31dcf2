// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reading back what the imaging library wrote, and the references to judge it by.

#include <QImage>
#include <QMap>
#include <QString>

#include <cstdint>
#include <vector>

namespace inspection {

// The test files: the D30 CRW in the project's test data, the 30D CR2 from rawtran-doc.
QString d30RawPath();
QString eos30dRawPath();

struct OutputImage {
    QImage pixels;           // RGB888
    QByteArray iccProfile;   // empty when the file embeds none
};

// JPEG or TIFF, by content; false when the file does not decode.
bool readOutput(const QString &path, OutputImage &output);

// The samples of an RGB TIFF of 8 or 16 bits a channel as libtiff decodes them.
struct TiffSamples {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t compression = 0;   // the TIFF tag's value
    std::vector<std::uint16_t> rgb;  // rows top to bottom, 8-bit samples as they are
    QByteArray iccProfile;
};
bool readTiffSamples(const QString &path, TiffSamples &samples);

// The EXIF fields of a file, by Exiv2 key ("Exif.Image.Make"), as text.
QMap<QString, QString> exifFields(const QString &path);

// The camera's JPEG embedded in the RAW file.
QImage embeddedPreview(const QString &rawPath);

// PSNR of two pictures after scaling both to the given width.
double comparisonPsnr(const QImage &a, const QImage &b, int width = 200);
// Mean of each channel, 0..255.
QVector<double> channelMeans(const QImage &image);

// Writes a new Orientation value into the first directory of a CR2 (TIFF) file.
bool setTiffOrientation(const QString &path, std::uint16_t orientation);

// Every file name in the folder, hidden ones included.
QStringList filesIn(const QString &folder);

} // namespace inspection
