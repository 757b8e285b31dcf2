// SPDX-License-Identifier: GPL-3.0-or-later
// Usage: velloran-batch-driver OUTPUT_FOLDER RAW...
// Converts the RAW files to JPEG at quality 10 with the program's own window on the
// offscreen platform, driven as the test suite drives it: the queue filled, the folder
// set, "Start Conversion" clicked, the boxes answered from a timer. Prints the time
// from the click to the end of the run; exits with 1 unless every file was created.

#include "mainwindow.h"

#include "boxanswerer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: velloran-batch-driver OUTPUT_FOLDER RAW...\n");
        return 2;
    }

    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "velloran-batch-driver: the window was not shown\n");
        return 1;
    }
    auto *queue = window.findChild<QListWidget *>("files_list");
    for (int i = 2; i < args.size(); ++i)
        queue->addItem(args[i]);
    window.findChild<QLineEdit *>("outdir_edit")->setText(args[1]);
    window.findChild<QRadioButton *>("jpg_radio")->setChecked(true);
    window.findChild<QSlider *>("jpeg_quality_slider")->setValue(10);
    window.findChild<QTabWidget *>("tabWidget")->setCurrentIndex(3);

    // An existing output is overwritten, as a second run of the bench would want.
    BoxAnswerer answerer(&window, {QMessageBox::YesToAll});
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(window.findChild<QPushButton *>("start_btn"), Qt::LeftButton);
    const double seconds = timer.nsecsElapsed() / 1e9;

    const QStringList log =
            window.findChild<QPlainTextEdit *>("log_plain")->toPlainText().split('\n');
    int written = 0;
    for (const QString &line : log)
        written += line.endsWith(" created.") || line.endsWith(" overwritten.");
    std::printf("run: %d of %d files written in %.3f s\n", written, queue->count(), seconds);
    if (written != queue->count()) {
        std::fprintf(stderr, "%s\n", qPrintable(log.join('\n')));
        return 1;
    }
    return 0;
}
