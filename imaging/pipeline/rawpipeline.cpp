// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawpipeline.h"

#include "detail.h"
#include "filedescriptor.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "systemerrors.h"
#include "tiffwriter.h"
#include "tonecurve.h"

#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

FileDescriptor openFile(const std::string &path, int flags)
{
    return FileDescriptor(::open(path.c_str(), flags, 0666));
}

constexpr int inputFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What the development takes from the file besides the sensor data.
struct PreparedAlongside {
    bool previewFound = false;
    std::vector<std::uint8_t> previewJpeg;
    PreviewImage preview;
    bool previewDecoded = false;
    std::exception_ptr failure;   // thrown again on the development's thread
};

// The preview decoded, and the metadata read from the bytes LibRaw decodes rather than
// from a second reading of the file. The preview only guides the rendering: what is
// wrong with it costs the fit, never the picture.
void prepareAlongside(const RawDecoder &decoder, PreparedAlongside &alongside,
                      DevelopedPicture &picture) noexcept
{
    try {
        try {
            alongside.previewDecoded = alongside.previewFound
                && decodePreview(alongside.previewJpeg, 320, alongside.preview) == Error::Ok;
            std::vector<std::uint8_t>().swap(alongside.previewJpeg);
        } catch (const std::bad_alloc &) {
        } catch (const std::system_error &) {
        }
        picture.metadata.read(decoder.fileBytes());
    } catch (...) {
        alongside.failure = std::current_exception();
    }
}

// Runs work on a thread of its own until the end of the scope, or at once on this
// thread when no thread is to be had.
class Alongside
{
public:
    template <typename Work>
    explicit Alongside(Work work)
    {
        try {
            m_thread = std::thread(work);
        } catch (const std::system_error &) {
            work();
        }
    }
    ~Alongside()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    Alongside(const Alongside &) = delete;
    Alongside &operator=(const Alongside &) = delete;

private:
    std::thread m_thread;
};

// As chooseRendering, with the preview already decoded.
RenderingFit fittedRendering(const RawDecoder &decoder, const PreparedAlongside &alongside)
{
    const CameraColour colour = decoder.cameraColour();
    try {
        CameraCells cells;
        if (!alongside.previewDecoded || decoder.cameraCells(4, cells) != Error::Ok)
            return defaultRendering(colour);
        return fitRendering(cells, colour, alongside.preview);
    } catch (const std::bad_alloc &) {
        return defaultRendering(colour);
    } catch (const std::system_error &) {   // no thread to be had
        return defaultRendering(colour);
    }
}

} // namespace

Error probeRawFile(int inputFd)
{
    return guarded([&] {
        RawDecoder decoder;
        return decoder.open(inputFd);
    });
}

Error probeRawFile(const std::string &inputPath)
{
    const FileDescriptor input = openFile(inputPath, inputFlags);
    return input.get() < 0 ? Error::InputUnreadable : probeRawFile(input.get());
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    const FileDescriptor input = openFile(inputPath, inputFlags);
    if (input.get() < 0)
        return Error::InputUnreadable;
    const FileDescriptor output = openFile(outputPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (output.get() < 0)
        return outputErrorFor(errno);
    return developAndSave(input.get(), output.get(), type, jpegQuality);
}

Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality)
{
    if (!validSettings(type, jpegQuality))
        return Error::BadArgument;
    return guarded([&] {
        DevelopedPicture picture;
        const Error developed = developRawFile(inputFd, picture);
        if (developed != Error::Ok)
            return developed;
        return savePicture(picture, outputFd, type, jpegQuality);
    });
}

Error developRawFile(int inputFd, DevelopedPicture &picture, const StageObserver &observer)
{
    return guarded([&] {
        std::string lensName;
        ShotDetails shot;
        {
            RawDecoder decoder;
            Error error = decoder.open(inputFd);
            if (error != Error::Ok)
                return error;
            report(observer, "open and identify");
            // The camera's preview and the metadata need none of the sensor data: they are
            // decoded on a second thread while LibRaw unpacks. The preview's bytes come out
            // of LibRaw first, since one LibRaw instance serves one thread at a time.
            PreparedAlongside alongside;
            alongside.previewFound = decoder.embeddedPreview(alongside.previewJpeg) == Error::Ok;
            report(observer, "preview out of the file");
            {
                const Alongside decoding([&] { prepareAlongside(decoder, alongside, picture); });
                error = decoder.unpack();
            }
            if (alongside.failure)
                std::rethrow_exception(alongside.failure);
            if (error != Error::Ok)
                return error;
            report(observer, "unpack (LibRaw), beside it preview and metadata");
            const RenderingFit rendering = fittedRendering(decoder, alongside);
            alongside.preview = PreviewImage();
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

        picture.metadata.describeOutput(picture.pixels.width, picture.pixels.height, lensName);
        picture.metadata.addShotDetails(shot);
        report(observer, "EXIF record");
        return Error::Ok;
    });
}

Error savePicture(DevelopedPicture &picture, int outputFd, TargetType type,
                  std::uint32_t jpegQuality, const StageObserver &observer)
{
    if (!validSettings(type, jpegQuality))
        return Error::BadArgument;
    return guarded([&] {
        const std::vector<std::uint8_t> iccProfile = srgbIccProfile();
        if (type == TargetType::Jpeg) {
            const Error written = writeJpeg(outputFd, picture.pixels, jpegQuality, iccProfile,
                                            picture.metadata.jpegExifSegment());
            if (written == Error::Ok)
                report(observer, "JPEG");
            return written;
        }
        const Error written = writeTiff(outputFd, picture.pixels, iccProfile);
        if (written != Error::Ok)
            return written;
        report(observer, "TIFF pixels");
        picture.pixels = RenderedImage();
        const Error tagged = picture.metadata.writeIntoTiff(outputFd);
        if (tagged == Error::Ok)
            report(observer, "TIFF EXIF (Exiv2 rewrite)");
        return tagged;
    });
}

} // namespace imaging::pipeline
