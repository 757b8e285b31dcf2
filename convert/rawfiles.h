// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Which files count as RAW files and where their outputs go: the same rules for the
// window's drop and run and for the command-line converter.

#include <QDirIterator>
#include <QString>
#include <QStringList>

class QDir;
class QFileInfo;

// Name filters of a folder walk; QDirIterator matches them in any letter case.
QStringList rawFilePatterns();
// A folder walk over those names: files only, no hidden entries, links to folders not
// followed, so that a link cannot lead the walk in circles.
constexpr QDir::Filters rawFileWalkFilters = QDir::Files;
constexpr QDirIterator::IteratorFlags rawFileWalkFlags = QDirIterator::Subdirectories;

// A file named directly: its suffix, blanks trimmed, is CR2 or CRW in any letter case.
bool hasRawSuffix(const QFileInfo &file);

// The folder made absolute, "/", the input's name up to its first dot, the extension.
QString outputPathFor(const QDir &outputFolder, const QString &inputPath,
                      const QString &extension);
