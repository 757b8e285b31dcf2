// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "outputnaming.h"

#include <QString>
#include <QVector>

#include <functional>

// Turns the paths of the command line and of --from-file lists into the queue of
// RAW files, by the rules of a drop on the window: a folder gives every file below
// it named *.cr2 or *.crw in any letter case, leaving out hidden entries and links
// to folders; a file is taken when its suffix is cr2 or crw. A path that names
// nothing is queued as it is, so that its run reports it missing. The files of a
// folder come in the byte order of their paths, the same on every machine. Paths are
// pathbytes strings: a name that is not UTF-8 is taken as it is.
class InputCollector
{
public:
    // Called for each path that is left out, with the reason.
    using Note = std::function<void(const QString &path, const QString &reason)>;
    // Asked between files; true ends the collection early.
    using Stop = std::function<bool()>;

    InputCollector(Note note, Stop stop);

    void addPath(const QString &path);
    // Reads a list of paths, one a line (a CR before the line break is no part of the
    // path) or NUL-terminated; "-" is standard input. Answers false, with the reason,
    // when the list cannot be read.
    bool addList(const QString &listPath, bool nulSeparated, QString *error);

    const QVector<OutputNaming::Input> &queue() const { return m_queue; }

private:
    void addFolder(const QString &folder);
    void walk(const QString &folder, QVector<QByteArray> *found);

    Note m_note;
    Stop m_stop;
    QVector<OutputNaming::Input> m_queue;
};
