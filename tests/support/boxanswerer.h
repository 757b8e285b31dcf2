// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "modalanswerer.h"

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// What a message box showed, as the user saw it, and what stood around it.
struct ShownBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;                 // the text as read on screen, markup rendered
    QString markup;               // the text as the program gave it
    Qt::TextFormat textFormat = Qt::AutoText;
    bool richText = false;        // shown as rich text
    QMessageBox::StandardButtons buttons;
    bool defaultIsOk = false;     // OK is the default button
    bool parentIsWindow = false;  // the box belongs to the window
    bool progressShown = false;   // a progress dialog of the window was visible
    int progressMinimum = -1;
    int progressMaximum = -1;
    int progressValue = -1;
};

// Answers every message box that comes up, one after the other, and notes what each
// showed. A box that offers only OK is closed the chosen way; the others get the
// scripted answers in turn. A box that the script does not cover is still answered
// (No, or its first button), so that a faulty run ends and shows up in shownBoxes().
class BoxAnswerer : public QObject
{
    Q_OBJECT

public:
    enum class Close { Ok, Escape, TitleBar };

    // window: the one whose progress dialog is noted, if any.
    explicit BoxAnswerer(QWidget *window, QList<QMessageBox::StandardButton> answers = {},
                         Close okBoxes = Close::Ok);

    const QList<ShownBox> &shownBoxes() const { return m_shown; }
    int unusedAnswers() const { return m_answers.size(); }

    // The text of a box as it reads on screen.
    static QString readableText(const QMessageBox *box);

private:
    bool answer(QWidget *modal);

    QWidget *m_window;
    QList<QMessageBox::StandardButton> m_answers;
    Close m_okBoxes;
    QList<ShownBox> m_shown;
    QPointer<QMessageBox> m_answered;
    ModalAnswerer m_answerer;
};
