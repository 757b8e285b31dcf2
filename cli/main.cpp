// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli: the window program's conversion from the command line, for scripts,
// servers and job schedulers. The same conversion (convertRawFile over the imaging
// library), the same output names by default and the same result lines as the window's
// log.

#include "batchrun.h"
#include "clioptions.h"
#include "inputcollector.h"
#include "interruptguard.h"
#include "outputnaming.h"
#include "pathbytes.h"
#include "progressbar.h"
#include "resultlog.h"

#include "velloran/imaging.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

void printError(const QString &text)
{
    std::fputs(("velloran-cli: " + text + "\n").toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// A result line that could not be written is a lost result: as GNU tools do, the
// program says so and fails, unless a signal already decided its status.
int finish(int status, int outputError)
{
    if (std::fflush(stdout) != 0 && outputError == 0)
        outputError = errno;
    if (outputError == 0 && std::ferror(stdout))
        outputError = EIO;
    const bool bySignal = status > 128;
    if (outputError != 0 && !bySignal) {
        printError(QString("standard output: %1; results are missing")
                           .arg(QString::fromLocal8Bit(std::strerror(outputError))));
        status = exitFailed;
    }
    if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && status == 0)
        status = exitFailed;
    return status;
}

int writeText(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    const bool written = std::fwrite(bytes.constData(), 1, size, stdout) == size;
    return finish(0, written ? 0 : errno);
}

// The inputs with a name of their own, and lines at once for those without one: a name
// that would leave the output folder, or one that an earlier input has.
bool nameInputs(const OutputNaming &naming, const QVector<OutputNaming::Input> &inputs,
                ResultLog &log, QStringList *queue, QStringList *outputs)
{
    const QVector<OutputNaming::Output> named = naming.name(inputs);
    bool allNamed = true;
    for (int i = 0; i < inputs.size(); ++i) {
        const OutputNaming::Output &output = named[i];
        if (output.path.isEmpty()) {
            log.report({ResultLog::Status::Failed, inputs[i].path, QString(), output.reason,
                        output.code});
            allNamed = false;
        } else if (output.clashesWith >= 0) {
            log.report({ResultLog::Status::Failed, inputs[i].path, output.path,
                        "output: an earlier input of this run has the same output name ("
                                + pathbytes::shown(output.path) + ", from "
                                + pathbytes::shown(inputs[output.clashesWith].path) + ")",
                        QString::fromUtf8(imaging::errorName(imaging::Error::OutputClash))});
            allNamed = false;
        } else {
            *queue << inputs[i].path;
            *outputs << output.path;
        }
    }
    return allNamed;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything can start a worker: the run's signals must find it handled.
    InterruptGuard interrupts;

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velloran-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELLORAN_VERSION));

    const CliOptions options = parseCommandLine(pathbytes::arguments(argc, argv));
    switch (options.action) {
    case CliOptions::Action::ShowHelp:
        return writeText(options.helpText);
    case CliOptions::Action::ShowVersion:
        return writeText(QStringLiteral("velloran-cli " VELLORAN_VERSION "\n"));
    case CliOptions::Action::UsageError:
        printError(options.usageError + " (see velloran-cli --help)");
        return exitUsage;
    case CliOptions::Action::Convert:
        break;
    }

    ResultLog log(stdout, options.json);
    const auto stop = [&interrupts] { return interrupts.interrupted(); };
    InputCollector collector(
        [&log](const QString &path, const QString &reason) {
            printError(pathbytes::shown(path) + ": " + reason + ", left out");
            log.report({ResultLog::Status::Ignored, path, QString(), reason, QString()});
        },
        stop);
    for (const QString &input : options.inputs)
        collector.addPath(input);
    for (const QString &list : options.lists) {
        QString error;
        if (!collector.addList(list, options.nulSeparated, &error) && !interrupts.interrupted()) {
            printError(error);
            return finish(exitUsage, log.writeError());
        }
    }
    if (interrupts.interrupted()) {
        printError(QStringLiteral("interrupted"));
        return finish(interrupts.exitStatus(), log.writeError());
    }

    const OutputNaming naming(options.outputFolder, options.nameTemplate,
                              options.jpeg ? QStringLiteral(".jpg") : QStringLiteral(".tif"),
                              options.rootFolder);
    QStringList queue;
    QStringList outputs;
    const bool allNamed = nameInputs(naming, collector.queue(), log, &queue, &outputs);

    imaging::initialize();
    BatchRun::Outcome outcome;
    {
        ProgressBar progress(stderr, queue.size());
        log.setProgressBar(&progress);
        BatchRun run({naming.outputFolder(), options.jpeg, options.quality, options.overwrite,
                      options.jobs, options.tiff},
                     stop, interrupts.descriptor(), &log, &progress);
        outcome = run.run(queue, outputs);
        log.setProgressBar(nullptr);
    }
    // Also ends whatever work was still under way, and removes its temporary files.
    imaging::terminate();

    switch (outcome) {
    case BatchRun::Outcome::AllDone:
        return finish(allNamed ? 0 : exitFailed, log.writeError());
    case BatchRun::Outcome::SomeFailed:
        return finish(exitFailed, log.writeError());
    case BatchRun::Outcome::Interrupted:
        break;
    }
    printError(QStringLiteral("interrupted; the files in progress were abandoned"));
    return finish(interrupts.exitStatus(), log.writeError());
}
