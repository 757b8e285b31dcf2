// SPDX-License-Identifier: GPL-3.0-or-later
#include "resultlog.h"

#include "pathbytes.h"
#include "progressbar.h"

#include <cerrno>

// Writes one line for each reported file, either as JSON or as plain text. report() formats the
// record, takes the progress bar off the terminal, writes and flushes the line, then draws the bar
// again. A failed write does not stop the run: its errno is kept for writeError().
ResultLog::ResultLog(std::FILE *stream, bool json) : m_stream(stream), m_json(json) {}

QByteArray ResultLog::jsonString(const QString &text)
{
    QByteArray quoted("\"");
    for (int i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit == '"' || unit == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(unit);
        } else if (unit == '\n') {
            quoted += "\\n";
        } else if (unit < 0x20 || unit == 0x7F || (unit >= 0xDC80 && unit <= 0xDCFF)) {
            quoted += QString("\\u%1").arg(unit, 4, 16, QChar('0')).toLatin1();
        } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size()
                   && text[i + 1].isLowSurrogate()) {
            // A pair goes out as one character; the low half is skipped, or it could be taken for
            // an escaped byte.
            quoted += text.mid(i, 2).toUtf8();
            ++i;
        } else {
            quoted += QString(QChar(unit)).toUtf8();
        }
    }
    return quoted + '"';
}

QByteArray ResultLog::jsonLine(const Record &record) const
{
    // Indexed by the value of Status, so the order must follow that enum.
    static const char *const names[] = {"created", "overwritten", "skipped",
                                        "failed",  "missing",     "ignored"};
    const auto stringOrNull = [](const QString &text) {
        return text.isEmpty() ? QByteArray("null") : jsonString(text);
    };
    // The input is a string even when empty, whereas the other texts become null. Seconds are
    // rounded to milliseconds: 1.23456 is written as 1.235.
    return "{\"input\":" + jsonString(record.input) + ",\"output\":" + stringOrNull(record.output)
            + ",\"status\":\"" + names[static_cast<int>(record.status)]
            + "\",\"reason\":" + stringOrNull(record.reason)
            + ",\"code\":" + stringOrNull(record.code) + ",\"seconds\":"
            + QByteArray::number(qRound64(record.seconds * 1000) / 1000.0, 'g', 12) + "}";
}

QByteArray ResultLog::textLine(const Record &record) const
{
    // The window's log lines: the output named when one was written, else the input.
    const QByteArray input = pathbytes::shown(record.input).toUtf8();
    const QByteArray output = pathbytes::shown(record.output).toUtf8();
    switch (record.status) {
    case Status::Created: return output + " created.";
    case Status::Overwritten: return output + " overwritten.";
    case Status::Skipped: return input + " skipped.";
    case Status::Failed: return input + " failed: " + record.reason.toUtf8() + ".";
    case Status::Missing: return input + " not exists.";
    // The empty line that follows makes report() write nothing.
    case Status::Ignored: break;
    }
    return QByteArray();
}

void ResultLog::report(const Record &record)
{
    QByteArray line = m_json ? jsonLine(record) : textLine(record);
    // Without --json a file left out is only a warning on standard error.
    if (line.isEmpty())
        return;
    line += '\n';
    // The bar must be gone before the line is written, or the text would start behind it.
    if (m_progress)
        m_progress->clear();
    const std::size_t size = static_cast<std::size_t>(line.size());
    // Flushing after each line makes an error show up here and not at exit. Later lines are still
    // tried, but only the first error is kept, with EIO standing in when errno is 0, since 0 means
    // no error.
    if ((std::fwrite(line.constData(), 1, size, m_stream) != size || std::fflush(m_stream) != 0)
        && m_writeError == 0)
        m_writeError = errno != 0 ? errno : EIO;
    if (m_progress)
        m_progress->redraw();
}
