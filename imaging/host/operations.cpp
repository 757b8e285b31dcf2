// SPDX-License-Identifier: GPL-3.0-or-later
#include "velloran/imaging.h"

#include "inputfile.h"
#include "isolation.h"
#include "lookahead.h"
#include "outputfile.h"
#include "sidecarfiles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

// What a reference stands for. The library hands out pointers to these and checks
// every pointer it is given against the ones it has handed out.
struct Object {
    enum class Kind { InputStream, OutputStream, Image };

    explicit Object(Kind objectKind) : kind(objectKind) {}

    ~Object()
    {
        if (input >= 0)
            ::close(input);
    }
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    Kind kind;
    int input = -1;         // input stream, image: the RAW file, opened once
    std::string path;       // input stream, image: the name it was opened by (UTF-8)
    // input stream, image: the XMP sidecars beside it, opened with it
    std::vector<Sidecar> sidecars;
    bool sidecarTooLarge = false;
    OutputFile output;      // output stream
    bool saved = false;     // output stream: a save into it succeeded
    // image: the worker process that checked the file and develops it
    std::unique_ptr<isolation::ImageWorker> worker;
    double probeSeconds = 0;    // image: how long that check took
};

namespace {

std::mutex libraryMutex;
// Atomic because planConversions() may be called from within a wait of another operation.
std::atomic<bool> initialised{false};
std::set<Object *> liveObjects;
thread_local double conversionSeconds = 0;
thread_local std::string warning;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What setWaitHandler() and lastErrorDetail() keep for each calling thread.
struct CallersWait {
    WaitHandler handler = nullptr;
    void *context = nullptr;
};
thread_local CallersWait callersWait;
thread_local std::string lastDetail;

// A worker waits through the handler of the thread that called the operation, as it is
// at the moment of the wait.
int waitOfTheCallingThread(int descriptor, int timeoutMs)
{
    const CallersWait wait = callersWait;
    if (wait.handler)
        return wait.handler(wait.context, descriptor, timeoutMs);
    return isolation::waitReadable(nullptr, descriptor, timeoutMs);
}

isolation::WorkerOptions callersWorker()
{
    isolation::WorkerOptions options;
    options.wait = waitOfTheCallingThread;
    return options;
}

// A worker ended through no fault of its file (the OOM killer, a signal from outside)
// gets a second attempt, with nothing developed ahead beside it.
template<typename Job>
Error withSecondAttemptAlone(Job job)
{
    const Error error = job();
    if (!isolation::endedThroughNoFaultOfTheFile(error))
        return error;
    struct Alone {
        Alone() { lookahead::engine().hold(); }
        ~Alone() { lookahead::engine().release(); }
        Alone(const Alone &) = delete;
        Alone &operator=(const Alone &) = delete;
    } alone;
    return job();
}

// wchar_t is UTF-32 here; invalid code points make the path unusable. 0xDC80 to 0xDCFF
// stand for the bytes of a name that is not UTF-8.
bool toUtf8(const wchar_t *path, std::string &utf8)
{
    utf8.clear();
    for (; *path; ++path) {
        const auto c = static_cast<std::uint32_t>(*path);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            utf8 += static_cast<char>(c - 0xDC00);
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return !utf8.empty();
}

Object *liveObject(Object *reference, Object::Kind kind)
{
    if (!reference || liveObjects.count(reference) == 0 || reference->kind != kind)
        return nullptr;
    return reference;
}

Error handOut(std::unique_ptr<Object> object, Object **out)
{
    liveObjects.insert(object.get());
    *out = object.release();
    return Error::Ok;
}

} // namespace

Error initialize()
{
    lastDetail.clear();
    const std::lock_guard<std::mutex> lock(libraryMutex);
    initialised = true;
    isolation::keepWorkerReady(true);
    return Error::Ok;
}

Error terminate()
{
    lastDetail.clear();
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    lookahead::shutdown();
    // References never given back still own temporary files and workers; those go now.
    for (Object *object : liveObjects)
        delete object;
    liveObjects.clear();
    isolation::keepWorkerReady(false);
    initialised = false;
    return Error::Ok;
}

Error openFileStream(const wchar_t *path, FileDisposition disposition, FileAccess access,
                     StreamRef *stream)
{
    lastDetail.clear();
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    if (!path || !stream)
        return Error::BadArgument;
    *stream = nullptr;
    conversionSeconds = 0;
    std::string utf8;
    if (!toUtf8(path, utf8))
        return Error::BadArgument;
    try {
        if (disposition == FileDisposition::OpenExisting && access == FileAccess::Read) {
            auto object = std::make_unique<Object>(Object::Kind::InputStream);
            // One open per input: the one the look-ahead made, if it has one.
            if (!lookahead::engine().openedInput(utf8, &object->input))
                if (const Error error = openInput(utf8, &object->input, &lastDetail);
                    error != Error::Ok)
                    return error;
            object->sidecars = openSidecars(utf8, &object->sidecarTooLarge);
            object->path = std::move(utf8);
            return handOut(std::move(object), stream);
        }
        if ((disposition == FileDisposition::CreateAlways
             || disposition == FileDisposition::CreateNew)
            && access == FileAccess::Write) {
            auto object = std::make_unique<Object>(Object::Kind::OutputStream);
            const bool replace = disposition == FileDisposition::CreateAlways;
            if (const Error error = object->output.create(utf8, replace); error != Error::Ok)
                return error;
            return handOut(std::move(object), stream);
        }
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    }
    return Error::BadArgument;
}

Error createImageRef(StreamRef input, ImageRef *image)
{
    lastDetail.clear();
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    if (!image)
        return Error::BadArgument;
    *image = nullptr;
    conversionSeconds = 0;
    Object *stream = liveObject(input, Object::Kind::InputStream);
    if (!stream)
        return Error::BadArgument;
    try {
        // A file that is no RAW fails here, before any output stream exists. LibRaw
        // only ever reads a file inside a worker process.
        auto object = std::make_unique<Object>(Object::Kind::Image);
        // The image reads the same open file, also after the stream is given back.
        object->input = ::fcntl(stream->input, F_DUPFD_CLOEXEC, 0);
        if (object->input < 0)
            return errno == EMFILE || errno == ENFILE ? Error::Internal : Error::InputUnreadable;
        object->path = stream->path;
        object->sidecarTooLarge = stream->sidecarTooLarge;
        for (const Sidecar &sidecar : stream->sidecars) {
            FileDescriptor copy(::fcntl(sidecar.file.get(), F_DUPFD_CLOEXEC, 0));
            if (copy.get() < 0)
                return Error::Internal;
            object->sidecars.push_back(Sidecar{std::move(copy), sidecar.identity});
        }
        object->worker = std::make_unique<isolation::ImageWorker>(callersWorker());
        // A file developed ahead from this very file has been checked by its worker:
        // another worker for the same check would only hold up the caller.
        FileIdentity identity;
        if (identify(object->input, &identity)
            && lookahead::engine().preparedFrom(object->path, identity, waitOfTheCallingThread))
            return handOut(std::move(object), image);
        isolation::ImageWorker &worker = *object->worker;
        const int inputFd = object->input;
        const auto start = std::chrono::steady_clock::now();
        const Error error = withSecondAttemptAlone([&] { return worker.probe(inputFd); });
        if (error != Error::Ok) {
            lastDetail = worker.detail();
            return error;
        }
        object->probeSeconds = secondsSince(start);
        return handOut(std::move(object), image);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    }
}

Error saveImage(ImageRef image, TargetType type, SaveSettings settings, StreamRef output)
{
    lastDetail.clear();
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    Object *source = liveObject(image, Object::Kind::Image);
    Object *target = liveObject(output, Object::Kind::OutputStream);
    if (!source || !target)
        return Error::BadArgument;
    if (type != TargetType::Jpeg && type != TargetType::Tiff)
        return Error::BadArgument;
    if (!validSaveSettings(settings))
        return Error::BadArgument;
    target->saved = false;
    warning.clear();
    // The prepared file counts only for the very file this image has open.
    const lookahead::Conversion conversion{source->path, target->output.targetPath(), type,
                                           settings.jpegQuality, settings.reserved1,
                                           settings.reserved2};
    FileIdentity input;
    Error error = Error::Ok;
    bool sidecarIgnored = false;
    double aheadSeconds = 0;
    const auto start = std::chrono::steady_clock::now();
    if (identify(source->input, &input)
        && lookahead::engine().takePrepared(conversion, input, target->output,
                                            waitOfTheCallingThread, &error, &lastDetail,
                                            &aheadSeconds, identitiesOf(source->sidecars),
                                            &sidecarIgnored)) {
        conversionSeconds = aheadSeconds;
    } else {
        isolation::ImageWorker &worker = *source->worker;
        const std::vector<int> sidecars = descriptorsOf(source->sidecars);
        const auto develop = [&] {
            return withSecondAttemptAlone([&] {
                return worker.developAndSave(source->input, target->output.descriptor(), type,
                                             settings, sidecars);
            });
        };
        error = develop();
        // Files prepared ahead must not cost this one its room on the disk.
        if (error == Error::OutputDiskFull) {
            lookahead::engine().discardPrepared();
            error = develop();
        }
        if (error != Error::Ok)
            lastDetail = worker.detail();
        sidecarIgnored = worker.sidecarIgnored();
        conversionSeconds = source->probeSeconds + secondsSince(start);
    }
    target->saved = error == Error::Ok;
    if (error == Error::Ok && (sidecarIgnored || source->sidecarTooLarge))
        warning = "an XMP sidecar is damaged and was left out";
    return error;
}

Error release(Object *reference)
{
    lastDetail.clear();
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    if (!reference || liveObjects.count(reference) == 0)
        return Error::BadArgument;
    liveObjects.erase(reference);
    const std::unique_ptr<Object> object(reference);
    if (object->kind == Object::Kind::OutputStream && object->saved)
        return object->output.commit();
    return Error::Ok;   // an unsaved output stream removes its temporary file
}

Error planConversions(const PlannedConversion *conversions, std::size_t count,
                      std::uint32_t maxJobs)
{
    // No libraryMutex: this may come from a WaitHandler while an operation holds it.
    if (!initialised)
        return Error::NotInitialised;
    if (count == 0) {
        lookahead::stop();
        return Error::Ok;
    }
    if (!conversions)
        return Error::BadArgument;
    try {
        std::vector<lookahead::Conversion> planned;
        planned.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const PlannedConversion &conversion = conversions[i];
            lookahead::Conversion item{std::string(), std::string(), conversion.type,
                                       conversion.settings.jpegQuality,
                                       conversion.settings.reserved1,
                                       conversion.settings.reserved2};
            if (!conversion.inputPath || !conversion.outputPath
                || (conversion.type != TargetType::Jpeg && conversion.type != TargetType::Tiff)
                || !validSaveSettings(conversion.settings)
                || !toUtf8(conversion.inputPath, item.inputPath)
                || !toUtf8(conversion.outputPath, item.outputPath))
                return Error::BadArgument;
            planned.push_back(std::move(item));
        }
        lookahead::plan(std::move(planned), maxJobs);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    } catch (const std::system_error &) {
        return Error::Internal;   // no thread could be started
    }
    return Error::Ok;
}

Error setWaitHandler(WaitHandler handler, void *context)
{
    callersWait = CallersWait{handler, handler ? context : nullptr};
    return Error::Ok;
}

const char *lastErrorDetail()
{
    return lastDetail.c_str();
}

double lastConversionSeconds()
{
    return conversionSeconds;
}

const char *lastWarning()
{
    return warning.c_str();
}

} // namespace imaging
