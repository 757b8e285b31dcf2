// SPDX-License-Identifier: GPL-3.0-or-later
#include "modalanswerer.h"

#include <QApplication>
#include <QDialog>

// Polls for the active modal widget every 5 ms from a timer, which also fires inside nested event
// loops, until the action returns true or the time limit passes.
ModalAnswerer::ModalAnswerer(Action act, int giveUpMs)
    : m_act(std::move(act))
    , m_giveUpMs(giveUpMs)
{
    m_since.start();
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::tick);
    m_timer.start(5);
}

void ModalAnswerer::tick()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible() && m_act(modal)) {
        m_answered = true;
        m_timer.stop();
        return;
    }
    if (m_giveUpMs >= 0 && m_since.hasExpired(m_giveUpMs)) {
        m_timer.stop();
        // Asked for again, since the action may have closed the widget it was given.
        if (auto *stuck = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            stuck->reject();
    }
}
