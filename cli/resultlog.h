// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <cstdio>

class ProgressBar;

// The result lines of a run on standard output: the window's words, or one JSON object
// a line. Every write is checked, so that a lost line is known at the end.
class ResultLog
{
public:
    enum class Status { Created, Overwritten, Skipped, Failed, Missing, Ignored };
    struct Record {
        Status status;
        QString input;
        QString output;     // empty: none
        QString reason;     // empty: none
        QString code;       // a stable name for a failure; empty: none
        double seconds = 0;
    };

    ResultLog(std::FILE *stream, bool json);

    // Takes the bar off the line for each result line, and puts it back after it.
    void setProgressBar(ProgressBar *progress) { m_progress = progress; }
    void report(const Record &record);

    // 0, or the errno of the first write that failed.
    int writeError() const { return m_writeError; }

    // A JSON string of the text; the bytes that are no UTF-8 become \udc80 to \udcff, which
    // Python's surrogateescape (os.fsencode) turns back into the very bytes.
    static QByteArray jsonString(const QString &text);

private:
    QByteArray textLine(const Record &record) const;
    QByteArray jsonLine(const Record &record) const;

    std::FILE *m_stream;
    bool m_json;
    ProgressBar *m_progress = nullptr;
    int m_writeError = 0;
};
