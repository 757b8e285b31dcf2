// SPDX-License-Identifier: GPL-3.0-or-later
#include "batchrun.h"

#include "conversionlookahead.h"
#include "progressbar.h"
#include "rawconversion.h"
#include "rawfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>

#include <poll.h>

#include <cerrno>

BatchRun::BatchRun(Settings settings, std::function<bool()> stop, int stopDescriptor,
                   std::FILE *out, ProgressBar *progress)
    : m_settings(std::move(settings)), m_stop(std::move(stop)), m_stopDescriptor(stopDescriptor),
      m_out(out), m_progress(progress)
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

QString BatchRun::outputPathFor(const QString &outputFolder, const QString &inputPath, bool jpeg)
{
    return ::outputPathFor(QDir(outputFolder), inputPath,
                           jpeg ? QStringLiteral(".jpg") : QStringLiteral(".tif"));
}

// The files that the run will reach with convertRawFile, as far as can be told before
// it starts: not the missing ones, nor those whose output exists, unless they are to
// be overwritten, nor one whose output an earlier file of the run will write. Developing
// a file that ends up skipped would cost a whole development for nothing, and a resumed
// archive skips most.
QStringList BatchRun::filesToConvert(const QStringList &queue) const
{
    QStringList files;
    QSet<QString> outputs;
    for (const QString &input : queue) {
        const QString output = outputPathFor(m_settings.outputFolder, input, m_settings.jpeg);
        if (!QFile::exists(input))
            continue;
        if (outputs.contains(output) || (!m_settings.overwrite && QFile::exists(output)))
            continue;
        files << input;
        outputs << output;
    }
    return files;
}

BatchRun::Outcome BatchRun::run(const QStringList &queue)
{
    const QString outputFolder = m_settings.outputFolder;
    const bool jpeg = m_settings.jpeg;
    ConversionLookAhead lookAhead(
            filesToConvert(queue),
            [outputFolder, jpeg](const QString &input) {
                return outputPathFor(outputFolder, input, jpeg);
            },
            jpeg, m_settings.quality, m_settings.tiff, m_settings.jobs);
    // Instead of the look-ahead's own wait, which runs an event loop for a window: here
    // nothing needs one, and a stop must end the wait.
    imaging::setWaitHandler(waitOrStop, this);

    // Each output this run has written, with the input it came from: another input of
    // the same name must not replace it, whatever the settings.
    QHash<QString, QString> writtenThisRun;
    bool failed = false;
    for (int i = 0; i < queue.size(); ++i) {
        if (m_stop())
            return Outcome::Interrupted;
        m_progress->setDone(i);

        const QString &input = queue[i];
        const QString output = outputPathFor(m_settings.outputFolder, input, m_settings.jpeg);
        if (!QFile::exists(input)) {
            report(Status::Missing, input, output,
                   conversionErrorText(imaging::Error::InputUnreadable), 0);
            failed = true;
            continue;
        }
        if (writtenThisRun.contains(output)) {
            report(Status::Failed, input, output,
                   conversionErrorText(imaging::Error::OutputClash) + " (" + output + ", from "
                           + writtenThisRun.value(output) + ")",
                   0);
            failed = true;
            continue;
        }
        const bool exists = QFile::exists(output);
        if (exists && !m_settings.overwrite) {
            report(Status::Skipped, input, output, QStringLiteral("the output file exists"), 0);
            continue;
        }

        QElapsedTimer clock;
        clock.start();
        // A new output takes its name only while it is still free.
        const imaging::Error result =
                convertRawFile(input, output, m_settings.jpeg, m_settings.quality, exists,
                               m_settings.tiff);
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (result != imaging::Error::Ok && m_stop())
            return Outcome::Interrupted;
        if (result == imaging::Error::Ok) {
            warnAbout(input, QString::fromUtf8(imaging::lastWarning()));
            writtenThisRun.insert(output, input);
            report(exists ? Status::Overwritten : Status::Created, input, output, QString(),
                   seconds);
        } else {
            report(Status::Failed, input, output, conversionErrorText(result), seconds);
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
    std::fputs(("velloran-cli: " + input + ": " + warning + "\n").toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    m_progress->redraw();
}

void BatchRun::report(Status status, const QString &input, const QString &output,
                      const QString &reason, double seconds)
{
    QByteArray line;
    if (m_settings.json) {
        static const char *const names[] = {"created", "overwritten", "skipped", "failed",
                                            "missing"};
        QJsonObject record{{"input", input},
                           {"output", output},
                           {"status", names[static_cast<int>(status)]},
                           {"reason", reason.isEmpty() ? QJsonValue() : QJsonValue(reason)},
                           {"seconds", qRound64(seconds * 1000) / 1000.0}};
        line = QJsonDocument(record).toJson(QJsonDocument::Compact);
    } else {
        // The window's log lines: the output named when one was written, else the input.
        switch (status) {
        case Status::Created: line = QFile::encodeName(output) + " created."; break;
        case Status::Overwritten: line = QFile::encodeName(output) + " overwritten."; break;
        case Status::Skipped: line = QFile::encodeName(input) + " skipped."; break;
        case Status::Failed:
            line = QFile::encodeName(input) + " failed: " + reason.toUtf8() + ".";
            break;
        case Status::Missing: line = QFile::encodeName(input) + " not exists."; break;
        }
    }
    line += '\n';
    m_progress->clear();
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), m_out);
    std::fflush(m_out);
    m_progress->redraw();
}
