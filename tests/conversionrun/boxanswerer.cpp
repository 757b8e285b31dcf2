// SPDX-License-Identifier: GPL-3.0-or-later
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QProgressDialog>
#include <QTextDocument>

// Polls every 5 milliseconds for the active modal widget. A modal box runs its own event loop, so
// the timer still fires while the code that opened the box is blocked. Each box is recorded before
// it is clicked, which keeps shownBoxes() in order of appearance.
BoxAnswerer::BoxAnswerer(QWidget *window, QList<QMessageBox::StandardButton> answers)
    : m_window(window)
    , m_answers(std::move(answers))
{
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::answerActiveBox);
    m_timer.start(5);
}

QString BoxAnswerer::readableText(const QMessageBox *box)
{
    // AutoText leaves the choice to Qt's guess, so the same guess is made here before the text is
    // rendered.
    const bool rich = box->textFormat() == Qt::RichText
            || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
    if (!rich)
        return box->text();
    QTextDocument document;
    document.setHtml(box->text());
    return document.toPlainText();
}

void BoxAnswerer::answerActiveBox()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;

    ShownBox shown;
    shown.icon = box->icon();
    shown.title = box->windowTitle();
    shown.text = readableText(box);
    shown.buttons = box->standardButtons();
    // Without a progress dialog the numbers stay at -1, which tests use as proof that none
    // existed.
    if (auto *progress = m_window->findChild<QProgressDialog *>()) {
        shown.progressShown = progress->isVisible();
        shown.progressMinimum = progress->minimum();
        shown.progressMaximum = progress->maximum();
        shown.progressValue = progress->value();
    }
    m_shown.append(shown);

    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    if (shown.buttons == QMessageBox::Ok)
        answer = QMessageBox::Ok;
    else if (!m_answers.isEmpty())
        answer = m_answers.takeFirst();
    else
        answer = QMessageBox::No;
    // button() gives null when the box does not offer the chosen answer.
    QAbstractButton *button = box->button(answer);
    if (!button && !box->buttons().isEmpty())
        button = box->buttons().first();
    if (button)
        button->click();
}
