// SPDX-License-Identifier: GPL-3.0-or-later
// Usage: bench_intake [--folders N] [--raw-every N] [--page start|queue|both] [COUNT...]
// For each COUNT (default 20000 and 100000) builds a temporary folder tree of COUNT files spread
// over N folders (default 1, all in one folder), every raw-every-th of them RAW-named
// (default 1: all of them), drops it on a fresh window with the start page and with
// the queue's page showing (where the list is visible and repaints) and prints the
// time of the whole intake, the time per 1,000 files at the start and at the end of
// the drop, and the peak resident set size.

#include "mainwindow.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QMimeData>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QUrl>
#include <QVector>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Every rawEvery-th file carries a RAW name, in the four letter cases in turn; the
// rest are sidecars and JPEGs.
bool buildTree(const QString &root, int files, int folders, int rawEvery, int *rawFiles)
{
    static const char *const rawSuffixes[] = {"CR2", "cr2", "CRW", "crw"};
    static const char *const otherSuffixes[] = {"JPG", "xmp", "txt", "jpg", "tif"};
    *rawFiles = 0;
    for (int i = 0; i < files; ++i) {
        const QString folder = folders == 1
                ? root
                : QStringLiteral("%1/shoot_%2").arg(root).arg(i % folders, 4, 10, QChar('0'));
        if (i < folders && !QDir().mkpath(folder))
            return false;
        const bool raw = i % rawEvery == 0;
        const QString name = QStringLiteral("%1/IMG_%2.%3")
                                 .arg(folder).arg(i, 6, 10, QChar('0'))
                                 .arg(QLatin1String(raw ? rawSuffixes[*rawFiles % 4]
                                                        : otherSuffixes[i % 5]));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        *rawFiles += raw;
    }
    return true;
}

struct Intake
{
    double seconds = 0;
    int queued = 0;
    // Elapsed time at every 1,000th queued file, from the start of the drop.
    QVector<qint64> thousandsNs;
};

Intake drop(MainWindow &window, const QString &folder)
{
    Intake intake;
    QListWidget *list = window.findChild<QListWidget *>("files_list");
    QElapsedTimer timer;
    const auto connection = QObject::connect(
            list->model(), &QAbstractItemModel::rowsInserted, list,
            [&](const QModelIndex &, int, int last) {
                if ((last + 1) % 1000 == 0)
                    intake.thousandsNs << timer.nsecsElapsed();
            });

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(folder)});
    const QPoint at(20, 20);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    QDropEvent dropEvent(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    timer.start();
    QApplication::sendEvent(&window, &dropEvent);
    intake.seconds = timer.nsecsElapsed() / 1e9;
    QObject::disconnect(connection);
    intake.queued = list->count();
    return intake;
}

void printIntake(const char *page, const Intake &intake)
{
    std::printf("  %-18s %7d files queued in %8.3f s; peak RSS %ld KiB\n", page,
                intake.queued, intake.seconds, peakRssKiB());
    const QVector<qint64> &t = intake.thousandsNs;
    if (t.size() >= 2) {
        const double first = t[0] / 1e6;
        const double second = (t[1] - t[0]) / 1e6;
        const double last = (t[t.size() - 1] - t[t.size() - 2]) / 1e6;
        std::printf("  %-18s per 1,000 files: first %.1f ms, second %.1f ms, last %.1f ms "
                    "(files %d to %d)\n",
                    "", first, second, last, (t.size() - 1) * 1000 + 1, t.size() * 1000);
    }
}

void usage()
{
    std::fprintf(stderr,
                 "usage: bench_intake [--folders N] [--raw-every N] [--page start|queue|both] "
                 "[COUNT...]\n");
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    int folders = 1;
    int rawEvery = 1;
    bool startPage = true;
    bool queuePage = true;
    QVector<int> counts;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--folders" && hasValue) {
            folders = args[++i].toInt();
        } else if (arg == "--raw-every" && hasValue) {
            rawEvery = args[++i].toInt();
        } else if (arg == "--page" && hasValue) {
            const QString page = args[++i];
            startPage = page == "start" || page == "both";
            queuePage = page == "queue" || page == "both";
        } else {
            bool ok = false;
            counts << arg.toInt(&ok);
            if (!ok || counts.last() < 1) {
                usage();
                return 2;
            }
        }
    }
    if (counts.isEmpty())
        counts << 20000 << 100000;
    if (folders < 1 || rawEvery < 1 || (!startPage && !queuePage)) {
        usage();
        return 2;
    }

    for (const int files : counts) {
        QTemporaryDir dir;
        int rawFiles = 0;
        QElapsedTimer timer;
        timer.start();
        if (!dir.isValid() || !buildTree(dir.path() + "/tree", files, folders, rawEvery, &rawFiles)) {
            std::fprintf(stderr, "bench_intake: cannot build the folder tree in %s\n",
                         qPrintable(dir.path()));
            return 1;
        }
        std::printf("tree: %d files in %d folder(s), %d RAW-named, built in %.2f s\n", files,
                    folders, rawFiles, timer.nsecsElapsed() / 1e9);

        const struct {
            const char *name;
            int page;
            bool wanted;
        } runs[] = {{"start page showing", 0, startPage}, {"queue page showing", 1, queuePage}};
        for (const auto &run : runs) {
            if (!run.wanted)
                continue;
            auto window = std::make_unique<MainWindow>();
            window->findChild<QTabWidget *>("tabWidget")->setCurrentIndex(run.page);
            window->show();
            QApplication::processEvents();
            const Intake intake = drop(*window, dir.path() + "/tree");
            printIntake(run.name, intake);
            std::fflush(stdout);
            if (intake.queued != rawFiles) {
                std::fprintf(stderr, "bench_intake: expected %d files queued\n", rawFiles);
                return 1;
            }
        }
    }
    return 0;
}
