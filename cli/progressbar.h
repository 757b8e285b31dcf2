// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

// A one-line progress bar on a terminal: files done of the total, files per second
// and the time left. Inactive when the stream is not a terminal, or is one that TERM
// names "dumb" (or does not name at all), so that logs, pipes and terminals that cannot
// move the cursor get only the result lines, without escapes.
class ProgressBar
{
public:
    ProgressBar(std::FILE *stream, int total);
    ~ProgressBar();

    void setDone(int done);
    // Takes the bar off the line, so that other output can be written there.
    void clear();
    void redraw();

private:
    std::FILE *m_stream;
    bool m_active;
    bool m_shown = false;
    int m_total;
    int m_done = 0;
    QElapsedTimer m_clock;
};
