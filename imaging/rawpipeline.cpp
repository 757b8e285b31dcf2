// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawpipeline.h"

#include "detail.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "tiffwriter.h"
#include "tonecurve.h"

#include <memory>
#include <new>
#include <system_error>

namespace imaging::pipeline {

namespace {

bool validSettings(TargetType type, std::uint32_t jpegQuality)
{
    if (type == TargetType::Jpeg)
        return jpegQuality >= 1 && jpegQuality <= 10;
    return type == TargetType::Tiff;
}

void report(const StageObserver &observer, const char *stage)
{
    if (observer)
        observer(stage);
}

template <typename Work>
Error guarded(Work work)
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    } catch (const std::system_error &) {
        return Error::Internal;
    }
}

} // namespace

Error probeRawFile(const std::string &inputPath)
{
    try {
        RawDecoder decoder;
        return decoder.open(inputPath);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    }
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    if (!validSettings(type, jpegQuality))
        return Error::BadArgument;
    return guarded([&] {
        DevelopedPicture picture;
        const Error developed = developRawFile(inputPath, picture);
        if (developed != Error::Ok)
            return developed;
        return savePicture(picture, outputPath, type, jpegQuality);
    });
}

Error developRawFile(const std::string &inputPath, DevelopedPicture &picture,
                     const StageObserver &observer)
{
    return guarded([&] {
        std::string lensName;
        ShotDetails shot;
        {
            RawDecoder decoder;
            Error error = decoder.open(inputPath);
            if (error != Error::Ok)
                return error;
            report(observer, "open and identify");
            error = decoder.unpack();
            if (error != Error::Ok)
                return error;
            report(observer, "unpack (LibRaw)");
            const RenderingFit rendering = chooseRendering(decoder);
            report(observer, "fit to the camera's preview");
            auto table = std::make_unique<ToneTable>();
            buildToneTable(rendering.curve, *table);
            report(observer, "tone table");
            if (const Error developed =
                    decoder.develop(rendering.matrix, developmentBalance(rendering));
                developed != Error::Ok)
                return developed;
            report(observer, "develop");
            picture.pixels = renderImage(decoder.image(), *table);
            report(observer, "crop, rotate, tone");
            lensName = decoder.lensName();
            shot = decoder.shotDetails();
        }   // LibRaw's buffers go before the encoder needs its own.
        report(observer, "free LibRaw memory");
        enhanceDetail(picture.pixels);
        report(observer, "chroma noise, sharpening");

        picture.metadata.read(inputPath);
        picture.metadata.describeOutput(picture.pixels.width, picture.pixels.height, lensName);
        picture.metadata.addShotDetails(shot);
        report(observer, "EXIF record");
        return Error::Ok;
    });
}

Error savePicture(DevelopedPicture &picture, const std::string &outputPath, TargetType type,
                  std::uint32_t jpegQuality, const StageObserver &observer)
{
    if (!validSettings(type, jpegQuality))
        return Error::BadArgument;
    return guarded([&] {
        const std::vector<std::uint8_t> iccProfile = srgbIccProfile();
        if (type == TargetType::Jpeg) {
            const Error written = writeJpeg(outputPath, picture.pixels, jpegQuality, iccProfile,
                                            picture.metadata.jpegExifSegment());
            if (written == Error::Ok)
                report(observer, "JPEG");
            return written;
        }
        const Error written = writeTiff(outputPath, picture.pixels, iccProfile);
        if (written != Error::Ok)
            return written;
        report(observer, "TIFF pixels");
        picture.pixels = RenderedImage();
        const Error tagged = picture.metadata.writeIntoTiff(outputPath);
        if (tagged == Error::Ok)
            report(observer, "TIFF EXIF (Exiv2 rewrite)");
        return tagged;
    });
}

} // namespace imaging::pipeline
