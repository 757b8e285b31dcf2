// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "velloran/imaging.h"

#include <QString>

#include <string>

// Converts one RAW file into one JPEG (jpegFlag set) or TIFF file through the imaging
// library. The output file appears only when the whole conversion succeeded; otherwise
// nothing is left at outputPath and a file that stood there stays as it was. Without
// replaceExisting, a file that stands at outputPath when the output is put in place
// stays too, and the conversion fails with Error::OutputAppeared.
// Answers Error::Ok or the first step's error, and in *cause what the library said of
// that error's cause (the decoder's words, the system's text), or nothing.
imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting = true, QString *cause = nullptr);

// How velloran-cli may ask for a TIFF; the window's TIFF is the default, 8 bits a
// channel, uncompressed.
struct TiffOutput {
    int bitsPerChannel = 8;   // or 16
    imaging::TiffCompression compression = imaging::TiffCompression::None;
};
// The same conversion with a TIFF as asked (a JPEG ignores it).
imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting, const TiffOutput &tiff,
                              QString *cause = nullptr);
// The save settings of a conversion: the window's TIFF gives the two TIFF fields 0.
imaging::SaveSettings saveSettingsFor(int quality, const TiffOutput &tiff = TiffOutput());

// The path as the imaging library takes it, with native separators. A lone surrogate
// stays what it is (QString::toStdWString would make it U+FFFD): 0xDC80 to 0xDCFF are
// the bytes of a name that is not UTF-8, as velloran-cli reads such names.
std::wstring widePath(const QString &path);

// The text that the results log shows for a failed conversion: the error's own text,
// and its cause in brackets where there is one ("input: the image data is damaged
// (LibRaw: unexpected end of file)").
QString conversionErrorText(imaging::Error error, const QString &cause = QString());
