// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

class QWidget;

// What a message box showed, as the user saw it, and what stood around it.
struct ShownBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;                 // the text as read on screen, markup rendered
    QMessageBox::StandardButtons buttons;
    bool progressShown = false;   // a progress dialog of the window was visible
    int progressMinimum = -1;
    int progressMaximum = -1;
    int progressValue = -1;
};

// Answers the modal message boxes of a run from a timer, as the user would: the
// file-exists questions with the scripted answers in turn, every box that offers
// only OK with OK. A box that the script does not cover is still answered (No, or
// its first button), so that a faulty run ends and shows up in shownBoxes().
class BoxAnswerer : public QObject
{
    Q_OBJECT

public:
    explicit BoxAnswerer(QWidget *window, QList<QMessageBox::StandardButton> answers = {});

    const QList<ShownBox> &shownBoxes() const { return m_shown; }
    int unusedAnswers() const { return m_answers.size(); }

    // The text of a box as it reads on screen.
    static QString readableText(const QMessageBox *box);

private:
    void answerActiveBox();

    QWidget *m_window;
    QList<QMessageBox::StandardButton> m_answers;
    QList<ShownBox> m_shown;
    QTimer m_timer;
};
