// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// File names are bytes, and not every name is UTF-8. velloran-cli carries each path as a
// QString in which the bytes of valid UTF-8 are their characters and every other byte b
// is the lone surrogate U+DC00 + b (as Python's surrogateescape does), so that any name
// goes from the command line, a list or a folder walk to the library and into an output
// name unchanged. Qt's own file functions would turn such bytes into U+FFFD, so
// everything that touches the disk with these paths goes through here.
namespace pathbytes {

QString fromBytes(const QByteArray &bytes);
QByteArray toBytes(const QString &path);

// The program's arguments as given, without the locale's decoding.
QStringList arguments(int argc, char **argv);

// The path as it is shown in a result line or a message: undecodable bytes as \xe9,
// line breaks, tabs and other control characters as escapes, so that a name cannot
// break or forge a line.
QString shown(const QString &path);

enum class Kind { Missing, Folder, File, Other };
// What the path names, links followed.
Kind kindOf(const QString &path);
bool exists(const QString &path);

// The path made absolute against the working folder and cleaned of "." and "..".
QString absolute(const QString &path);

struct Entry {
    QString name;
    bool folder;    // a folder itself, not a link to one
    bool file;      // a regular file, or a link to one
};
// The entries of a folder but "." and "..", in no particular order. Answers false,
// with the system's reason, when the folder cannot be read.
bool entries(const QString &folder, std::vector<Entry> *found, QString *problem);

// Makes the folders of relative below base that do not exist yet. A link on the way
// is refused, since it could lead out of base. Answers false with the reason.
bool makeFolders(const QString &base, const QString &relative, QString *problem);

} // namespace pathbytes
