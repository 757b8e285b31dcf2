// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawpipeline.h"

#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "outputfile.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tiffwriter.h"
#include "tonecurve.h"

#include <memory>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace imaging::pipeline {

namespace {

// Closes its descriptor on every way out, early returns and exceptions included. Copying is barred
// because two owners would close the same number twice. A failed open leaves -1, which callers
// test through get().
class OpenFile
{
public:
    OpenFile(const std::string &path, int flags) : m_fd(::open(path.c_str(), flags, 0666)) {}
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// Goes no further than opening the file in the decoder: nothing is unpacked or developed.
Error probeRawFile(int inputFd)
{
    try {
        RawDecoder decoder;
        return decoder.open(inputFd);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    }
}

Error probeRawFile(const std::string &inputPath)
{
    // With O_NONBLOCK a named pipe without a writer does not hang the call, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    const OpenFile input(inputPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    return input.get() < 0 ? Error::InputUnreadable : probeRawFile(input.get());
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    const OpenFile input(inputPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (input.get() < 0)
        return Error::InputUnreadable;
    // Opened after the input, so that an unreadable input neither creates nor empties the output.
    // Reading is asked for too, because writeTiff() needs it.
    const OpenFile output(outputPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (output.get() < 0)
        return outputErrorFor(errno);
    return developAndSave(input.get(), output.get(), type, jpegQuality);
}

Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality)
{
    if (type != TargetType::Jpeg && type != TargetType::Tiff)
        return Error::BadArgument;
    // The quality runs from 1 to 10 and matters for JPEG only; for TIFF any value passes.
    if (type == TargetType::Jpeg && (jpegQuality < 1 || jpegQuality > 10))
        return Error::BadArgument;
    try {
        RenderedImage picture;
        std::string lensName;
        CameraMetadata metadata;
        {
            RawDecoder decoder;
            Error error = decoder.open(inputFd);
            if (error == Error::Ok)
                error = decoder.unpack();
            if (error != Error::Ok)
                return error;
            // The table has 65536 entries, so it lives on the heap rather than the stack.
            auto table = std::make_unique<ToneTable>();
            buildToneTable(cameraToneCurve(), *table);
            if (const Error developed = decoder.develop(cameraColourMatrix());
                developed != Error::Ok)
                return developed;
            // Must happen inside this block, since image() only lends the decoder's pixels. What
            // is needed later is taken out into the variables declared above.
            picture = renderImage(decoder.image(), *table);
            lensName = decoder.lensName();
            metadata.read(decoder.fileBytes());
        }   // LibRaw's buffers go before the encoder needs its own.

        metadata.describeOutput(picture.width, picture.height, lensName);
        const std::vector<std::uint8_t> iccProfile = srgbIccProfile();

        if (type == TargetType::Jpeg)
            return writeJpeg(outputFd, picture, jpegQuality, iccProfile,
                             metadata.jpegExifSegment());
        // The metadata goes into a finished TIFF, so this has to succeed first. For JPEG it is
        // passed to the writer as a ready segment instead.
        const Error written = writeTiff(outputFd, picture, iccProfile);
        if (written != Error::Ok)
            return written;
        // The pixels are on file now; their memory is given back before the metadata is written.
        picture = RenderedImage();
        return metadata.writeIntoTiff(outputFd);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    } catch (const std::system_error &) {
        return Error::Internal;
    }
}

} // namespace imaging::pipeline
