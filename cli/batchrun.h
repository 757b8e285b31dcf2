// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

class ProgressBar;

// The window's conversion run without the window: each queued file in turn, its
// output path made the same way, converted by convertRawFile, one result line each
// (the window's words, or a JSON object). An existing output is skipped or replaced
// as the settings say, since nobody can be asked. The files that will be converted are
// handed to the imaging library's look-ahead first, so that the next ones develop
// while one is handled.
class BatchRun
{
public:
    struct Settings {
        QString outputFolder;
        bool jpeg = true;
        int quality = 10;
        bool overwrite = false;
        bool json = false;
        int jobs = 0;       // files developed at once at most; 0: the library's choice
    };
    enum class Outcome { AllDone, SomeFailed, Interrupted };

    // stop is asked before each file and after each conversion; once it answers true
    // the run ends without a line for the file in hand, whose work was abandoned.
    BatchRun(Settings settings, std::function<bool()> stop, std::FILE *out, ProgressBar *progress);

    Outcome run(const QStringList &queue);

    // The folder's absolute path, "/", the input's name up to its first dot, ".jpg" or ".tif".
    static QString outputPathFor(const QString &outputFolder, const QString &inputPath, bool jpeg);

private:
    enum class Status { Created, Overwritten, Skipped, Failed, Missing };
    QStringList filesToConvert(const QStringList &queue) const;
    void report(Status status, const QString &input, const QString &output,
                const QString &reason, double seconds);

    Settings m_settings;
    std::function<bool()> m_stop;
    std::FILE *m_out;
    ProgressBar *m_progress;
};
