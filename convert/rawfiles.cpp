// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawfiles.h"

#include <QDir>
#include <QFileInfo>

// Picks out CR2 and CRW files and names their outputs; a suffix added here must go into
// hasRawSuffix() too.
QStringList rawFilePatterns()
{
    return {QStringLiteral("*.cr2"), QStringLiteral("*.crw")};
}

bool hasRawSuffix(const QFileInfo &file)
{
    const QString suffix = file.suffix().trimmed();
    return suffix.compare(QLatin1String("cr2"), Qt::CaseInsensitive) == 0
        || suffix.compare(QLatin1String("crw"), Qt::CaseInsensitive) == 0;
}

QString outputPathFor(const QDir &outputFolder, const QString &inputPath,
                      const QString &extension)
{
    // shot.1.cr2 and shot.2.cr2 both become shot plus the extension, one shared path.
    return outputFolder.absolutePath() + QLatin1Char('/') + QFileInfo(inputPath).baseName()
        + extension;
}
