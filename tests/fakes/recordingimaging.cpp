// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordingimaging.h"

#include <QString>

#include <fstream>

namespace fake {

namespace {

// As the library does: 0xDC80 to 0xDCFF stand for the bytes of a name that is not UTF-8.
std::string utf8Path(const std::wstring &path)
{
    std::string bytes;
    for (const wchar_t c : path) {
        // Such a value carries one raw byte in its low part: 0xDCE9 - 0xDC00 gives 0xE9.
        // Everything else is encoded as UTF-8, one character at a time.
        if (c >= 0xDC80 && c <= 0xDCFF)
            bytes += static_cast<char>(c - 0xDC00);
        else
            bytes += QString::fromStdWString(std::wstring(1, c)).toStdString();
    }
    return bytes;
}

} // namespace

RecordingImaging &RecordingImaging::instance()
{
    // One recorder serves the whole process, so calls and failures set by one test stay until
    // reset().
    static RecordingImaging recorder;
    return recorder;
}

void RecordingImaging::reset()
{
    // The handle counter runs on, so a handle from before the reset cannot match a reference
    // handed out later. The wait handler and its context are kept too.
    m_calls.clear();
    m_failures.clear();
    m_failingInputs.clear();
    m_live.clear();
    m_planned.clear();
    afterCall = nullptr;
    conversionSeconds = 0;
    failureDetail.clear();
    m_lastDetail.clear();
}

std::vector<Call> RecordingImaging::callsOf(Op op) const
{
    std::vector<Call> result;
    for (const Call &call : m_calls)
        if (call.op == op)
            result.push_back(call);
    return result;
}

void RecordingImaging::setFailingInput(const std::wstring &pathFragment, imaging::Error error)
{
    m_failingInputs.emplace_back(pathFragment, error);
}

imaging::Error RecordingImaging::record(Call call, imaging::Object **handedOut)
{
    // perform() takes the call by reference and fills in handedOut, so it has to run before the
    // call is stored.
    const imaging::Error result = perform(call, handedOut);
    // A success clears the detail, so a cause never outlasts the next recorded call.
    m_lastDetail = result == imaging::Error::Ok ? std::string() : failureDetail;
    m_calls.push_back(call);
    // Comes last, so the hook already finds this call in calls() and its effects done.
    if (afterCall)
        afterCall(m_calls.back());
    return result;
}

imaging::Error RecordingImaging::perform(Call &call, imaging::Object **handedOut)
{
    using imaging::Error;
    // Cleared first, so that a failing call leaves the caller with null and not with an old
    // handle.
    if (handedOut)
        *handedOut = nullptr;
    // A failure set for the operation comes before any effect: a failing Release keeps its
    // reference live and writes no file.
    if (auto failure = m_failures.find(call.op); failure != m_failures.end())
        return failure->second;

    auto handOut = [&](Reference reference) {
        // Handles are invented numbers, 0x1000, 0x1010 and so on, used as keys into m_live and not
        // as addresses of real objects.
        auto *object = reinterpret_cast<imaging::Object *>(m_nextHandle);
        m_nextHandle += 0x10;
        m_live[object] = std::move(reference);
        call.handedOut = object;
        *handedOut = object;
    };

    switch (call.op) {
    case Op::Initialize:
    case Op::Terminate:
        return Error::Ok;
    case Op::OpenFileStream: {
        if (!handedOut)
            return Error::BadArgument;
        const bool output = call.access == static_cast<std::uint32_t>(imaging::FileAccess::Write);
        // An input must be readable now, whereas an output path is not touched until its stream is
        // released.
        if (!output && !std::ifstream(utf8Path(call.path)))
            return Error::InputUnreadable;
        handOut({call.path, output, false, false});
        return Error::Ok;
    }
    case Op::CreateImageRef: {
        auto input = m_live.find(call.reference);
        // The reference has to be live and an input stream; outputs and images are refused.
        if (!handedOut || input == m_live.end() || input->second.output || input->second.image)
            return Error::BadArgument;
        // Fragments are tried in the order they were added, and the first one found in the path
        // decides the error.
        for (const auto &[fragment, error] : m_failingInputs)
            if (input->second.path.find(fragment) != std::wstring::npos)
                return error;
        Reference image;
        image.image = true;
        handOut(image);
        return Error::Ok;
    }
    case Op::SaveImage: {
        auto output = m_live.find(call.reference);
        if (m_live.find(call.image) == m_live.end() || output == m_live.end() || !output->second.output)
            return Error::BadArgument;
        // Saving only marks the stream; the file appears on release.
        output->second.saved = true;
        return Error::Ok;
    }
    case Op::Release: {
        auto reference = m_live.find(call.reference);
        if (reference == m_live.end())
            return Error::BadArgument;
        // An output released without a save leaves no file, and an existing one at that path stays
        // untouched. After a save the old content is replaced.
        if (reference->second.output && reference->second.saved) {
            std::ofstream file(utf8Path(reference->second.path), std::ios::binary | std::ios::trunc);
            file << savedContent;
        }
        m_live.erase(reference);
        return Error::Ok;
    }
    }
    // Reached only by an Op value outside the cases above, each of which returns.
    return Error::Internal;
}

} // namespace fake

namespace imaging {

using fake::Call;
using fake::Op;
using fake::RecordingImaging;

// From here on the library's own functions are defined on top of the recorder: the six operations
// pack their arguments into a Call, and record() decides the result.
Error initialize()
{
    return RecordingImaging::instance().record(Call(Op::Initialize));
}

Error terminate()
{
    return RecordingImaging::instance().record(Call(Op::Terminate));
}

Error openFileStream(const wchar_t *path, FileDisposition disposition, FileAccess access,
                     StreamRef *stream)
{
    Call call(Op::OpenFileStream);
    // A wstring cannot be built from a null pointer, so null is recorded as an empty path.
    call.path = path ? path : L"";
    call.disposition = static_cast<std::uint32_t>(disposition);
    call.access = static_cast<std::uint32_t>(access);
    return RecordingImaging::instance().record(call, stream);
}

Error createImageRef(StreamRef input, ImageRef *image)
{
    Call call(Op::CreateImageRef);
    call.reference = input;
    return RecordingImaging::instance().record(call, image);
}

Error saveImage(ImageRef image, TargetType type, SaveSettings settings, StreamRef output)
{
    Call call(Op::SaveImage);
    call.image = image;
    call.reference = output;
    call.targetType = static_cast<std::uint32_t>(type);
    call.settings = settings;
    return RecordingImaging::instance().record(call);
}

Error release(Object *reference)
{
    Call call(Op::Release);
    call.reference = reference;
    return RecordingImaging::instance().record(call);
}

Error planConversions(const PlannedConversion *conversions, std::size_t count,
                      std::uint32_t maxJobs)
{
    // A null list is fine when the count is 0 and is then recorded as an empty plan.
    if (count > 0 && !conversions)
        return Error::BadArgument;
    // The paths are copied into strings, so the recorded plan stays readable after the caller's
    // buffers are gone.
    fake::PlannedList list;
    list.maxJobs = maxJobs;
    for (std::size_t i = 0; i < count; ++i)
        list.entries.push_back({conversions[i].inputPath ? conversions[i].inputPath : L"",
                                conversions[i].outputPath ? conversions[i].outputPath : L"",
                                static_cast<std::uint32_t>(conversions[i].type),
                                conversions[i].settings});
    RecordingImaging::instance().recordPlan(std::move(list));
    return Error::Ok;
}

Error setWaitHandler(WaitHandler handler, void *context)
{
    RecordingImaging::instance().recordWaitHandler(handler, context);
    return Error::Ok;
}

const char *lastErrorDetail()
{
    // Points into the recorder's own string, so it holds until the next recorded call or reset()
    // changes that string.
    return RecordingImaging::instance().lastDetail().c_str();
}

double lastConversionSeconds()
{
    return fake::RecordingImaging::instance().conversionSeconds;
}

const char *lastWarning()
{
    return "";
}

} // namespace imaging
