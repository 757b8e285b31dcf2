// SPDX-License-Identifier: GPL-3.0-or-later
#include "batchrun.h"

#include "conversionlookahead.h"
#include "interruptguard.h"
#include "pathbytes.h"
#include "progressbar.h"
#include "rawconversion.h"
#include "resultlog.h"
#include "runrules.h"

#include <QElapsedTimer>
#include <QHash>

#include <memory>

#include <poll.h>

#include <cerrno>

BatchRun::BatchRun(Settings settings, std::function<bool()> stop, int stopDescriptor,
                   ResultLog *log, ProgressBar *progress)
    : m_settings(std::move(settings)), m_stop(std::move(stop)), m_stopDescriptor(stopDescriptor),
      m_log(log), m_progress(progress)
{
}

// The imaging library's wait for a worker, which also watches for a request to stop:
// then all work ahead ends, and the file under way is abandoned.
int BatchRun::waitOrStop(void *run, int descriptor, int timeoutMs)
{
    const auto *self = static_cast<const BatchRun *>(run);
    for (;;) {
        if (self->m_stop()) {
            imaging::planConversions(nullptr, 0, 0);
            errno = ECANCELED;
            return -1;
        }
        pollfd waiting[2] = {{descriptor, POLLIN, 0}, {self->m_stopDescriptor, POLLIN, 0}};
        const int ready = ::poll(waiting, self->m_stopDescriptor >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && (waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        return ready > 0 ? 1 : ready;
    }
}

// The folders between the output folder and the output, which a name template may ask for.
bool BatchRun::makeOutputFolder(const QString &output, QString *problem) const
{
    const QString below = output.mid(m_settings.outputFolder.size() + 1);
    return pathbytes::makeFolders(m_settings.outputFolder, below.left(below.lastIndexOf('/') + 1),
                                  problem);
}

// The files worth developing ahead, as the run's rules tell them, whose output folders
// can be made now: a development ahead writes into its output's folder.
QStringList BatchRun::filesToConvert(const RunRules &rules, const QStringList &queue) const
{
    QStringList files;
    QString problem;
    for (const QString &input : rules.worthDevelopingAhead(queue)) {
        if (makeOutputFolder(rules.outputPathFor(input), &problem))
            files << input;
    }
    return files;
}

BatchRun::Outcome BatchRun::run(const QStringList &queue, const QStringList &outputs)
{
    QHash<QString, QString> outputOf;
    for (int i = queue.size() - 1; i >= 0; --i)
        outputOf.insert(queue[i], outputs[i]);
    RunRules rules(
            [&outputOf](const QString &input) { return outputOf.value(input); },
            RunRules::commandLinePolicy(m_settings.overwrite),
            [](const QString &path) {
                return RunRules::folderTellsCaseApart(path, pathbytes::toBytes);
            },
            pathbytes::toBytes);
    std::unique_ptr<ConversionLookAhead> lookAhead;
    {
        // Its threads are made now and keep this mask: a signal goes to this thread.
        const InterruptGuard::BlockedInNewThreads blocked;
        lookAhead = std::make_unique<ConversionLookAhead>(
                filesToConvert(rules, queue),
                [&outputOf](const QString &input) { return outputOf.value(input); },
                m_settings.jpeg, m_settings.quality, m_settings.tiff, m_settings.jobs);
    }
    // Instead of the look-ahead's own wait, which runs an event loop for a window: here
    // nothing needs one, and a stop must end the wait.
    imaging::setWaitHandler(waitOrStop, this);

    using Status = ResultLog::Status;
    const auto failure = [](imaging::Error error) {
        return QString::fromUtf8(imaging::errorName(error));
    };
    bool failed = false;
    for (int i = 0; i < queue.size(); ++i) {
        if (m_stop())
            return Outcome::Interrupted;
        m_progress->setDone(i);

        const QString &input = queue[i];
        const RunRules::Step step = rules.stepFor(input);
        const QString &output = step.outputPath;
        switch (step.need) {
        case RunRules::Need::MissingInput:
            m_log->report({Status::Missing, input, output,
                           conversionErrorText(imaging::Error::InputUnreadable),
                           failure(imaging::Error::InputUnreadable)});
            failed = true;
            continue;
        case RunRules::Need::Clash:
            m_log->report({Status::Failed, input, output,
                           conversionErrorText(imaging::Error::OutputClash) + " ("
                                   + pathbytes::shown(step.writtenOutput) + ", from "
                                   + pathbytes::shown(step.writtenFrom) + ")",
                           failure(imaging::Error::OutputClash)});
            failed = true;
            continue;
        case RunRules::Need::Keep:
        case RunRules::Need::Question:   // nobody to ask
            m_log->report({Status::Skipped, input, output, QStringLiteral("the output file exists"), QString()});
            continue;
        case RunRules::Need::Write:
        case RunRules::Need::Replace:
            break;
        }
        const bool exists = step.need == RunRules::Need::Replace;
        QString problem;
        if (!makeOutputFolder(output, &problem)) {
            m_log->report({Status::Failed, input, output,
                           conversionErrorText(imaging::Error::OutputUnwritable) + " (" + problem
                                   + ")",
                           failure(imaging::Error::OutputUnwritable)});
            failed = true;
            continue;
        }

        QElapsedTimer clock;
        clock.start();
        // A new output takes its name only while it is still free.
        QString cause;
        const imaging::Error result =
                convertRawFile(input, output, m_settings.jpeg, m_settings.quality, exists,
                               m_settings.tiff, &cause);
        // A file developed ahead took its time in a worker of its own, before this call.
        const double worked = imaging::lastConversionSeconds();
        const double seconds = worked > 0 ? worked : clock.nsecsElapsed() / 1e9;
        if (result != imaging::Error::Ok && m_stop())
            return Outcome::Interrupted;
        if (result == imaging::Error::Ok) {
            warnAbout(input, QString::fromUtf8(imaging::lastWarning()));
            rules.written(input, output);
            m_log->report({exists ? Status::Overwritten : Status::Created, input, output,
                           QString(), QString(), seconds});
        } else {
            m_log->report({Status::Failed, input, output, conversionErrorText(result, cause),
                           failure(result), seconds});
            failed = true;
        }
    }
    m_progress->setDone(queue.size());
    return failed ? Outcome::SomeFailed : Outcome::AllDone;
}

void BatchRun::warnAbout(const QString &input, const QString &warning)
{
    if (warning.isEmpty())
        return;
    m_progress->clear();
    std::fputs(("velloran-cli: " + pathbytes::shown(input) + ": " + warning + "\n")
                       .toUtf8()
                       .constData(),
               stderr);
    std::fflush(stderr);
    m_progress->redraw();
}
