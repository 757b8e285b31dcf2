// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "velloran/imaging.h"

#include <QString>

// Converts one RAW file into one JPEG (jpegFlag set) or TIFF file through the imaging
// library. The output file appears only when the whole conversion succeeded; otherwise
// nothing is left at outputPath and a file that stood there stays as it was. Without
// replaceExisting, a file that stands at outputPath when the output is put in place
// stays too, and the conversion fails with Error::OutputAppeared.
// Answers Error::Ok or the first step's error.
imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting = true);

// How velloran-cli may ask for a TIFF; the window's TIFF is the default, 8 bits a
// channel, uncompressed.
struct TiffOutput {
    int bitsPerChannel = 8;   // or 16
    imaging::TiffCompression compression = imaging::TiffCompression::None;
};
// The same conversion with a TIFF as asked (a JPEG ignores it).
imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting, const TiffOutput &tiff);
// The save settings of a conversion: the window's TIFF gives the two TIFF fields 0.
imaging::SaveSettings saveSettingsFor(int quality, const TiffOutput &tiff = TiffOutput());

// The text that the results log shows for a failed conversion.
QString conversionErrorText(imaging::Error error);
