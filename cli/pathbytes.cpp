// SPDX-License-Identifier: GPL-3.0-or-later
#include "pathbytes.h"

#include <QDir>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pathbytes {

namespace {

// Carries file names between the system's bytes and QString, and does the disk work that needs the
// exact bytes. fromBytes() decodes valid UTF-8 and moves each remaining byte, at least 0x80, to a
// lone unit from U+DC80 to U+DCFF. Since encoded surrogates are refused as UTF-8, such a lone unit
// can come only from an escaped byte, and toBytes() can reverse it exactly. The functions that ask
// or change the disk pass their paths through toBytes() before a system call, and names read back
// go through fromBytes().
constexpr char16_t escapedByte = 0xDC00;

// The length of the valid UTF-8 sequence at bytes[i] and its code point, or 0.
int utf8Sequence(const QByteArray &bytes, int i, char32_t *codePoint)
{
    // char may be signed, so bytes from 0x80 up must be made unsigned before the range checks.
    const auto byte = [&](int k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    int length;
    char32_t value;
    char32_t smallest;
    if (lead < 0x80)
        return *codePoint = lead, 1;
    // 0xC0 and 0xC1 could start only overlong forms, and leads above 0xF4 only values past
    // Unicode, so neither is in these ranges.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, value = lead & 0x1F, smallest = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, value = lead & 0x0F, smallest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, value = lead & 0x07, smallest = 0x10000;
    else
        return 0;
    // A sequence cut off by the end of the name is not valid, and this check also keeps the loop
    // below inside the array.
    if (i + length > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: for C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is
        // 0xE9.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past Unicode are not UTF-8.
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *codePoint = value;
    return length;
}

QString systemText(int error)
{
    // strerror() answers in the locale's encoding, not necessarily in UTF-8.
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString fromBytes(const QByteArray &bytes)
{
    QString path;
    path.reserve(bytes.size());
    for (int i = 0; i < bytes.size();) {
        char32_t codePoint = 0;
        const int length = utf8Sequence(bytes, i, &codePoint);
        if (length == 0) {
            // Only this one byte is escaped, and decoding starts afresh at the next, so a bad byte
            // does not swallow a valid character after it. A lone E9 becomes U+DCE9.
            path += QChar(escapedByte + static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        if (QChar::requiresSurrogates(codePoint)) {
            path += QChar(QChar::highSurrogate(codePoint));
            path += QChar(QChar::lowSurrogate(codePoint));
        } else {
            path += QChar(static_cast<char16_t>(codePoint));
        }
        i += length;
    }
    return path;
}

QByteArray toBytes(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    for (int i = 0; i < path.size(); ++i) {
        const char16_t unit = path[i].unicode();
        // A low half within this range that belongs to a pair does not get here, since the step
        // for its high half passes over it.
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            bytes += static_cast<char>(unit - escapedByte);
            continue;
        }
        int length = 1;
        // Both halves must be encoded together, as toUtf8() cannot encode half a pair.
        if (QChar::isHighSurrogate(unit) && i + 1 < path.size() && path[i + 1].isLowSurrogate())
            length = 2;
        bytes += path.mid(i, length).toUtf8();
        i += length - 1;
    }
    return bytes;
}

QStringList arguments(int argc, char **argv)
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << fromBytes(QByteArray(argv[i]));
    return list;
}

// For display only: the escapes are ordinary characters, which toBytes() would not turn back into
// the original bytes.
QString shown(const QString &path)
{
    QString visible;
    visible.reserve(path.size());
    for (int i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        const char16_t unit = c.unicode();
        // The low half of a pair is a character's, not an escaped byte.
        if (c.isHighSurrogate() && i + 1 < path.size() && path[i + 1].isLowSurrogate()) {
            visible += path.mid(i, 2);
            ++i;
        } else if (unit >= 0xDC80 && unit <= 0xDCFF)
            visible += QString("\\x%1").arg(unit - escapedByte, 2, 16, QChar('0'));
        else if (c == '\n')
            visible += "\\n";
        else if (c == '\r')
            visible += "\\r";
        else if (c == '\t')
            visible += "\\t";
        else if (unit < 0x20 || unit == 0x7F)
            visible += QString("\\x%1").arg(unit, 2, 16, QChar('0'));
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            visible += QString("\\u%1").arg(unit, 4, 16, QChar('0'));
        else
            visible += c;
    }
    return visible;
}

// Any failure of stat() counts as Missing, so a link whose target is gone and a path that may not
// be searched are Missing too.
Kind kindOf(const QString &path)
{
    struct stat status;
    if (::stat(toBytes(path).constData(), &status) != 0)
        return Kind::Missing;
    if (S_ISDIR(status.st_mode))
        return Kind::Folder;
    return S_ISREG(status.st_mode) ? Kind::File : Kind::Other;
}

bool exists(const QString &path)
{
    return kindOf(path) != Kind::Missing;
}

QString absolute(const QString &path)
{
    // cleanPath() works on the text alone: the path need not exist, and links in it are not
    // resolved.
    if (path.startsWith('/'))
        return QDir::cleanPath(path);
    // With a null buffer getcwd() allocates one of the right size, which has to be released with
    // free().
    std::unique_ptr<char, void (*)(void *)> working(::getcwd(nullptr, 0), std::free);
    const QString base = working ? fromBytes(QByteArray(working.get())) : QString();
    return QDir::cleanPath(base + '/' + path);
}

// Appends to found without emptying it first, and entries read before a failure stay in it.
// problem is written only on failure.
bool entries(const QString &folder, std::vector<Entry> *found, QString *problem)
{
    const QByteArray folderBytes = toBytes(folder);
    std::unique_ptr<DIR, int (*)(DIR *)> directory(::opendir(folderBytes.constData()),
                                                   ::closedir);
    if (!directory) {
        *problem = systemText(errno);
        return false;
    }
    for (;;) {
        // readdir() returns null both at the end and on an error, and only errno tells them apart.
        // It is reset each time round because the lstat() and stat() calls below may leave a value
        // in it.
        errno = 0;
        const dirent *entry = ::readdir(directory.get());
        if (!entry) {
            if (errno == 0)
                return true;
            *problem = systemText(errno);
            return false;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray full = folderBytes + '/' + name;
        struct stat status;
        // lstat() looks at the entry itself and stat() at its target, so a link to a folder is
        // neither folder nor file here, while a link to a regular file counts as a file.
        const bool folderItself = ::lstat(full.constData(), &status) == 0 && S_ISDIR(status.st_mode);
        const bool file = ::stat(full.constData(), &status) == 0 && S_ISREG(status.st_mode);
        found->push_back({fromBytes(name), folderItself, file});
    }
}

// Goes down one folder at a time: base "/out" with "a/b" makes /out/a, then /out/a/b. base itself
// is neither checked nor made, and folders made before a failure remain.
bool makeFolders(const QString &base, const QString &relative, QString *problem)
{
    QByteArray path = toBytes(base);
    for (const QString &part : relative.split('/', Qt::SkipEmptyParts)) {
        path += '/' + toBytes(part);
        struct stat status;
        // When lstat() fails for another reason than a missing folder, mkdir() is tried all the
        // same and its error is reported.
        if (::lstat(path.constData(), &status) == 0) {
            if (S_ISDIR(status.st_mode))
                continue;
            *problem = shown(fromBytes(path)) + ": "
                    + (S_ISLNK(status.st_mode) ? QStringLiteral("a link, not a folder")
                                               : QStringLiteral("not a folder"));
            return false;
        }
        // Another run may make the same folder at the same moment.
        if (::mkdir(path.constData(), 0777) != 0 && errno != EEXIST) {
            *problem = shown(fromBytes(path)) + ": " + systemText(errno);
            return false;
        }
        // After EEXIST the path may hold a file or a link made in between, so what is there now is
        // checked again.
        if (::lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            *problem = shown(fromBytes(path)) + ": not a folder";
            return false;
        }
    }
    return true;
}

} // namespace pathbytes
