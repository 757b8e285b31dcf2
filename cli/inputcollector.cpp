// SPDX-License-Identifier: GPL-3.0-or-later
#include "inputcollector.h"

#include "pathbytes.h"
#include "rawfiles.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The walk's name patterns, *.cr2 and *.crw in any letter case.
bool hasRawPattern(const QString &name)
{
    // The dot is part of the pattern and must begin the ending: "IMG_1.CR2" matches,
    // "IMG_1.cr2.xmp" does not.
    return name.endsWith(QLatin1String(".cr2"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String(".crw"), Qt::CaseInsensitive);
}

} // namespace

InputCollector::InputCollector(Note note, Stop stop)
    : m_note(std::move(note)), m_stop(std::move(stop))
{
}

void InputCollector::addPath(const QString &path)
{
    // Blank lines in a list, and the empty rest after its last separator, arrive here as empty
    // paths and are dropped without a note.
    if (path.isEmpty() || m_stop())
        return;
    switch (pathbytes::kindOf(path)) {
    case pathbytes::Kind::Missing:
        m_queue.append({path, QString()});
        return;
    case pathbytes::Kind::Folder:
        addFolder(path);
        return;
    // Such a path is judged by its suffix alone. The hidden-name test is in walk, so a dot file
    // named directly can still be queued.
    case pathbytes::Kind::File:
    case pathbytes::Kind::Other:
        break;
    }
    // QFileInfo only takes the name apart here; it does not look at the disk.
    if (hasRawSuffix(QFileInfo(path)))
        m_queue.append({path, QString()});
    else
        m_note(path, QStringLiteral("not a .CR2 or .CRW file"));
}

void InputCollector::addFolder(const QString &folder)
{
    // walk joins names with a slash of its own, so "photos//" becomes "photos" first. The size
    // test keeps "/" from shrinking to an empty path.
    QString top = folder;
    while (top.size() > 1 && top.endsWith('/'))
        top.chop(1);
    QVector<QByteArray> found;
    walk(top, &found);
    // Byte order, as LC_ALL=C sort has it: no locale, no file system decides the order.
    std::sort(found.begin(), found.end());
    // Whole paths were compared, so "d/a-b/1.cr2" comes before "d/a/1.cr2" ('-' sorts below '/').
    // Each file is queued with the folder as given, slashes included, not with top.
    for (const QByteArray &path : found)
        m_queue.append({pathbytes::fromBytes(path), folder});
}

void InputCollector::walk(const QString &folder, QVector<QByteArray> *found)
{
    std::vector<pathbytes::Entry> entries;
    QString problem;
    // An unreadable folder is noted and skipped; the walk goes on with its siblings.
    if (!pathbytes::entries(folder, &entries, &problem)) {
        m_note(folder, "the folder cannot be read: " + problem);
        return;
    }
    for (const pathbytes::Entry &entry : entries) {
        if (m_stop())
            return;
        // This covers folders too, so nothing below a hidden one is visited.
        if (entry.name.startsWith('.'))
            continue;
        const QString path = folder + '/' + entry.name;
        if (entry.folder)
            walk(path, found);
        else if (entry.file && hasRawPattern(entry.name))
            found->append(pathbytes::toBytes(path));
    }
}

bool InputCollector::addList(const QString &listPath, bool nulSeparated, QString *error)
{
    QFile list;
    if (listPath == QLatin1String("-")) {
        list.open(stdin, QIODevice::ReadOnly);
    } else {
        // Opening by the path's raw bytes keeps names that are not UTF-8 usable.
        const int descriptor = ::open(pathbytes::toBytes(listPath).constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            *error = "cannot read the list " + pathbytes::shown(listPath) + ": "
                    + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // The list now owns the descriptor and closes it on every return below.
        list.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    }
    const char separator = nulSeparated ? '\0' : '\n';
    const auto addEntry = [&](QByteArray entry) {
        // In a NUL-separated list a CR belongs to the name and stays.
        if (!nulSeparated && entry.endsWith('\r'))
            entry.chop(1);
        addPath(pathbytes::fromBytes(entry));
    };
    QByteArray pending;
    char chunk[65536];
    for (;;) {
        const qint64 got = list.read(chunk, sizeof chunk);
        if (got < 0) {
            *error = "cannot read the list " + pathbytes::shown(listPath) + ": "
                    + list.errorString();
            return false;
        }
        if (got == 0)
            break;
        pending.append(chunk, static_cast<int>(got));
        int start = 0;
        for (int end; (end = pending.indexOf(separator, start)) >= 0; start = end + 1)
            addEntry(pending.mid(start, end - start));
        // What remains is a path cut off by the end of the chunk. After "a.cr2\nb.c" the "b.c"
        // waits here until the next chunk brings "r2\n".
        pending.remove(0, start);
        // A stop is no read error, so the answer is true; the caller has to ask for the stop
        // itself.
        if (m_stop())
            return true;
    }
    // The last path need not be terminated.
    addEntry(pending);
    return true;
}
