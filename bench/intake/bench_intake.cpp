// SPDX-License-Identifier: GPL-3.0-or-later
// Usage: bench_intake [files [raw-every]]
// Builds a temporary folder tree, drops it on a fresh window twice (once with the
// start page showing, once with the queue's page showing, where the list repaints)
// and prints how long each intake took and the peak resident set size.

#include "mainwindow.h"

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

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

long peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 20 folders of 10 sub-folders each; every rawEvery-th file carries a RAW name, in
// the four letter cases in turn; the rest are sidecars and JPEGs.
bool buildTree(const QString &root, int files, int rawEvery, int *rawFiles)
{
    static const char *const rawSuffixes[] = {"CR2", "cr2", "CRW", "crw"};
    static const char *const otherSuffixes[] = {"JPG", "xmp", "txt", "jpg", "tif"};
    *rawFiles = 0;
    for (int i = 0; i < files; ++i) {
        const QString folder = QStringLiteral("%1/shoot_%2/card_%3")
                                   .arg(root).arg(i % 20, 2, 10, QChar('0')).arg(i / 20 % 10);
        if (i < 200 && !QDir().mkpath(folder))
            return false;
        const bool raw = i % rawEvery == 0;
        const QString name = QStringLiteral("%1/IMG_%2.%3")
                                 .arg(folder).arg(i, 5, 10, QChar('0'))
                                 .arg(QLatin1String(raw ? rawSuffixes[*rawFiles % 4]
                                                        : otherSuffixes[i % 5]));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        *rawFiles += raw;
    }
    return true;
}

double dropSeconds(MainWindow &window, const QString &folder)
{
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(folder)});
    const QPoint at(20, 20);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QElapsedTimer timer;
    timer.start();
    QApplication::sendEvent(&window, &drop);
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rawEvery = argc > 2 ? std::atoi(argv[2]) : 10;
    if (files < 1 || rawEvery < 1) {
        std::fprintf(stderr, "usage: bench_intake [files [raw-every]]\n");
        return 2;
    }

    QTemporaryDir dir;
    int rawFiles = 0;
    QElapsedTimer timer;
    timer.start();
    if (!dir.isValid() || !buildTree(dir.path() + "/tree", files, rawEvery, &rawFiles)) {
        std::fprintf(stderr, "bench_intake: cannot build the folder tree in %s\n",
                     qPrintable(dir.path()));
        return 1;
    }
    std::printf("tree: %d files, %d RAW-named, built in %.2f s\n", files, rawFiles,
                timer.nsecsElapsed() / 1e9);
    std::printf("peak RSS before the window: %ld KiB\n", peakRssKiB());

    const struct {
        const char *name;
        int page;
    } runs[] = {{"start page showing", 0}, {"queue page showing", 1}};
    for (const auto &run : runs) {
        auto window = std::make_unique<MainWindow>();
        window->findChild<QTabWidget *>("tabWidget")->setCurrentIndex(run.page);
        window->show();
        QApplication::processEvents();
        const double seconds = dropSeconds(*window, dir.path() + "/tree");
        const int queued = window->findChild<QListWidget *>("files_list")->count();
        std::printf("intake, %s: %d files queued in %.3f s; peak RSS %ld KiB\n", run.name,
                    queued, seconds, peakRssKiB());
        if (queued != rawFiles) {
            std::fprintf(stderr, "bench_intake: expected %d files queued\n", rawFiles);
            return 1;
        }
    }
    return 0;
}
