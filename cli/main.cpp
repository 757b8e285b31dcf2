// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli: the window program's conversion from the command line, for scripts,
// servers and job schedulers. The same conversion (convertRawFile over the imaging
// library), the same output names and the same result lines as the window's log.

#include "batchrun.h"
#include "clioptions.h"
#include "inputcollector.h"
#include "interruptguard.h"
#include "progressbar.h"

#include "velloran/imaging.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

void printError(const QString &text)
{
    std::fputs(("velloran-cli: " + text + "\n").toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything can start a worker: the run's signals must find it handled.
    InterruptGuard interrupts;

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velloran-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELLORAN_VERSION));

    const CliOptions options = parseCommandLine(application);
    switch (options.action) {
    case CliOptions::Action::ShowHelp:
        std::fputs(options.helpText.toLocal8Bit().constData(), stdout);
        return 0;
    case CliOptions::Action::ShowVersion:
        std::printf("velloran-cli %s\n", VELLORAN_VERSION);
        return 0;
    case CliOptions::Action::UsageError:
        printError(options.usageError + " (see velloran-cli --help)");
        return exitUsage;
    case CliOptions::Action::Convert:
        break;
    }

    const auto stop = [&interrupts] { return interrupts.interrupted(); };
    InputCollector collector(
        [](const QString &path, const QString &reason) {
            printError(path + ": " + reason + ", left out");
        },
        stop);
    for (const QString &input : options.inputs)
        collector.addPath(input);
    for (const QString &list : options.lists) {
        QString error;
        if (!collector.addList(list, options.nulSeparated, &error) && !interrupts.interrupted()) {
            printError(error);
            return exitUsage;
        }
    }
    if (interrupts.interrupted()) {
        printError(QStringLiteral("interrupted"));
        return interrupts.exitStatus();
    }

    imaging::initialize();
    BatchRun::Outcome outcome;
    {
        ProgressBar progress(stderr, collector.queue().size());
        BatchRun run({options.outputFolder, options.jpeg, options.quality, options.overwrite,
                      options.json, options.jobs, options.tiff},
                     stop, interrupts.descriptor(), stdout, &progress);
        outcome = run.run(collector.queue());
    }
    // Also ends whatever work was still under way, and removes its temporary files.
    imaging::terminate();

    switch (outcome) {
    case BatchRun::Outcome::AllDone:
        return 0;
    case BatchRun::Outcome::SomeFailed:
        return exitFailed;
    case BatchRun::Outcome::Interrupted:
        break;
    }
    printError(QStringLiteral("interrupted; the files in progress were abandoned"));
    return interrupts.exitStatus();
}
