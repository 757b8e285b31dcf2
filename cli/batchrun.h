// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "rawconversion.h"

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
        TiffOutput tiff;    // how a TIFF is written
    };
    enum class Outcome { AllDone, SomeFailed, Interrupted };

    // stop is asked before each file and whenever a conversion waits for a worker; once
    // it answers true the file in hand is abandoned (its worker ended, nothing of it left
    // on disk) and the run ends without a line for it. stopDescriptor, when not -1,
    // becomes readable when stop turns true, so that a wait ends at once.
    BatchRun(Settings settings, std::function<bool()> stop, int stopDescriptor, std::FILE *out,
             ProgressBar *progress);

    Outcome run(const QStringList &queue);

    // The folder's absolute path, "/", the input's name up to its first dot, ".jpg" or ".tif".
    static QString outputPathFor(const QString &outputFolder, const QString &inputPath, bool jpeg);

private:
    enum class Status { Created, Overwritten, Skipped, Failed, Missing };
    QStringList filesToConvert(const QStringList &queue) const;
    void report(Status status, const QString &input, const QString &output,
                const QString &reason, double seconds);
    // What the imaging library passed over in a conversion that succeeded, on standard error.
    void warnAbout(const QString &input, const QString &warning);
    static int waitOrStop(void *run, int descriptor, int timeoutMs);

    Settings m_settings;
    std::function<bool()> m_stop;
    int m_stopDescriptor;
    std::FILE *m_out;
    ProgressBar *m_progress;
};
