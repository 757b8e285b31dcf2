// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawpipeline.h"

#include "bandedjpeg.h"
#include "deepdetail.h"
#include "detail.h"
#include "failurecause.h"
#include "filedescriptor.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "parallelfor.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "systemerrors.h"
#include "thumbnail.h"
#include "tiffwriter.h"
#include "tonecurve.h"
#include "workerprotocol.h"

#include <cerrno>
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

// A TIFF is written whatever JPEG quality it is given.
bool validSettings(TargetType type, const SaveSettings &settings)
{
    // A JPEG is judged on all its settings, the quality included.
    if (type == TargetType::Jpeg)
        return validSaveSettings(settings);
    // The caller's quality is replaced by 10 before the check, so a TIFF asked for with quality 0
    // or 500 passes or fails on reserved1 and reserved2 alone. A type that is neither JPEG nor
    // TIFF is refused.
    return type == TargetType::Tiff && validSaveSettings({10, settings.reserved1, settings.reserved2});
}

// With reserved1 at 0, settings made here never satisfy deepPicture(), so the overloads that take
// only a quality develop the ordinary way.
SaveSettings plainSettings(std::uint32_t jpegQuality)
{
    return {jpegQuality, 0, 0};
}

// An empty observer is allowed and costs nothing but the test; developAndSave() passes one.
void report(const StageObserver &observer, const char *stage)
{
    if (observer)
        observer(stage);
}

// Turns the two expected kinds of exception into an Error, so that the stages inside can throw
// freely. Other exception types pass through to the caller.
template <typename Work>
Error guarded(Work work)
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    } catch (const std::system_error &failure) {
        // No thread to be had, as a rule.
        if (failure.code().category() == std::generic_category()
            || failure.code().category() == std::system_category())
            noteSystemCause(failure.code().value());
        // The number is noted above only for the generic and system categories, since other
        // categories' values are not errno numbers. withCause() picks the note up.
        return Error::Internal;
    }
}

// The mode 0666 matters only together with O_CREAT and is narrowed by the umask. A failed open
// shows as a negative get(), which callers test before use.
FileDescriptor openFile(const std::string &path, int flags)
{
    return FileDescriptor(::open(path.c_str(), flags, 0666));
}

// O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, and O_NOCTTY
// keeps a terminal from becoming the controlling one.
constexpr int inputFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The most threads that make a JPEG a band at a time (see below).
constexpr unsigned mostBandedThreads = 2;

// Clears what an earlier operation noted, runs the work, then collects what it noted itself. A
// cause noted on the way to a success is dropped, so cause is non-empty only beside an error.
template <typename Work>
Error withCause(std::string &cause, Work work)
{
    clearCause();
    const Error result = work();
    cause = takeCause();
    if (result == Error::Ok)
        cause.clear();
    return result;
}

// A sidecar's bytes; false for one longer than the protocol's limit or one that cannot
// be read.
bool readSidecar(int fd, std::vector<std::uint8_t> &bytes)
{
    bytes.clear();
    std::uint8_t piece[65536];
    for (;;) {
        // The offset is the number of bytes gathered so far, so reading starts at the beginning of
        // the file whatever the descriptor's position, and leaves that position alone. After a
        // short read of 1000 bytes the next one asks from offset 1000.
        const ssize_t got = ::pread(fd, piece, sizeof piece, off_t(bytes.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        // End of file. An empty sidecar therefore counts as read, with no bytes.
        if (got == 0)
            return true;
        // Tested before appending, so bytes never grows past the limit; a file of exactly that
        // size is accepted.
        if (bytes.size() + std::size_t(got) > protocol::sidecarBytes)
            return false;
        bytes.insert(bytes.end(), piece, piece + got);
    }
}

// What the development takes from the file besides the sensor data.
struct PreparedAlongside {
    bool previewFound = false;
    std::vector<std::uint8_t> previewJpeg;
    PreviewImage preview;
    // Written on the second thread, and read only after that thread has been joined.
    bool previewDecoded = false;
    std::exception_ptr failure;   // thrown again on the development's thread
};

// The preview decoded, and the metadata read from the bytes LibRaw decodes rather than
// from a second reading of the file. The preview only guides the rendering: what is
// wrong with it costs the fit, never the picture.
void prepareAlongside(const RawDecoder &decoder, PreparedAlongside &alongside,
                      DevelopedPicture &picture) noexcept
{
    // The inner try gives up the preview alone when memory or a system resource runs out, and the
    // metadata is still read. Whatever else is thrown, and any failure of the metadata, is kept in
    // failure: an exception leaving a thread's function would end the process.
    try {
        try {
            alongside.previewDecoded = alongside.previewFound
                && decodePreview(alongside.previewJpeg, 320, alongside.preview) == Error::Ok;
            // Swapping with an empty vector gives the memory back; clear() would keep the
            // capacity.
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
    // The thread gets its own copy of work, but whatever work captures by reference must outlive
    // this object.
    template <typename Work>
    explicit Alongside(Work work)
    {
        try {
            m_thread = std::thread(work);
        } catch (const std::system_error &) {
            // The work is then finished before the constructor returns, and m_thread stays empty.
            work();
        }
    }
    ~Alongside()
    {
        // Destroying a thread that is still joinable would end the process; one that never started
        // must not be joined.
        if (m_thread.joinable())
            m_thread.join();
    }
    Alongside(const Alongside &) = delete;
    Alongside &operator=(const Alongside &) = delete;

private:
    std::thread m_thread;
};

// What the development takes from the fit to the camera's preview.
struct Fitted {
    RenderingFit rendering;
    std::unique_ptr<ToneTable> table;
    std::unique_ptr<DeepToneTable> deepTable;
};

// Opens and unpacks the RAW file, reads its metadata into picture, and fits the
// rendering to the camera's preview. deep: with a 16-bit tone table.
Error openAndFit(int inputFd, RawDecoder &decoder, DevelopedPicture &picture,
                 const StageObserver &observer, bool deep, Fitted &fitted)
{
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
    // LibRaw holds the sensor data now, and Exiv2 has read the metadata.
    decoder.releaseFileBytes();
    report(observer, "unpack (LibRaw), beside it preview and metadata");
    fitted.rendering =
        chooseRendering(decoder, alongside.previewDecoded ? &alongside.preview : nullptr);
    alongside.preview = PreviewImage();
    report(observer, "fit to the camera's preview");
    if (deep) {
        fitted.deepTable = std::make_unique<DeepToneTable>();
        buildToneTable(fitted.rendering.curve, *fitted.deepTable);
    } else {
        fitted.table = std::make_unique<ToneTable>();
        buildToneTable(fitted.rendering.curve, *fitted.table);
    }
    report(observer, "tone table");
    return Error::Ok;
}

// The EXIF record of the picture that the decoder's file becomes.
void describeOutput(const RawDecoder &decoder, unsigned width, unsigned height,
                    CameraMetadata &metadata)
{
    metadata.describeOutput(width, height, decoder.lensName());
    metadata.addShotDetails(decoder.shotDetails());
}

// The whole picture developed, given its detail and described.
Error developFitted(RawDecoder &decoder, DevelopedPicture &picture, const Fitted &fitted,
                    const StageObserver &observer, bool deep)
{
    const RenderingFit &rendering = fitted.rendering;
    const WhiteBalance balance = developmentBalance(rendering);
    if (const Error developed = deep
            ? decoder.developRendered(rendering.matrix, balance, *fitted.deepTable,
                                      picture.pixels, rendering.hue)
            : decoder.developRendered(rendering.matrix, balance, *fitted.table,
                                      picture.pixels, rendering.hue);
        developed != Error::Ok)
        return developed;
    report(observer, "develop, crop, rotate, tone");
    describeOutput(decoder, picture.pixels.width, picture.pixels.height, picture.metadata);
    report(observer, "EXIF record");
    // LibRaw's buffers go before the detail and the encoder need their own.
    decoder.close();
    report(observer, "free LibRaw memory");
    if (deep)
        enhanceDeepDetail(picture.pixels);
    else
        enhanceDetail(picture.pixels);
    report(observer, "chroma noise, sharpening");
    return Error::Ok;
}

// The JPEG made a band at a time, all but its first strip, where the decoder's file
// allows; false, with nothing developed, where it does not.
bool developBanded(RawDecoder &decoder, DevelopedPicture &picture, const Fitted &fitted,
                   std::uint32_t quality, BandedJpeg &jpeg, const StageObserver &observer)
{
    const RenderingFit &rendering = fitted.rendering;
    const std::unique_ptr<BayerBands> bands =
        decoder.bandByBand(rendering.matrix, developmentBalance(rendering));
    if (!bands)
        return false;
    const PixelArea area = decoder.cameraArea();
    developBandedJpeg(*bands, area, decoder.flip(), *fitted.table, rendering.hue, quality, jpeg);
    report(observer, "develop, tone, detail, encode by bands");
    describeOutput(decoder, jpeg.width, jpeg.height, picture.metadata);
    decoder.close();
    report(observer, "free LibRaw memory");
    return true;
}

} // namespace

Error probeRawFile(int inputFd, std::string &cause)
{
    return withCause(cause, [&] { return probeRawFile(inputFd); });
}

Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality,
                     std::string &cause)
{
    return withCause(cause, [&] { return developAndSave(inputFd, outputFd, type, jpegQuality); });
}

Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings,
                     const std::vector<int> &sidecarFds, bool *sidecarIgnored, std::string &cause)
{
    return withCause(cause, [&] {
        return developAndSave(inputFd, outputFd, type, settings, sidecarFds, sidecarIgnored);
    });
}

// Stops after open(), so success means the file was identified, not that its sensor data can be
// unpacked.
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

// Decides in developRawFile() which tone table is built and which detail step runs. A JPEG is
// never deep, whatever reserved1 holds.
bool deepPicture(TargetType type, const SaveSettings &settings)
{
    return type == TargetType::Tiff && settings.reserved1 == 16;
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    return developAndSave(inputPath, outputPath, type, plainSettings(jpegQuality));
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, const SaveSettings &settings)
{
    const FileDescriptor input = openFile(inputPath, inputFlags);
    if (input.get() < 0)
        return Error::InputUnreadable;
    // Opened only after the input, so an unreadable input neither creates nor empties the output
    // file.
    const FileDescriptor output = openFile(outputPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (output.get() < 0)
        return pipeline::outputFailure(errno);
    return developAndSave(input.get(), output.get(), type, settings);
}

Error developAndSave(int inputFd, int outputFd, TargetType type, std::uint32_t jpegQuality)
{
    return developAndSave(inputFd, outputFd, type, plainSettings(jpegQuality));
}

Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings)
{
    return developAndSave(inputFd, outputFd, type, settings, {}, nullptr);
}

Error developAndSave(int inputFd, int outputFd, TargetType type, const SaveSettings &settings,
                     const std::vector<int> &sidecarFds, bool *sidecarIgnored,
                     const StageObserver &observer)
{
    if (sidecarIgnored)
        *sidecarIgnored = false;
    if (!validSettings(type, settings))
        return Error::BadArgument;
    return guarded([&] {
        const ThreadTeam team;
        DevelopedPicture picture;
        auto mergeSidecars = [&] {
            for (const int sidecar : sidecarFds) {
                std::vector<std::uint8_t> packet;
                const bool merged =
                    readSidecar(sidecar, packet) && picture.metadata.mergeSidecar(packet);
                if (!merged && sidecarIgnored)
                    *sidecarIgnored = true;
            }
            // A sidecar left out is no cause of a failure after it.
            clearCause();
        };
        const bool deep = deepPicture(type, settings);
        RawDecoder decoder;
        Fitted fitted;
        if (const Error error = openAndFit(inputFd, decoder, picture, observer, deep, fitted);
            error != Error::Ok)
            return error;
        // On one or two threads the picture is made and encoded a band at a time. On
        // more, the band buffers of every thread and the rows that keep them all busy
        // come to more than the whole picture, whose bands are then spread over them.
        if (type == TargetType::Jpeg && usableThreads() <= mostBandedThreads
            && bandedJpegFits(decoder.cameraArea())) {
            BandedJpeg jpeg;
            if (developBanded(decoder, picture, fitted, settings.jpegQuality, jpeg, observer)) {
                mergeSidecars();
                picture.metadata.setThumbnail(std::move(jpeg.thumbnail));
                const Error written = writeBandedJpeg(outputFd, jpeg, srgbIccProfile(),
                                                      picture.metadata.jpegSegments());
                if (written == Error::Ok)
                    report(observer, "first strip with the EXIF record, JPEG written");
                return written;
            }
        }
        if (const Error error = developFitted(decoder, picture, fitted, observer, deep);
            error != Error::Ok)
            return error;
        mergeSidecars();
        return savePicture(picture, outputFd, type, settings, observer);
    });
}

Error developRawFile(int inputFd, DevelopedPicture &picture, const StageObserver &observer,
                     bool deep)
{
    return guarded([&] {
        const ThreadTeam team;
        RawDecoder decoder;
        Fitted fitted;
        if (const Error error = openAndFit(inputFd, decoder, picture, observer, deep, fitted);
            error != Error::Ok)
            return error;
        return developFitted(decoder, picture, fitted, observer, deep);
    });
}

Error savePicture(DevelopedPicture &picture, int outputFd, TargetType type,
                  std::uint32_t jpegQuality, const StageObserver &observer)
{
    return savePicture(picture, outputFd, type, plainSettings(jpegQuality), observer);
}

Error savePicture(DevelopedPicture &picture, int outputFd, TargetType type,
                  const SaveSettings &settings, const StageObserver &observer)
{
    if (!validSettings(type, settings) || (type == TargetType::Jpeg && picture.pixels.rgb.empty()))
        return Error::BadArgument;
    const std::uint32_t jpegQuality = settings.jpegQuality;
    return guarded([&] {
        const ThreadTeam team;
        const std::vector<std::uint8_t> iccProfile = srgbIccProfile();
        picture.metadata.setThumbnail(makeThumbnail(picture.pixels));
        report(observer, "EXIF thumbnail");
        if (type == TargetType::Jpeg) {
            const Error written = writeJpeg(outputFd, picture.pixels, jpegQuality, iccProfile,
                                            picture.metadata.jpegSegments());
            if (written == Error::Ok)
                report(observer, "JPEG");
            return written;
        }
        const Error written = writeTiff(outputFd, picture.pixels, iccProfile,
                                        static_cast<TiffCompression>(settings.reserved2));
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
