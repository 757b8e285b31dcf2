// SPDX-License-Identifier: GPL-3.0-or-later
#include "clifixture.h"

#include "testsamples.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

CliFixture::CliFixture()
{
    QDir(m_dir.path()).mkpath("raw");
    QDir(m_dir.path()).mkpath("out");
}

QString CliFixture::path(const QString &relative) const
{
    return relative.isEmpty() ? m_dir.path() : m_dir.path() + "/" + relative;
}

bool CliFixture::make(const QString &relative, const QString &kind)
{
    const QString target = path(relative);
    QDir().mkpath(QFileInfo(target).path());
    if (kind == "crw" || kind == "cr2") {
        const QString sample = kind == "crw" ? testsamples::d30Crw : testsamples::eos30dCr2;
        // A hard link where the file system allows it: the same bytes, no copying.
        return ::link(QFile::encodeName(sample).constData(), QFile::encodeName(target).constData()) == 0
            || QFile::copy(sample, target);
    }
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (kind == "damaged") {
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
    return text.replace("{dir}", path()).replace("{raw}", path("raw")).replace("{out}", path("out"));
}

QByteArray CliFixture::expandBytes(QByteArray bytes) const
{
    return bytes.replace("{dir}", QFile::encodeName(path()))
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
    process.start(VELLORAN_CLI, arguments);
    Result result;
    if (!process.waitForStarted())
        return result;
    process.write(input);
    process.closeWriteChannel();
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
    return QDir(path("out")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden
                                           | QDir::System,
                                       QDir::Name);
}
