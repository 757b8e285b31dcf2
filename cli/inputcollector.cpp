// SPDX-License-Identifier: GPL-3.0-or-later
#include "inputcollector.h"

#include "rawfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

InputCollector::InputCollector(Note note, Stop stop)
    : m_note(std::move(note)), m_stop(std::move(stop))
{
}

void InputCollector::addPath(const QString &path)
{
    if (path.isEmpty() || m_stop())
        return;
    const QFileInfo info(path);
    if (!info.exists()) {
        m_queue.append(path);
        return;
    }
    if (info.isDir()) {
        addFolder(path);
        return;
    }
    if (hasRawSuffix(info))
        m_queue.append(path);
    else
        m_note(path, QStringLiteral("not a .CR2 or .CRW file"));
}

void InputCollector::addFolder(const QString &folder)
{
    // The walk of a folder dropped on the window.
    QDirIterator walk(folder, rawFilePatterns(), rawFileWalkFilters, rawFileWalkFlags);
    while (walk.hasNext() && !m_stop())
        m_queue.append(walk.next());
}

bool InputCollector::addList(const QString &listPath, bool nulSeparated, QString *error)
{
    QFile list;
    const bool opened = listPath == QLatin1String("-")
            ? list.open(stdin, QIODevice::ReadOnly)
            : (list.setFileName(listPath), list.open(QIODevice::ReadOnly));
    if (!opened) {
        *error = "cannot read the list " + listPath + ": " + list.errorString();
        return false;
    }
    const char separator = nulSeparated ? '\0' : '\n';
    QByteArray pending;
    char chunk[65536];
    for (;;) {
        const qint64 got = list.read(chunk, sizeof chunk);
        if (got < 0) {
            *error = "cannot read the list " + listPath + ": " + list.errorString();
            return false;
        }
        if (got == 0)
            break;
        pending.append(chunk, static_cast<int>(got));
        int start = 0;
        for (int end; (end = pending.indexOf(separator, start)) >= 0; start = end + 1)
            addPath(QFile::decodeName(pending.mid(start, end - start)));
        pending.remove(0, start);
        if (m_stop())
            return true;
    }
    // The last path need not be terminated.
    addPath(QFile::decodeName(pending));
    return true;
}
