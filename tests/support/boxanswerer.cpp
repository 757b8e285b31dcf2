// SPDX-License-Identifier: GPL-3.0-or-later
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

// Notes and closes message boxes while the code that opened them waits in its nested event loop.
// ModalAnswerer's timer hands the active modal widget to answer(), which passes over other dialogs
// and the box it last dealt with, records the rest and then closes them. answer() returns false
// even after closing a box, so the polling goes on to the next one.
BoxAnswerer::BoxAnswerer(QWidget *window, QList<QMessageBox::StandardButton> answers, Close okBoxes)
    : m_window(window)
    , m_answers(std::move(answers))
    , m_okBoxes(okBoxes)
    // A run may take long between its boxes, and its progress dialog is modal too:
    // never give up on it.
    , m_answerer([this](QWidget *modal) { return answer(modal); }, -1)
{
}

QString BoxAnswerer::readableText(const QMessageBox *box)
{
    const bool rich = box->textFormat() == Qt::RichText
            || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
    if (!rich)
        return box->text();
    QTextDocument document;
    document.setHtml(box->text());
    return document.toPlainText();
}

bool BoxAnswerer::answer(QWidget *modal)
{
    auto *box = qobject_cast<QMessageBox *>(modal);
    // A box that is still closing is not a new one.
    if (!box || box == m_answered)
        return false;
    // A QPointer turns null when its box is destroyed, so a later box at the same address still
    // counts as new.
    m_answered = box;

    ShownBox shown;
    shown.icon = box->icon();
    shown.title = box->windowTitle();
    shown.text = readableText(box);
    shown.markup = box->text();
    shown.textFormat = box->textFormat();
    shown.richText = box->textFormat() == Qt::RichText
            || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
    shown.buttons = box->standardButtons();
    shown.defaultIsOk = box->defaultButton()
            && box->defaultButton() == box->button(QMessageBox::Ok);
    shown.parentIsWindow = box->parentWidget() == m_window;
    if (auto *progress = m_window ? m_window->findChild<QProgressDialog *>() : nullptr) {
        shown.progressShown = progress->isVisible();
        shown.progressMinimum = progress->minimum();
        shown.progressMaximum = progress->maximum();
        shown.progressValue = progress->value();
    }
    m_shown.append(shown);

    if (shown.buttons == QMessageBox::Ok && m_okBoxes != Close::Ok) {
        if (m_okBoxes == Close::Escape)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
        return false;
    }
    // With the script {Yes}, a first question gets Yes and a second one No. Boxes with only OK use
    // up no answer.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    if (shown.buttons == QMessageBox::Ok)
        answer = QMessageBox::Ok;
    else if (!m_answers.isEmpty())
        answer = m_answers.takeFirst();
    else
        answer = QMessageBox::No;
    QAbstractButton *button = box->button(answer);
    // button() gives null when the box lacks the chosen button; the first one then keeps the run
    // from hanging.
    if (!button && !box->buttons().isEmpty())
        button = box->buttons().first();
    if (button)
        button->click();
    return false;
}
