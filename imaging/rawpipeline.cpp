// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawpipeline.h"

#include "detail.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tiffwriter.h"
#include "tonecurve.h"

#include <memory>
#include <new>
#include <system_error>

namespace imaging::pipeline {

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
    if (type != TargetType::Jpeg && type != TargetType::Tiff)
        return Error::BadArgument;
    if (type == TargetType::Jpeg && (jpegQuality < 1 || jpegQuality > 10))
        return Error::BadArgument;
    try {
        RenderedImage picture;
        std::string lensName;
        ShotDetails shot;
        {
            RawDecoder decoder;
            Error error = decoder.open(inputPath);
            if (error == Error::Ok)
                error = decoder.unpack();
            if (error != Error::Ok)
                return error;
            const RenderingFit rendering = chooseRendering(decoder);
            auto table = std::make_unique<ToneTable>();
            buildToneTable(rendering.curve, *table);
            if (const Error developed = decoder.develop(rendering.matrix, rendering.whiteBalanceKnown ? &rendering.whiteBalance : nullptr);
                developed != Error::Ok)
                return developed;
            picture = renderImage(decoder.image(), *table);
            lensName = decoder.lensName();
            shot = decoder.shotDetails();
        }   // LibRaw's buffers go before the encoder needs its own.
        enhanceDetail(picture);

        CameraMetadata metadata;
        metadata.read(inputPath);
        metadata.describeOutput(picture.width, picture.height, lensName);
        metadata.addShotDetails(shot);
        const std::vector<std::uint8_t> iccProfile = srgbIccProfile();

        if (type == TargetType::Jpeg)
            return writeJpeg(outputPath, picture, jpegQuality, iccProfile,
                             metadata.jpegExifSegment());
        const Error written = writeTiff(outputPath, picture, iccProfile);
        if (written != Error::Ok)
            return written;
        picture = RenderedImage();
        return metadata.writeIntoTiff(outputPath);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    } catch (const std::system_error &) {
        return Error::Internal;
    }
}

} // namespace imaging::pipeline
