// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

// Answers modal windows from a timer while the code under test runs their nested
// event loop, as the user would: each tick hands the active modal widget to the
// action, until the action reports that it is done. Unless giveUpMs is negative, a
// modal dialog still up after that time is rejected, so that a test whose dialog
// never gets its answer fails instead of hanging.
class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    // Returns true once it has done what it was made for; it is not called again.
    using Action = std::function<bool(QWidget *modal)>;

    explicit ModalAnswerer(Action act, int giveUpMs = 10000);

    bool answered() const { return m_answered; }

private:
    void tick();

    Action m_act;
    QTimer m_timer;
    QElapsedTimer m_since;
    int m_giveUpMs;
    bool m_answered = false;
};

// The same for one kind of dialog: the action sees only modal widgets of that kind.
template<typename Dialog>
class DialogAnswerer : public ModalAnswerer
{
public:
    explicit DialogAnswerer(std::function<bool(Dialog *)> act)
        : ModalAnswerer([act = std::move(act)](QWidget *modal) {
            auto *dialog = qobject_cast<Dialog *>(modal);
            return dialog && act(dialog);
        })
    {
    }
};
