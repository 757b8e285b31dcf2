// SPDX-License-Identifier: GPL-3.0-or-later
#include "testfiles.h"

#include <QDir>
#include <QFile>

namespace testsupport {

// Wraps QFile and QDir for tests: a failed read gives an empty array, just as an empty file does,
// and a failed write gives false.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // QFile buffers writes, so a full disk may show only when close flushes them; the error is
    // therefore read after closing.
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool writeFile(const QString &path, const std::vector<std::uint8_t> &content)
{
    return writeFile(path, QByteArray(reinterpret_cast<const char *>(content.data()), int(content.size())));
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

} // namespace testsupport
