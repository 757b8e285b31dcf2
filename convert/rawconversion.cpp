// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawconversion.h"

#include <QDir>

#include <string>
#include <utility>

std::wstring widePath(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    std::wstring wide;
    wide.reserve(static_cast<std::size_t>(native.size()));
    for (int i = 0; i < native.size(); ++i) {
        const QChar c = native[i];
        if (c.isHighSurrogate() && i + 1 < native.size() && native[i + 1].isLowSurrogate()) {
            wide += static_cast<wchar_t>(QChar::surrogateToUcs4(c, native[i + 1]));
            ++i;
        } else {
            wide += static_cast<wchar_t>(c.unicode());
        }
    }
    return wide;
}

imaging::SaveSettings saveSettingsFor(int quality, const TiffOutput &tiff)
{
    return {static_cast<std::uint32_t>(quality),
            tiff.bitsPerChannel == 8 ? 0u : static_cast<std::uint32_t>(tiff.bitsPerChannel),
            static_cast<std::uint32_t>(tiff.compression)};
}

imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting, QString *cause)
{
    return convertRawFile(std::move(inputPath), std::move(outputPath), jpegFlag, quality,
                          replaceExisting, TiffOutput(), cause);
}

imaging::Error convertRawFile(QString inputPath, QString outputPath, bool jpegFlag, int quality,
                              bool replaceExisting, const TiffOutput &tiff, QString *cause)
{
    using imaging::Error;

    // Each operation starts afresh, the releases below too: the cause is taken from the
    // step that failed, at once.
    QString failedStepsCause;
    const auto noteCause = [&failedStepsCause](Error result) {
        if (result != Error::Ok && failedStepsCause.isEmpty())
            failedStepsCause = QString::fromUtf8(imaging::lastErrorDetail());
        return result;
    };

    imaging::StreamRef input = nullptr;
    imaging::ImageRef image = nullptr;
    imaging::StreamRef output = nullptr;

    Error result = noteCause(imaging::openFileStream(widePath(inputPath).c_str(),
                                                     imaging::FileDisposition::OpenExisting,
                                                     imaging::FileAccess::Read, &input));
    if (result == Error::Ok)
        result = noteCause(imaging::createImageRef(input, &image));

    // Open the output only once the image is known to be there: a file that cannot be
    // read must not cost the user an existing output.
    if (result == Error::Ok)
        result = noteCause(imaging::openFileStream(
                widePath(outputPath).c_str(),
                replaceExisting ? imaging::FileDisposition::CreateAlways
                                : imaging::FileDisposition::CreateNew,
                imaging::FileAccess::Write, &output));
    if (result == Error::Ok) {
        const imaging::SaveSettings settings = saveSettingsFor(quality, tiff);
        result = noteCause(imaging::saveImage(image, jpegFlag ? imaging::TargetType::Jpeg
                                                              : imaging::TargetType::Tiff,
                                              settings, output));
    }

    // The output stream goes last: releasing it after a good save is what puts the
    // finished file in place, so its result decides the outcome too.
    for (imaging::Object *reference : {input, image, output}) {
        if (!reference)
            continue;
        const Error released = imaging::release(reference);
        if (result == Error::Ok)
            result = noteCause(released);
    }
    if (cause)
        *cause = result == Error::Ok ? QString() : failedStepsCause;
    return result;
}

QString conversionErrorText(imaging::Error error, const QString &cause)
{
    const QString text = QString::fromUtf8(imaging::errorText(error));
    return cause.isEmpty() ? text : text + " (" + cause + ")";
}
