// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A recording stand-in for the imaging library: every call of the six operations is
// written down, any operation can be made to fail, and a good save "writes" a small
// file at the output path when its stream is released, so that the window code sees
// the files it expects.

#include "velloran/imaging.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

enum class Op { Initialize, Terminate, OpenFileStream, CreateImageRef, SaveImage, Release };

struct Call {
    explicit Call(Op operation) : op(operation) {}

    Op op;
    std::wstring path;                  // OpenFileStream
    std::uint32_t disposition = 0;      // OpenFileStream
    std::uint32_t access = 0;           // OpenFileStream
    imaging::Object *reference = nullptr;  // the reference handed in
    imaging::Object *handedOut = nullptr;  // the reference handed out, if any
    imaging::Object *image = nullptr;   // SaveImage
    std::uint32_t targetType = 0;       // SaveImage
    imaging::SaveSettings settings{};   // SaveImage
};

// A list handed to planConversions(), with its paths turned into strings.
struct PlannedList {
    struct Entry {
        std::wstring inputPath;
        std::wstring outputPath;
        std::uint32_t targetType = 0;
        imaging::SaveSettings settings{};
    };
    std::vector<Entry> entries;
    std::uint32_t maxJobs = 0;
};

class RecordingImaging
{
public:
    static RecordingImaging &instance();

    void reset();
    const std::vector<Call> &calls() const { return m_calls; }
    std::vector<Call> callsOf(Op op) const;

    // Makes every later call of op fail with error.
    void setFailure(Op op, imaging::Error error) { m_failures[op] = error; }
    // Makes the image step fail for inputs whose path contains the fragment.
    void setFailingInput(const std::wstring &pathFragment, imaging::Error error);

    // planConversions() and setWaitHandler() are kept apart from the six operations, so
    // that calls() shows the same sequence with and without a list.
    const std::vector<PlannedList> &plannedLists() const { return m_planned; }
    imaging::WaitHandler waitHandler() const { return m_waitHandler; }
    void *waitContext() const { return m_waitContext; }

    // Runs after a call has been recorded (for example to press Abort mid-conversion).
    std::function<void(const Call &)> afterCall;

    // What lastConversionSeconds() answers.
    double conversionSeconds = 0;
    // What lastErrorDetail() answers after a call that failed; as in the library, every
    // call starts without the cause of the one before.
    std::string failureDetail;
    const std::string &lastDetail() const { return m_lastDetail; }

    // Bytes the fake writes for a saved image.
    static constexpr const char *savedContent = "converted by the recording fake";

    // Entry points used by the operations; not for tests.
    imaging::Error record(Call call, imaging::Object **handedOut = nullptr);
    std::size_t liveReferences() const { return m_live.size(); }
    void recordPlan(PlannedList list) { m_planned.push_back(std::move(list)); }
    void recordWaitHandler(imaging::WaitHandler handler, void *context)
    {
        m_waitHandler = handler;
        m_waitContext = context;
    }

private:
    struct Reference {
        std::wstring path;
        bool output = false;
        bool saved = false;
        bool image = false;
    };
    imaging::Error perform(Call &call, imaging::Object **handedOut);

    std::vector<Call> m_calls;
    std::map<Op, imaging::Error> m_failures;
    std::vector<std::pair<std::wstring, imaging::Error>> m_failingInputs;
    std::map<imaging::Object *, Reference> m_live;
    std::uintptr_t m_nextHandle = 0x1000;
    std::vector<PlannedList> m_planned;
    imaging::WaitHandler m_waitHandler = nullptr;
    void *m_waitContext = nullptr;
    std::string m_lastDetail;
};

} // namespace fake
