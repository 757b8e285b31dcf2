// SPDX-License-Identifier: GPL-3.0-or-later
#include "artwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

// velloran-artwork [--check] <resources folder>
// Draws every image file of resources/ and compares it byte for byte with the file in
// the folder. Rewrites the files that differ and names them, or with --check only names
// them and fails. The bytes depend on the processor that draws them (QPainter's SIMD
// paths round differently), so this is for the machine that redraws the art; the test
// suite compares the pictures' pixels instead.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList args = app.arguments();
    const bool check = args.size() == 3 && args.at(1) == QLatin1String("--check");
    if (check)
        args.removeAt(1);
    if (args.size() != 2) {
        err << "usage: velloran-artwork [--check] <resources folder>\n";
        return 2;
    }
    const QDir target(args.at(1));
    int differing = 0;
    for (const artwork::ArtworkFile &file : artwork::artworkFiles()) {
        const QString path = target.filePath(file.path);
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == file.bytes)
            continue;
        existing.close();
        ++differing;
        out << (check ? "differs from its drawing: " : "redrawn: ") << file.path << "\n";
        if (check)
            continue;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile written(path);
        if (!written.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || written.write(file.bytes) != file.bytes.size() || !written.flush()) {
            err << path << ": " << written.errorString() << "\n";
            return 1;
        }
        written.close();
    }
    out << differing << " of " << artwork::artworkFiles().size() << " files "
        << (check ? "differ from their drawing" : "redrawn") << "\n";
    return check && differing > 0 ? 1 : 0;
}
