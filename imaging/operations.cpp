// SPDX-License-Identifier: GPL-3.0-or-later
#include "velloran/imaging.h"

#include "isolation.h"
#include "outputfile.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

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
    OutputFile output;      // output stream
    bool saved = false;     // output stream: a save into it succeeded
    // image: the worker process that checked the file and develops it
    std::unique_ptr<isolation::ImageWorker> worker;
};

namespace {

std::mutex libraryMutex;
bool initialised = false;
std::set<Object *> liveObjects;

// wchar_t is UTF-32 here; invalid code points make the path unusable.
bool toUtf8(const wchar_t *path, std::string &utf8)
{
    utf8.clear();
    for (; *path; ++path) {
        const auto c = static_cast<std::uint32_t>(*path);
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

// The one opening of an input. A FIFO would block the open until a writer came, a
// device may act on being opened: neither is opened at all, and O_NONBLOCK covers a
// path that turns into one in between.
Error openInput(const std::string &path, int *fd)
{
    struct stat named;
    if (::stat(path.c_str(), &named) != 0)
        return errno == ENOMEM ? Error::OutOfMemory : Error::InputUnreadable;
    if (S_ISDIR(named.st_mode))
        return Error::InputUnreadable;
    if (!S_ISREG(named.st_mode))
        return Error::InputNotRegular;
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        return errno == ENOMEM ? Error::OutOfMemory
            : errno == ENXIO   ? Error::InputNotRegular
                               : Error::InputUnreadable;
    struct stat status;
    if (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(opened);
        return Error::InputNotRegular;
    }
    *fd = opened;
    return Error::Ok;
}

} // namespace

Error initialize()
{
    const std::lock_guard<std::mutex> lock(libraryMutex);
    initialised = true;
    isolation::keepWorkerReady(true);
    return Error::Ok;
}

Error terminate()
{
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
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
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    if (!path || !stream)
        return Error::BadArgument;
    *stream = nullptr;
    std::string utf8;
    if (!toUtf8(path, utf8))
        return Error::BadArgument;
    try {
        if (disposition == FileDisposition::OpenExisting && access == FileAccess::Read) {
            auto object = std::make_unique<Object>(Object::Kind::InputStream);
            if (const Error error = openInput(utf8, &object->input); error != Error::Ok)
                return error;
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
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    if (!image)
        return Error::BadArgument;
    *image = nullptr;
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
        object->worker = std::make_unique<isolation::ImageWorker>();
        if (const Error error = object->worker->probe(object->input); error != Error::Ok)
            return error;
        return handOut(std::move(object), image);
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    }
}

Error saveImage(ImageRef image, TargetType type, SaveSettings settings, StreamRef output)
{
    const std::lock_guard<std::mutex> lock(libraryMutex);
    if (!initialised)
        return Error::NotInitialised;
    Object *source = liveObject(image, Object::Kind::Image);
    Object *target = liveObject(output, Object::Kind::OutputStream);
    if (!source || !target)
        return Error::BadArgument;
    if (type != TargetType::Jpeg && type != TargetType::Tiff)
        return Error::BadArgument;
    if (settings.jpegQuality < 1 || settings.jpegQuality > 10)
        return Error::BadArgument;
    target->saved = false;
    const Error error = source->worker->developAndSave(
        source->input, target->output.descriptor(), type, settings.jpegQuality);
    target->saved = error == Error::Ok;
    return error;
}

Error release(Object *reference)
{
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

} // namespace imaging
