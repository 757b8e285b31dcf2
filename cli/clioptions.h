// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "rawconversion.h"

#include <QString>
#include <QStringList>

// What the command line asks for, once it has been read and checked.
struct CliOptions {
    enum class Action { Convert, ShowHelp, ShowVersion, UsageError };

    Action action = Action::UsageError;
    QString usageError;     // one line naming the problem, for Action::UsageError
    QString helpText;

    QString outputFolder;
    QString nameTemplate;   // see OutputNaming
    QString rootFolder;     // what {dir} is relative to; empty: where each input was found
    bool jpeg = true;
    int quality = 10;
    TiffOutput tiff;        // --depth, --compress
    bool overwrite = false;
    int jobs = 0;           // 0: as many as the imaging library chooses
    bool json = false;
    bool nulSeparated = false;
    QStringList inputs;     // files and folders, in the order given
    QStringList lists;      // --from-file arguments; "-" is standard input
};

// Reads the program's arguments (pathbytes strings, the program's name first). Looks
// at nothing on disk but the output and root folders.
CliOptions parseCommandLine(const QStringList &arguments);
