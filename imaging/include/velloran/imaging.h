// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The six imaging operations that the program uses to read RAW files and to write
// JPEG and TIFF files. This header is the whole boundary: the window code includes
// nothing else of the imaging library, so a test can link a recording fake of these
// operations in the library's place.
//
// Toolkit-free on purpose: the library behind it knows nothing of Qt.

#include <cstddef>
#include <cstdint>

namespace imaging {

// Every operation answers one of these codes; errorText() gives the short text
// that the program shows for it.
enum class Error : std::uint32_t {
    Ok = 0,
    NotInitialised,
    BadArgument,        // a null or wrong kind of reference, or a value out of range
    InputUnreadable,    // missing, a folder, no permission, I/O error
    NotRawImage,        // unsupported, damaged or truncated RAW data
    OutOfMemory,
    OutputUnwritable,   // no permission, a folder in the way, I/O error
    Internal,
    OutputFolderMissing,
    OutputDiskFull,     // no space left or quota exhausted
    DamagedFile,        // the decoder crashed, ran out of a limit or out of time
    InputNotRegular,    // a FIFO, socket, device or folder where a file was expected
    InputTruncated,     // the RAW data ends before the image does
    ImageDataDamaged,   // the sensor data does not decode, or decodes to nothing
    CameraNotSupported, // a RAW file of a camera the decoder does not know
    OutputAppeared,     // a file took the output's name while it was being written
    OutputClash,        // this run has already written a file of that name
    InputTooLarge,      // larger than any RAW file the decoder accepts; not read at all
    // A worker ended through no fault of the file, after one more attempt alone:
    StoppedOutOfMemory, // by the OOM killer (the machine's or a cgroup's memory is used up)
    StoppedFromOutside, // by a signal that someone else sent it
    // The file's conversion ran out of a limit:
    StoppedTimeLimit,   // its CPU time or the wall-clock time of a step
    StoppedByInheritedLimit, // a limit the program was started with (ulimit) is lower than a
                             // good file needs

    // Keep last: every code up to here has a text, and a code past it is no code.
    Last = StoppedByInheritedLimit,
};

constexpr bool isErrorCode(std::uint32_t code)
{
    return code <= static_cast<std::uint32_t>(Error::Last);
}

inline const char *errorText(Error error)
{
    switch (error) {
    case Error::Ok: return "no error";
    case Error::NotInitialised: return "the imaging library is not initialised";
    case Error::BadArgument: return "bad argument or empty reference";
    case Error::InputUnreadable: return "input: the file is missing or cannot be read";
    case Error::NotRawImage: return "input: not a RAW file this program can read";
    case Error::OutOfMemory: return "out of memory";
    case Error::OutputUnwritable: return "output: the file cannot be written";
    case Error::Internal: return "internal error in the imaging library";
    case Error::OutputFolderMissing: return "output: the folder does not exist";
    case Error::OutputDiskFull: return "output: no space left on device";
    case Error::DamagedFile: return "the file is damaged or not a RAW image this program can read";
    case Error::InputNotRegular: return "input: not a regular file";
    case Error::InputTruncated: return "input: the file is truncated";
    case Error::ImageDataDamaged: return "input: the image data is damaged";
    case Error::CameraNotSupported: return "input: the camera is not supported";
    case Error::OutputAppeared:
        return "output: another file of that name appeared meanwhile and was left alone";
    case Error::OutputClash: return "output: this run has already written a file of that name";
    case Error::InputTooLarge: return "input: the file is too large to be a RAW image";
    case Error::StoppedOutOfMemory: return "the conversion was stopped: out of memory";
    case Error::StoppedFromOutside: return "the conversion was stopped from outside";
    case Error::StoppedTimeLimit: return "the conversion was stopped: it took too long";
    case Error::StoppedByInheritedLimit:
        return "the conversion was stopped: a limit the program was started with is too low";
    }
    return "unknown error";
}

// A stable name for each code ("NotRawImage"), for output that other programs read.
inline const char *errorName(Error error)
{
    switch (error) {
    case Error::Ok: return "Ok";
    case Error::NotInitialised: return "NotInitialised";
    case Error::BadArgument: return "BadArgument";
    case Error::InputUnreadable: return "InputUnreadable";
    case Error::NotRawImage: return "NotRawImage";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::OutputUnwritable: return "OutputUnwritable";
    case Error::Internal: return "Internal";
    case Error::OutputFolderMissing: return "OutputFolderMissing";
    case Error::OutputDiskFull: return "OutputDiskFull";
    case Error::DamagedFile: return "DamagedFile";
    case Error::InputNotRegular: return "InputNotRegular";
    case Error::InputTruncated: return "InputTruncated";
    case Error::ImageDataDamaged: return "ImageDataDamaged";
    case Error::CameraNotSupported: return "CameraNotSupported";
    case Error::OutputAppeared: return "OutputAppeared";
    case Error::OutputClash: return "OutputClash";
    case Error::InputTooLarge: return "InputTooLarge";
    case Error::StoppedOutOfMemory: return "StoppedOutOfMemory";
    case Error::StoppedFromOutside: return "StoppedFromOutside";
    case Error::StoppedTimeLimit: return "StoppedTimeLimit";
    case Error::StoppedByInheritedLimit: return "StoppedByInheritedLimit";
    }
    return "Unknown";
}

// An opaque, pointer-sized reference to a stream or an image. Whoever obtains one
// gives it back with release() exactly once; a null reference makes any operation
// fail with BadArgument and do nothing else.
struct Object;
using StreamRef = Object *;
using ImageRef = Object *;

// First mode value of openFileStream().
enum class FileDisposition : std::uint32_t {
    CreateNew = 0,      // create a new file; fails with OutputAppeared if the name is taken
    CreateAlways = 1,   // create a new file, replacing one that is already there
    OpenExisting = 2,   // the file must exist
};

// Second mode value of openFileStream().
enum class FileAccess : std::uint32_t {
    Read = 0,
    Write = 1,
};

enum class TargetType : std::uint32_t {
    Jpeg = 1,
    Tiff = 7,
};

// How a TIFF file's strips are compressed (SaveSettings::reserved2).
enum class TiffCompression : std::uint32_t {
    None = 0,
    Lzw = 1,
    Deflate = 2,
    Zstd = 3,
};

// Passed by value. jpegQuality runs from 1 (smallest file) to 10 (best). The other two
// fields are for TIFF output and 0 for the window's TIFF: reserved1 the bits per
// channel, 8 or 16 (0 meaning 8); reserved2 a TiffCompression (0 meaning none). A JPEG
// ignores them, but they must still be in range.
struct SaveSettings {
    std::uint32_t jpegQuality;
    std::uint32_t reserved1;
    std::uint32_t reserved2;
};

constexpr bool validSaveSettings(const SaveSettings &settings)
{
    return settings.jpegQuality >= 1 && settings.jpegQuality <= 10
        && (settings.reserved1 == 0 || settings.reserved1 == 8 || settings.reserved1 == 16)
        && settings.reserved2 <= static_cast<std::uint32_t>(TiffCompression::Zstd);
}

Error initialize();
Error terminate();

// path: NUL-terminated, with the platform's native separators. A name that is no
// valid UTF-8 comes with each byte b that is not part of valid UTF-8 as the code point
// 0xDC00 + b (0xDC80 to 0xDCFF), and the library uses the byte itself. (OpenExisting, Read)
// opens an existing regular file for reading, once: everything later reads that open
// file, whatever becomes of the path. (CreateAlways, Write) opens a file for writing
// that replaces any file at the path once the stream is released after a good save,
// keeping the replaced file's permissions; (CreateNew, Write) puts it in place only
// if the name is still free at that moment.
Error openFileStream(const wchar_t *path, FileDisposition disposition, FileAccess access,
                     StreamRef *stream);

// An image that reads its RAW data from the input stream.
Error createImageRef(StreamRef input, ImageRef *image);

// Develops the image and writes it, encoded as the target type, into the output stream.
Error saveImage(ImageRef image, TargetType type, SaveSettings settings, StreamRef output);

// Gives back a stream or an image reference. Releasing an output stream completes
// and closes its file.
Error release(Object *reference);

// The cause behind the error that the last operation called on this thread answered,
// in the words of whatever found it: the decoder's or encoder's own message, the
// system's text for an errno, or why a worker was ended ("LibRaw: unexpected end of
// file"). Empty after an operation that succeeded or whose error has no more to say.
// Valid until the next operation on this thread.
const char *lastErrorDetail();

// How long the development of the last saveImage() on this thread took, in seconds,
// wherever it was done: in the save itself (the check in createImageRef() included),
// or ahead, in a worker of the look-ahead, for a prepared result that the save took.
// 0 until a save on this thread; openFileStream() and createImageRef() set it back to 0.
double lastConversionSeconds();

// What the last saveImage() on this thread passed over without failing, or empty: an
// XMP sidecar beside the RAW file that could not be read ("an XMP sidecar is damaged
// and was left out"). The file was converted without it. Valid until the next
// saveImage() on this thread.
const char *lastWarning();

// ---- Beyond the six operations: a run of many files ----
//
// Look-ahead. A caller that is about to convert a list of files, one after the other
// with the six operations, hands the library that list first. The library then
// develops the next conversions of the list in worker processes of their own, as many
// at once as the cores and the memory allow, each from its input opened once as an
// input stream opens it, into an unnamed file in its output's folder. The caller goes
// on exactly as without the list: when saveImage() reaches a conversion of the list
// whose image has the same unchanged file open (device, inode, size, modification
// time), with the same output path, type and quality, it takes the prepared result
// (waiting for it when it is still being developed) instead of developing again, and
// release() of the output stream puts it in place under the stream's disposition;
// anything else is developed afresh as usual. createImageRef() of a file whose
// result is prepared from that same unchanged file needs no worker for its check: the
// development ahead has found it a RAW image already. A conversion of the
// list that the caller passes by (a skipped file, one that failed before its save)
// is dropped when a later one of the list is saved. No prepared result ever reaches
// an output path except through saveImage() and release() of its output stream.
struct PlannedConversion {
    const wchar_t *inputPath;   // as the caller will open it with openFileStream()
    const wchar_t *outputPath;
    TargetType type;
    SaveSettings settings;
};

// Replaces the list. Ends every development of the previous list that is not being
// waited for by a save, and removes its temporary files. maxJobs: how many conversions
// are developed at once at most; 0 lets the library choose (the cores the process may
// use, and the memory that the machine and its control group leave it, by what its
// workers have needed). A count of 0 just ends the work of the list: this
// is the call for Abort and for the end of a run, and it returns at once, without
// waiting for workers to end; it is safe from within a WaitHandler. terminate() ends the
// list too.
Error planConversions(const PlannedConversion *conversions, std::size_t count,
                      std::uint32_t maxJobs);

// Waiting. Whenever an operation called on this thread waits for a worker (the check in
// createImageRef(), the development in saveImage(), or a prepared result), it waits by
// calling handler(context, descriptor, timeoutMs), which must return like poll() on
// that one descriptor: > 0 once it is readable, 0 after timeoutMs. A window runs its
// event loop there, so that it repaints and sees its buttons while a file converts. An
// answer of -1 with errno set to ECANCELED abandons the file (for Ctrl-C in a command-
// line program): the waiting operation fails with Internal, its worker is ended and its
// temporary output removed. The handler may call planConversions() with a count of 0,
// and nothing else of this library. A null handler restores the plain blocking wait.
// Set for the calling thread only.
using WaitHandler = int (*)(void *context, int descriptor, int timeoutMs);
Error setWaitHandler(WaitHandler handler, void *context);

} // namespace imaging
