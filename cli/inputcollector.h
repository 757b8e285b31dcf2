// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Turns the paths of the command line and of --from-file lists into the queue of
// RAW files, by the rules of a drop on the window: a folder gives every file below
// it named *.cr2 or *.crw in any letter case, leaving out hidden entries and links
// to folders; a file is taken when its suffix is cr2 or crw. A path that names
// nothing is queued as it is, so that its run reports it missing.
class InputCollector
{
public:
    // Called for each path that is left out, with the reason.
    using Note = std::function<void(const QString &path, const QString &reason)>;
    // Asked between files; true ends the collection early.
    using Stop = std::function<bool()>;

    InputCollector(Note note, Stop stop);

    void addPath(const QString &path);
    // Reads a list of paths, one a line or NUL-terminated; "-" is standard input.
    // Answers false, with the reason, when the list cannot be read.
    bool addList(const QString &listPath, bool nulSeparated, QString *error);

    const QStringList &queue() const { return m_queue; }

private:
    void addFolder(const QString &folder);

    Note m_note;
    Stop m_stop;
    QStringList m_queue;
};
