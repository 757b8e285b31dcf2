// SPDX-License-Identifier: GPL-3.0-or-later
#include "artwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

// Writes every image file of resources/ into the folder given on the command line.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        err << "usage: velloran-artwork <resources folder>\n";
        return 2;
    }
    const QDir target(args.at(1));
    for (const artwork::ArtworkFile &file : artwork::artworkFiles()) {
        const QString path = target.filePath(file.path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(file.bytes) != file.bytes.size()
            || !out.flush()) {
            err << path << ": " << out.errorString() << "\n";
            return 1;
        }
        out.close();
    }
    return 0;
}
