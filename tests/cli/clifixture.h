// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A scratch folder with RAW files in it, and velloran-cli run on it.
class CliFixture
{
public:
    CliFixture();
    ~CliFixture();
    CliFixture(const CliFixture &) = delete;
    CliFixture &operator=(const CliFixture &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString &relative = QString()) const;

    // Makes the file at the relative path: "crw" and "cr2" are the real samples,
    // "damaged" the first megabyte of the CR2, "text" a few words, "old" a stand-in
    // for an earlier output. Folders on the way are made too. The path may hold bytes
    // that are no UTF-8 (see bytes()).
    bool make(const QString &relative, const QString &kind);
    // Replaces {tmp}, {raw} and {out} by the fixture's folders.
    QString expand(QString text) const;
    QStringList expand(const QStringList &texts) const;
    QByteArray expandBytes(QByteArray bytes) const;     // keeps NUL bytes

    struct Result {
        int exitCode = -1;
        bool crashed = false;
        QByteArray out;
        QByteArray err;
        QStringList lines() const;      // standard output, one entry a line
    };
    // Runs the program to its end (at most a few minutes) with the given standard input.
    Result run(const QStringList &arguments, const QByteArray &input = QByteArray()) const;

    // Every file and link below the output folder, hidden ones included, as paths
    // relative to it, sorted.
    QStringList outputEntries() const;

    static QProcessEnvironment environment();
    // The bytes of a file name given as velloran-cli reads one: U+DC80 to U+DCFF stand
    // for the bytes 0x80 to 0xFF of a name that is no UTF-8.
    static QByteArray bytes(const QString &text);

private:
    QTemporaryDir m_dir;
};
