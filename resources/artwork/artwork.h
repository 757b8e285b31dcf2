// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVector>

// The program's pictograms and application icon, drawn with QPainter so that every
// image file in resources/ can be made again from source.
namespace artwork {

// One file that the artwork tool writes: its path relative to resources/ and its bytes.
struct ArtworkFile {
    QString path;
    QByteArray bytes;
};

// Every image file, in a fixed order: the 15 of the resource collection, then the
// extra sizes of the application icon for the desktop's icon theme and its scalable
// SVG file.
QVector<ArtworkFile> artworkFiles();

// The application icon drawn at size x size pixels (ARGB32, not premultiplied).
QImage applicationIcon(int size);
// The application icon as an SVG file of the same shapes, 512 units square.
QByteArray applicationIconSvg();

// An ICO file holding one 32-bit image stored as a bitmap (not PNG), which both Qt's
// ICO plug-in and the Windows resource compiler read.
QByteArray bitmapIcoFile(const QImage &image);

} // namespace artwork
