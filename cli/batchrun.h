// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "rawconversion.h"

#include <QString>
#include <QStringList>

#include <functional>

class ProgressBar;
class ResultLog;
class RunRules;

// The window's conversion run without the window: each queued file in turn, to the
// output path it was given, converted by convertRawFile, one result line each
// (the window's words, or a JSON object). An existing output is skipped or replaced
// as the settings say, since nobody can be asked, and an output that the run itself has
// written is never replaced (RunRules). The files that will be converted are handed to
// the imaging library's look-ahead first, so that the next ones develop while one is
// handled.
class BatchRun
{
public:
    struct Settings {
        QString outputFolder;   // absolute; the folders below it are made as needed
        bool jpeg = true;
        int quality = 10;
        bool overwrite = false;
        int jobs = 0;       // files developed at once at most; 0: the library's choice
        TiffOutput tiff;    // how a TIFF is written
    };
    enum class Outcome { AllDone, SomeFailed, Interrupted };

    // stop is asked before each file and whenever a conversion waits for a worker; once
    // it answers true the file in hand is abandoned (its worker ended, nothing of it left
    // on disk) and the run ends without a line for it. stopDescriptor, when not -1,
    // becomes readable when stop turns true, so that a wait ends at once.
    BatchRun(Settings settings, std::function<bool()> stop, int stopDescriptor, ResultLog *log,
             ProgressBar *progress);

    // outputs[i] is the output path of queue[i] (pathbytes strings, see OutputNaming).
    Outcome run(const QStringList &queue, const QStringList &outputs);

private:
    QStringList filesToConvert(const RunRules &rules, const QStringList &queue) const;
    bool makeOutputFolder(const QString &output, QString *problem) const;
    // What the imaging library passed over in a conversion that succeeded, on standard error.
    void warnAbout(const QString &input, const QString &warning);
    static int waitOrStop(void *run, int descriptor, int timeoutMs);

    Settings m_settings;
    std::function<bool()> m_stop;
    int m_stopDescriptor;
    ResultLog *m_log;
    ProgressBar *m_progress;
};
