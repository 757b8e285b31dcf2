// SPDX-License-Identifier: GPL-3.0-or-later
// Usage: velloran_run_window [--copies N] [--off] [--tif] [--abort-after MS]
//                            [--repaint-every MS] [--queue-folder DIR] [RAW...]
//
// Converts N copies (default 24) of each RAW file (default: IMG_5952.CR2 and the D30
// CRW, so 48 files) to JPEG at quality 10 through the real window on the offscreen
// platform, the way a user's run goes, and prints:
// - wall time, files per second and CPU time of the process and its workers, and of the
//   window's process alone and its GUI thread (without this benchmark's memory sampler);
// - the peak resident memory of the whole process tree (sampled every 5 ms);
// - the largest gap between two repaints of the window while the run went on, with a
//   repaint asked for every 10 ms (as a resize or a moving window would; --repaint-every
//   0 asks for none, so that the painting does not take CPU time from the run);
// - with --abort-after, the time from an Abort press (posted from another thread, as
//   the window system would) to the dialog's reaction, and to the end of the run.
// --off runs without look-ahead, one file after the other as before. --queue-folder
// queues the RAW files of DIR as they are instead of copies, so that the same files can
// go through velloran-cli too.

#include "mainwindow.h"

#include "lookahead.h"
#include "lookaheadswitch.h"
#include "testsamples.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point end = Clock::now())
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

long rssKiBOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// This process and its children (the workers), found through each thread's list of the
// children it started: reading every process of a busy machine every 5 ms would cost
// more CPU time than the window itself.
long treeRssKiB()
{
    long total = rssKiBOf(getpid());
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return total;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
        pid_t child = 0;
        while (children >> child)
            total += rssKiBOf(child);
    }
    closedir(tasks);
    return total;
}

double secondsOf(const rusage &usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return secondsOf(usage);
}

// Records when the window paints.
class PaintWatch : public QObject
{
public:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && running) {
            const auto now = Clock::now();
            if (last != Clock::time_point())
                largestGap = std::max(largestGap, msSince(last, now));
            last = now;
            ++paints;
        }
        return QObject::eventFilter(object, event);
    }
    std::atomic<bool> running{false};
    Clock::time_point last;
    double largestGap = 0;
    long paints = 0;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    int copies = 24;
    bool lookAhead = true;
    bool tif = false;
    int abortAfterMs = -1;
    int repaintEveryMs = 10;
    QString queueFolder;
    QStringList sources;
    const QStringList arguments = app.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == "--copies" && i + 1 < arguments.size())
            copies = arguments[++i].toInt();
        else if (argument == "--off")
            lookAhead = false;
        else if (argument == "--tif")
            tif = true;
        else if (argument == "--abort-after" && i + 1 < arguments.size())
            abortAfterMs = arguments[++i].toInt();
        else if (argument == "--repaint-every" && i + 1 < arguments.size())
            repaintEveryMs = arguments[++i].toInt();
        else if (argument == "--queue-folder" && i + 1 < arguments.size())
            queueFolder = arguments[++i];
        else
            sources << argument;
    }
    if (sources.isEmpty())
        sources << testsamples::eos30dCr2 << testsamples::d30Crw;

    QTemporaryDir dir;
    const QString rawFolder = dir.path() + "/raw";
    const QString outFolder = dir.path() + "/out";
    QDir().mkpath(rawFolder);
    QDir().mkpath(outFolder);
    QStringList inputs;
    if (!queueFolder.isEmpty()) {
        const QDir queued(queueFolder);
        for (const QString &name : queued.entryList({"*.CR2", "*.CRW", "*.cr2", "*.crw"},
                                                    QDir::Files, QDir::Name))
            inputs << queued.absoluteFilePath(name);
        copies = 0;
    }
    for (int copy = 0; copy < copies; ++copy)
        for (int s = 0; s < sources.size(); ++s) {
            const QString path = QString("%1/F%2_%3.%4").arg(rawFolder).arg(copy, 3, 10, QChar('0'))
                                     .arg(s).arg(QFileInfo(sources[s]).suffix());
            if (!QFile::copy(sources[s], path)) {
                std::fprintf(stderr, "cannot copy %s\n", qPrintable(sources[s]));
                return 2;
            }
            inputs << path;
        }

    testsupport::setLookAheadEnabled(lookAhead);
    MainWindow window;
    window.resize(900, 700);
    window.show();
    window.findChild<QListWidget *>("files_list")->addItems(inputs);
    window.findChild<QLineEdit *>("outdir_edit")->setText(outFolder);
    window.findChild<QRadioButton *>(tif ? "tif_radio" : "jpg_radio")->setChecked(true);
    window.findChild<QTabWidget *>("tabWidget")->setCurrentIndex(3);

    PaintWatch paints;
    window.installEventFilter(&paints);

    std::atomic<long> peakKiB{0};
    std::atomic<bool> sampling{true};
    double samplerCpu = 0;   // taken from the process's figure: it is this benchmark's
    // Developed files that the window has not taken yet: when they pile up to the depth
    // of the look-ahead, the workers wait for the window instead of the other way round.
    long backlogSamples = 0;
    double backlogSum = 0;
    std::uint64_t backlogMost = 0;
    std::thread sampler([&] {
        while (sampling) {
            peakKiB = std::max(peakKiB.load(), treeRssKiB());
            const auto now = imaging::lookahead::statistics();
            if (paints.running) {
                const std::uint64_t waiting = now.prepared - std::min(now.prepared, now.taken);
                backlogSum += double(waiting);
                backlogMost = std::max(backlogMost, waiting);
                ++backlogSamples;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        samplerCpu = cpuSeconds(RUSAGE_THREAD);
    });

    Clock::time_point start, end, abortPosted, abortSeen;
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, [&] {
        if (repaintEveryMs > 0)
            window.update();
        auto *progress = window.findChild<QProgressDialog *>();
        if (progress && !progress->property("watched").toBool()) {
            progress->setProperty("watched", true);
            QObject::connect(progress, &QProgressDialog::canceled, [&] { abortSeen = Clock::now(); });
        }
        // The done box ends the run.
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            if (box->windowTitle() == "Done" && box->isVisible()) {
                if (end == Clock::time_point())
                    end = Clock::now();
                paints.running = false;
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    repaint.start(repaintEveryMs > 0 ? repaintEveryMs : 10);

    std::thread aborter;
    if (abortAfterMs >= 0)
        aborter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(abortAfterMs));
            QProgressDialog *progress = window.findChild<QProgressDialog *>();
            QPushButton *abortButton = progress ? progress->findChild<QPushButton *>() : nullptr;
            if (!abortButton)
                return;
            const QPointF centre(abortButton->width() / 2.0, abortButton->height() / 2.0);
            abortPosted = Clock::now();
            QCoreApplication::postEvent(abortButton, new QMouseEvent(QEvent::MouseButtonPress, centre,
                                                                     Qt::LeftButton, Qt::LeftButton,
                                                                     Qt::NoModifier));
            QCoreApplication::postEvent(abortButton, new QMouseEvent(QEvent::MouseButtonRelease,
                                                                     centre, Qt::LeftButton,
                                                                     Qt::NoButton, Qt::NoModifier));
        });

    const double processBefore = cpuSeconds(RUSAGE_SELF);
    const double workersBefore = cpuSeconds(RUSAGE_CHILDREN);
    const double guiBefore = cpuSeconds(RUSAGE_THREAD);
    const auto before = imaging::lookahead::statistics();
    QTimer::singleShot(0, [&] {
        start = Clock::now();
        paints.running = true;
        // The run happens inside the press, as a user's does.
        QMetaObject::invokeMethod(window.findChild<QPushButton *>("start_btn"), "pressed");
        app.quit();
    });
    app.exec();
    const double guiCpu = cpuSeconds(RUSAGE_THREAD) - guiBefore;
    if (aborter.joinable())
        aborter.join();
    sampling = false;
    sampler.join();
    const double processCpu = cpuSeconds(RUSAGE_SELF) - processBefore - samplerCpu;
    const double workersCpu = cpuSeconds(RUSAGE_CHILDREN) - workersBefore;
    const auto after = imaging::lookahead::statistics();

    const QStringList lines = window.findChild<QPlainTextEdit *>("log_plain")->toPlainText().split('\n');
    const int converted = int(std::count_if(lines.begin(), lines.end(), [](const QString &line) {
        return line.endsWith(" created.");
    }));
    const double wallS = msSince(start, end) / 1000;
    std::printf("files %d (converted %d), look-ahead %s, jobs by default %u, memory budget %llu MB\n",
                int(inputs.size()), converted, lookAhead ? "on" : "off",
                imaging::lookahead::defaultJobs(inputs.size()),
                (unsigned long long)(imaging::lookahead::memoryBudget() >> 20));
    std::printf("wall %.2f s, %.1f files/s, CPU %.1f s, peak RSS of the process tree %ld MB\n",
                wallS, converted / wallS, processCpu + workersCpu, peakKiB.load() / 1024);
    std::printf("CPU of the window's process %.2f s (its GUI thread %.2f s), of the workers %.1f s; "
                "of this benchmark's memory sampler %.2f s\n",
                processCpu, guiCpu, workersCpu, samplerCpu);
    std::printf("look-ahead: %llu developed ahead, %llu taken, %llu discarded, at most %llu at once\n",
                (unsigned long long)(after.started - before.started),
                (unsigned long long)(after.taken - before.taken),
                (unsigned long long)(after.discarded - before.discarded),
                (unsigned long long)after.peakJobs);
    std::printf("developed files waiting for the window to take them: %.1f on average, at most "
                "%llu\n", backlogSamples ? backlogSum / double(backlogSamples) : 0.0,
                (unsigned long long)backlogMost);
    std::printf("largest gap between two repaints %.1f ms (%ld repaints)\n", paints.largestGap,
                paints.paints);
    if (abortPosted != Clock::time_point())
        std::printf("Abort: dialog reacted after %.1f ms, run ended after %.1f ms\n",
                    abortSeen != Clock::time_point() ? msSince(abortPosted, abortSeen) : -1.0,
                    msSince(abortPosted, end));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
