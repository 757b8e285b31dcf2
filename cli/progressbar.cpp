// SPDX-License-Identifier: GPL-3.0-or-later
#include "progressbar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Draws the bar over itself on one terminal line: redraw() returns to the first column, writes the
// bar and figures and erases what is left behind them. m_shown records whether a bar stands on the
// line, so clear() erases nothing else. On an inactive stream both return before writing.
int terminalWidth(std::FILE *stream)
{
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool drawsOn(std::FILE *stream)
{
    const char *terminal = std::getenv("TERM");
    return isatty(fileno(stream)) == 1 && terminal && *terminal
        && std::strcmp(terminal, "dumb") != 0;
}

QString minutesAndSeconds(qint64 seconds)
{
    // Minutes run on past the hour: 125 seconds give 2:05, and 3725 give 62:05.
    return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

} // namespace

ProgressBar::ProgressBar(std::FILE *stream, int total)
    : m_stream(stream), m_active(drawsOn(stream)), m_total(total)
{
    m_clock.start();
    redraw();
}

ProgressBar::~ProgressBar()
{
    clear();
}

void ProgressBar::setDone(int done)
{
    m_done = done;
    redraw();
}

void ProgressBar::clear()
{
    if (!m_active || !m_shown)
        return;
    std::fputs("\r\033[K", m_stream);
    std::fflush(m_stream);
    m_shown = false;
}

void ProgressBar::redraw()
{
    if (!m_active || m_total <= 0)
        return;
    const double seconds = m_clock.elapsed() / 1000.0;
    // Stays 0 until a file is done, which also keeps the time left from dividing by zero.
    const double rate = seconds > 0 && m_done > 0 ? m_done / seconds : 0.0;
    QString figures = QString(" %1/%2").arg(m_done).arg(m_total);
    if (rate > 0) {
        figures += QString("  %1 files/s  %2 left")
                           .arg(rate, 0, 'f', 1)
                           .arg(minutesAndSeconds(qRound64((m_total - m_done) / rate)));
    }
    // The 3 are the two brackets and a spare column.
    const int barWidth = qBound(10, terminalWidth(m_stream) - figures.size() - 3, 50);
    // Multiplied in 64 bits and before dividing: 3 of 8 files fill 18 of 50 places.
    const int filled = static_cast<int>(static_cast<qint64>(barWidth) * m_done / m_total);
    const QString bar = "[" + QString(filled, '#') + QString(barWidth - filled, '.') + "]";
    std::fputs(("\r" + bar + figures + "\033[K").toLocal8Bit().constData(), m_stream);
    std::fflush(m_stream);
    m_shown = true;
}
