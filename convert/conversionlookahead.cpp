// SPDX-License-Identifier: GPL-3.0-or-later
#include "conversionlookahead.h"

#include "rawconversion.h"

#include "velloran/imaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include <poll.h>

namespace {

// Hands a run's list of conversions to the imaging library and lets the thread's event loop run
// while the library waits. The constructor installs the wait handler and passes on the input and
// output paths in pairs; stop() withdraws the list, and the destructor calls it before removing
// the handler. Inside a wait, a notifier and a timer end a local event loop, and a last poll tells
// which of the two it was.
int pollOnce(int descriptor, int timeoutMs)
{
    pollfd waiting{descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs);
}

// Runs the event loop until the descriptor is readable or the time is up.
int waitWithEventLoop(void *, int descriptor, int timeoutMs)
{
    // Data already there, an error or a zero timeout needs no event loop, so no events are handled
    // in these cases.
    if (const int ready = pollOnce(descriptor, 0); ready != 0 || timeoutMs == 0)
        return ready;
    // Both the notifier and the timer exit with this value, so another result means that the loop
    // ended for a different reason.
    constexpr int woken = 1;
    QEventLoop loop;
    QSocketNotifier notifier(descriptor, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&loop] { loop.exit(woken); });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.exit(woken); });
    timer.start(timeoutMs);
    // Once the application is quitting, its event loops return at once: wait plainly.
    if (loop.exec() != woken)
        return pollOnce(descriptor, timeoutMs);
    // Asks the descriptor again without waiting: above 0 it is readable, 0 means that the time ran
    // out.
    return pollOnce(descriptor, 0);
}

} // namespace

ConversionLookAhead::ConversionLookAhead(
        const QStringList &inputPaths,
        const std::function<QString(const QString &)> &outputPathFor, bool jpegFlag,
        int quality, int maxJobs, QObject *parent)
    : ConversionLookAhead(inputPaths, outputPathFor, jpegFlag, quality, TiffOutput(), maxJobs,
                          parent)
{
}

ConversionLookAhead::ConversionLookAhead(
        const QStringList &inputPaths,
        const std::function<QString(const QString &)> &outputPathFor, bool jpegFlag,
        int quality, const TiffOutput &tiff, int maxJobs, QObject *parent)
    : QObject(parent)
{
    // Installed even for an empty list, so that conversions outside a list also keep the event
    // loop running.
    imaging::setWaitHandler(waitWithEventLoop, nullptr);
    if (inputPaths.isEmpty())
        return;

    // The paths reach the library as they will reach openFileStream().
    std::vector<std::wstring> paths;
    // Two entries for each input: its own path at an even index, its output path right after it.
    paths.reserve(2 * static_cast<std::size_t>(inputPaths.size()));
    for (const QString &input : inputPaths) {
        paths.push_back(widePath(input));
        paths.push_back(widePath(outputPathFor(input)));
    }
    const imaging::TargetType type = jpegFlag ? imaging::TargetType::Jpeg
                                              : imaging::TargetType::Tiff;
    const imaging::SaveSettings settings = saveSettingsFor(quality, tiff);
    std::vector<imaging::PlannedConversion> planned;
    planned.reserve(static_cast<std::size_t>(inputPaths.size()));
    for (std::size_t i = 0; i < paths.size(); i += 2)
        planned.push_back({paths[i].c_str(), paths[i + 1].c_str(), type, settings});
    // Without the list every file is still converted, only later.
    m_planned = imaging::planConversions(planned.data(), planned.size(),
                                         static_cast<std::uint32_t>(std::max(0, maxJobs)))
        == imaging::Error::Ok;
}

ConversionLookAhead::~ConversionLookAhead()
{
    stop();
    imaging::setWaitHandler(nullptr, nullptr);
}

void ConversionLookAhead::stop()
{
    // Calling stop() again does nothing, as when the destructor follows an explicit stop(). A list
    // that the library refused is not withdrawn either.
    if (m_planned)
        imaging::planConversions(nullptr, 0, 0);
    m_planned = false;
}
