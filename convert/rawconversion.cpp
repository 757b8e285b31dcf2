// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawconversion.h"

#include <QDir>

#include <string>
#include <utility>

namespace {

std::wstring nativeWidePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

imaging::SaveSettings saveSettingsFor(int quality, const TiffOutput &tiff)
{
    return {static_cast<std::uint32_t>(quality),
            tiff.bitsPerChannel == 8 ? 0u : static_cast<std::uint32_t>(tiff.bitsPerChannel),
            static_cast<std::uint32_t>(tiff.compression)};
}

imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting)
{
    return convertRawFile(std::move(inputPath), std::move(outputPath), jpegFlag, quality,
                          replaceExisting, TiffOutput());
}

imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting, const TiffOutput &tiff)
{
    using imaging::Error;

    imaging::StreamRef input = nullptr;
    imaging::ImageRef image = nullptr;
    imaging::StreamRef output = nullptr;

    Error result = imaging::openFileStream(nativeWidePath(inputPath).c_str(),
                                           imaging::FileDisposition::OpenExisting,
                                           imaging::FileAccess::Read, &input);
    if (result == Error::Ok)
        result = imaging::createImageRef(input, &image);

    // Open the output only once the image is known to be there: a file that cannot be
    // read must not cost the user an existing output.
    if (result == Error::Ok)
        result = imaging::openFileStream(nativeWidePath(outputPath).c_str(),
                                         replaceExisting ? imaging::FileDisposition::CreateAlways
                                                         : imaging::FileDisposition::CreateNew,
                                         imaging::FileAccess::Write, &output);
    if (result == Error::Ok) {
        const imaging::SaveSettings settings = saveSettingsFor(quality, tiff);
        result = imaging::saveImage(image, jpegFlag ? imaging::TargetType::Jpeg
                                                    : imaging::TargetType::Tiff,
                                    settings, output);
    }

    // The output stream goes last: releasing it after a good save is what puts the
    // finished file in place, so its result decides the outcome too.
    for (imaging::Object *reference : {input, image, output}) {
        if (!reference)
            continue;
        const Error released = imaging::release(reference);
        if (result == Error::Ok)
            result = released;
    }
    return result;
}

QString conversionErrorText(imaging::Error error)
{
    return QString::fromUtf8(imaging::errorText(error));
}
