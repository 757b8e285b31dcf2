// SPDX-License-Identifier: GPL-3.0-or-later
#include "clifixture.h"

#include "testsamples.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

// Runs the command-line program in a temporary folder and collects its output and exit state. The
// constructor creates raw and out, make puts input files in place, expand and expandBytes fill in
// real paths, run starts the program, and outputEntries then lists what lies in out. File names
// that are not UTF-8 are held in a QString with each stray byte as a code unit from U+DC80 to
// U+DCFF; bytes turns such a unit back into its byte, so 0xDCE9 becomes 0xE9.
QByteArray CliFixture::bytes(const QString &text)
{
    QByteArray encoded;
    for (const QChar c : text) {
        if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF)
            encoded += static_cast<char>(c.unicode() - 0xDC00);
        else
            encoded += QString(c).toUtf8();
    }
    return encoded;
}

namespace {

int removeEntry(const char *path, const struct stat *, int, FTW *)
{
    ::remove(path);
    return 0;   // on with the rest whatever one entry does
}

} // namespace

// FTW_DEPTH visits a folder's contents before the folder itself, because remove takes only empty
// folders; FTW_PHYS keeps the walk from following links out of the tree.
CliFixture::~CliFixture()
{
    // QTemporaryDir cannot name a file whose name is no UTF-8, so it could not remove it.
    ::nftw(QFile::encodeName(m_dir.path()).constData(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

CliFixture::CliFixture()
{
    QDir(m_dir.path()).mkpath("raw");
    QDir(m_dir.path()).mkpath("out");
}

QString CliFixture::path(const QString &relative) const
{
    return relative.isEmpty() ? m_dir.path() : m_dir.path() + "/" + relative;
}

// False when the file could not be put in place. An unknown kind also returns false, but leaves an
// empty file behind.
bool CliFixture::make(const QString &relative, const QString &kind)
{
    const QString target = path(relative);
    const QByteArray folder = bytes(target.left(target.lastIndexOf('/')));
    // Creates the parents from the top down: for /tmp/a/raw these are /tmp, /tmp/a and then the
    // folder itself. Results are ignored because existing folders fail too; a real failure shows
    // when the file is created.
    for (int slash = folder.indexOf('/', 1); slash > 0; slash = folder.indexOf('/', slash + 1))
        ::mkdir(folder.left(slash).constData(), 0755);
    ::mkdir(folder.constData(), 0755);
    if (kind == "crw" || kind == "cr2") {
        // A linked file shares its data with the sample, so writing into it in place would change
        // the sample as well.
        const QString sample = kind == "crw" ? testsamples::d30Crw : testsamples::eos30dCr2;
        // A hard link where the file system allows it: the same bytes, no copying.
        return ::link(QFile::encodeName(sample).constData(), bytes(target).constData()) == 0
            || QFile::copy(sample, target);
    }
    QFile file;
    // Opened by descriptor so that the name reaches the system as the exact bytes; AutoCloseHandle
    // then makes QFile close it.
    const int descriptor = ::open(bytes(target).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0 || !file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return false;
    if (kind == "damaged") {
        // The first 1 MiB of a real picture; a shorter sample makes this fail.
        QFile source(testsamples::eos30dCr2);
        return source.open(QIODevice::ReadOnly) && file.write(source.read(1 << 20)) == 1 << 20;
    }
    if (kind == "text")
        return file.write("not a picture\n") > 0;
    if (kind == "old")
        return file.write("old") == 3;
    return false;
}

QString CliFixture::expand(QString text) const
{
    return text.replace("{tmp}", path()).replace("{raw}", path("raw")).replace("{out}", path("out"));
}

QByteArray CliFixture::expandBytes(QByteArray bytes) const
{
    return bytes.replace("{tmp}", QFile::encodeName(path()))
        .replace("{raw}", QFile::encodeName(path("raw")))
        .replace("{out}", QFile::encodeName(path("out")));
}

QStringList CliFixture::expand(const QStringList &texts) const
{
    QStringList expanded;
    for (const QString &text : texts)
        expanded << expand(text);
    return expanded;
}

QStringList CliFixture::Result::lines() const
{
    // Output that ends in a newline splits into one empty string too many. Only that one is
    // dropped, so "a\n\n" gives "a" and an empty line, and empty output gives no lines.
    QStringList lines = QString::fromUtf8(out).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QProcessEnvironment CliFixture::environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LC_ALL", "C.UTF-8");
    // No display at all, as on a server: a program that needed one would end at once.
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    return environment;
}

CliFixture::Result CliFixture::run(const QStringList &arguments, const QByteArray &input) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(path());
    // QProcess would pass an argument that is no UTF-8 as U+FFFD: a script passes bytes.
    const bool asBytes = std::any_of(arguments.begin(), arguments.end(), [](const QString &a) {
        return bytes(a) != a.toUtf8();
    });
    if (asBytes) {
        // exec replaces the shell, so the exit code and any crash are the program's own. Within
        // single quotes only the quote itself needs care: it's becomes 'it'\''s'.
        QByteArray script = "exec '" VELLORAN_CLI "'";
        for (const QString &argument : arguments)
            script += " '" + bytes(argument).replace('\'', "'\\''") + "'";
        QFile command(path("command.sh"));
        if (!command.open(QIODevice::WriteOnly) || command.write(script + '\n') <= 0)
            return Result();
        command.close();
        process.start("sh", {command.fileName()});
    } else {
        process.start(VELLORAN_CLI, arguments);
    }
    Result result;
    if (!process.waitForStarted())
        return result;
    process.write(input);
    // Gives the program an end of input, without which one that reads to the end would wait until
    // the time limit.
    process.closeWriteChannel();
    // After five minutes the program is killed and waited for, and the result goes back without
    // its output.
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QStringList CliFixture::outputEntries() const
{
    // Folders count by what they hold; a link is an entry of its own, never followed.
    QStringList entries;
    // Hidden and System bring in dot files and broken links, so that leftovers of those kinds are
    // listed too.
    QDirIterator walk(path("out"), QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden
                                           | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        // An empty folder therefore leaves no entry. Paths are relative to out, as in sub/a.tif.
        if (!walk.fileInfo().isDir() || walk.fileInfo().isSymLink())
            entries << walk.filePath().mid(path("out").size() + 1);
    }
    // The directory walk has no fixed order, so sorting makes the list comparable.
    entries.sort();
    return entries;
}
