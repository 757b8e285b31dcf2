// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "velloran/imaging.h"
#include "conversionlookahead.h"
#include "rawconversion.h"
#include "rawfiles.h"
#include "runrules.h"
#include "textsizecachedelegate.h"
#include "weblinks.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QList>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QStringList>
#include <QUrl>

namespace {

// A path as HTML that shows every character of it: markup characters escaped, blanks
// kept rather than folded, and line breaks shown as escapes so that the log line stays
// one line.
QString literalHtml(const QString &path)
{
    QString visible;
    visible.reserve(path.size());
    for (const QChar c : path) {
        if (c == '\n')
            visible += "\\n";
        else if (c == '\r')
            visible += "\\r";
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            visible += QString("\\u%1").arg(c.unicode(), 4, 16, QChar('0'));
        else
            visible += c;
    }
    return "<span style=\"white-space:pre-wrap\">" + visible.toHtmlEscaped() + "</span>";
}

// Like the static QMessageBox functions, but with the text format fixed: left to
// auto-detection, a path decides by its own characters whether the text is shown
// as markup or not.
QMessageBox::StandardButton showMessageBox(QWidget *parent, QMessageBox::Icon icon,
                                           const QString &title, const QString &text,
                                           Qt::TextFormat format,
                                           QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(format);
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

void appendLogLine(QPlainTextEdit *log, const QString &path, const QString &suffix)
{
    log->appendHtml(literalHtml(path) + suffix);
}

RunRules::Answer askToReplace(QWidget *parent, const QString &outputPath)
{
    const QMessageBox::StandardButton answer = showMessageBox(
            parent, QMessageBox::Information, "File exists",
            "File " + literalHtml(outputPath) + " exists.<br><br>It will be overwritten. Okay?",
            Qt::RichText,
            QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll);
    switch (answer) {
    case QMessageBox::Yes: return RunRules::Answer::Yes;
    case QMessageBox::YesToAll: return RunRules::Answer::YesToAll;
    case QMessageBox::NoToAll: return RunRules::Answer::NoToAll;
    default: return RunRules::Answer::No;   // No, or the box closed otherwise
    }
}

// The batched layout places a long list's rows over later passes of the event loop,
// and a row that has no place yet cannot be scrolled to: then the rows are placed in
// one pass first, and the list goes on in batches afterwards.
void scrollToCurrentRow(QListWidget *list)
{
    QListWidgetItem *current = list->currentItem();
    if (!list->visualItemRect(current).isValid()) {
        const QListView::LayoutMode mode = list->layoutMode();
        list->setLayoutMode(QListView::SinglePass);
        list->doItemsLayout();
        list->setLayoutMode(mode);
    }
    list->scrollToItem(current);
}

// Marks the conversion run's progress dialog, and records on it that the window was
// asked to close during the run.
const char *const runProgressProperty = "velloranConversionRun";
const char *const closeRequestedProperty = "velloranCloseRequested";

const QString rawImagesFilter = QStringLiteral("Canon RAW Images (*.CRW *.CR2)");

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
// GTK's chooser and the desktop portal match patterns with regard to letter case and
// show only the name before the parenthesis; the toolkit's own dialog ignores case
// already and shows the patterns as written, so it keeps rawImagesFilter.
const QString anyCaseRawImagesFilter =
    QStringLiteral("Canon RAW Images (*.[Cc][Rr][Ww] *.[Cc][Rr]2)");

// The toolkit's own file dialog builds its widgets when it is constructed; a dialog
// that the platform will show instead has none of its own.
bool showsPlatformDialog(const QFileDialog &dialog)
{
    return dialog.findChild<QWidget *>() == nullptr;
}
#endif

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // A large drop grows the queue one row at a time, and the list measures its first
    // rows again after each one.
    ui->files_list->setItemDelegate(new TextSizeCacheDelegate(ui->files_list));
    // A library that fails to start must not keep the window from opening: the
    // conversion of each file reports its own failure later.
    imaging::initialize();
    setAcceptDrops(true);
}

MainWindow::~MainWindow()
{
    imaging::terminate();
    delete ui;
}

void MainWindow::on_about_btn_pressed()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(weblinks::contactPage), QUrl::TolerantMode));
}

void MainWindow::on_credits_btn_pressed()
{
    QApplication::aboutQt();
    QMessageBox::information(this, QStringLiteral("Canon Developer"),
                             QStringLiteral("This application uses Canon EOS SDK. It's offered as part of "
                                            "Canon Digital Imaging Developer Programme.<br><br>")
                                 + QString::fromUtf8(weblinks::developerProgrammePage),
                             QMessageBox::Ok, QMessageBox::NoButton);
    QMessageBox::information(this, QStringLiteral("Flaticon"),
                             QStringLiteral("Thanks to Flaticon for their free icons and images used in "
                                            "this free program.<br><br>")
                                 + QString::fromUtf8(weblinks::iconProviderPage),
                             QMessageBox::Ok, QMessageBox::NoButton);
}

void MainWindow::on_browse_out_btn_pressed()
{
    // A cancelled dialog returns an empty path, and that empties the field too.
    ui->outdir_edit->setText(QFileDialog::getExistingDirectory(
        this, QStringLiteral("Select Output Folder"), QString(), QFileDialog::ShowDirsOnly));
}

void MainWindow::on_clear_all_btn_pressed()
{
    ui->files_list->clear();
}

void MainWindow::on_add_raw_btn_pressed()
{
    // What QFileDialog::getOpenFileNames does, spelled out so that the platform's
    // dialog can be given other patterns than the toolkit's own.
    QFileDialog dialog(this, QStringLiteral("Select RAW Images"), QString(), rawImagesFilter);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setSupportedSchemes({QStringLiteral("file")});
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    if (showsPlatformDialog(dialog))
        dialog.setNameFilter(anyCaseRawImagesFilter);
#endif
    if (dialog.exec() != QDialog::Accepted)
        return;

    QListWidget *list = ui->files_list;
    const QList<QUrl> chosen = dialog.selectedUrls();
    for (const QUrl &url : chosen)
        list->insertItem(list->count(), url.toLocalFile());
}

void MainWindow::on_clear_selected_btn_pressed()
{
    const QList<QListWidgetItem *> selected = ui->files_list->selectedItems();
    for (QListWidgetItem *item : selected)
        delete item;
}

void MainWindow::on_start_btn_pressed()
{
    QString outputFolder;
    if (!outputFolderUsable(&outputFolder))
        return;
    const QDir outputDir(outputFolder);
    const QString extension = ui->jpg_radio->isChecked() ? ".jpg" : ".tif";
    RunRules rules(
            [outputDir, extension](const QString &inputPath) {
                return outputPathFor(outputDir, inputPath, extension);
            },
            RunRules::windowPolicy());

    QProgressDialog progress("Converting ...", "Abort", 0, ui->files_list->count(), this,
                             Qt::Dialog);
    progress.setWindowModality(Qt::WindowModal);
    progress.setProperty(runProgressProperty, true);
    progress.show();

    QStringList queued;
    for (int i = 0; i < ui->files_list->count(); ++i)
        queued << ui->files_list->item(i)->text();
    // The next files develop while each one is handled, and the window keeps painting
    // while a file converts; Abort ends all work ahead at once.
    ConversionLookAhead lookAhead(
            rules.worthDevelopingAhead(queued),
            [&rules](const QString &inputPath) { return rules.outputPathFor(inputPath); },
            ui->jpg_radio->isChecked(), ui->jpeg_quality_slider->value());
    connect(&progress, &QProgressDialog::canceled, &lookAhead, &ConversionLookAhead::stop);

    convertQueue(progress, rules);
    lookAhead.stop();
    finishRun(progress);
}

bool MainWindow::outputFolderUsable(QString *outputFolder)
{
    if (ui->outdir_edit->text().trimmed().isEmpty()) {
        QMessageBox::critical(this, "Error", "You nee to select an output directory!",
                              QMessageBox::Ok, QMessageBox::NoButton);
        return false;
    }
    // Blanks around the folder are kept: they may be part of a folder's name.
    *outputFolder = ui->outdir_edit->text();
    const QDir outputDir(*outputFolder);
    if (!outputDir.exists()) {
        showMessageBox(this, QMessageBox::Critical, "Error",
                       "Folder " + outputDir.absolutePath() + " not exists!", Qt::PlainText,
                       QMessageBox::Ok);
        return false;
    }
    return true;
}

void MainWindow::convertQueue(QProgressDialog &progress, RunRules &rules)
{
    for (int i = 0; i < ui->files_list->count(); ++i) {
        progress.setLabelText("Converting ...");
        progress.setValue(i);
        if (progress.wasCanceled())
            break;
        QCoreApplication::processEvents();
        convertQueuedFile(rules, ui->files_list->item(i)->text());
    }
}

void MainWindow::convertQueuedFile(RunRules &rules, const QString &inputPath)
{
    const RunRules::Step step = rules.stepFor(inputPath);
    switch (step.need) {
    case RunRules::Need::MissingInput:
        appendLogLine(ui->log_plain, inputPath, " not exists.");
        return;
    case RunRules::Need::Write:
        convertAndLog(rules, inputPath, step.outputPath, false);
        return;
    case RunRules::Need::Replace:
        convertAndLog(rules, inputPath, step.outputPath, true);
        return;
    case RunRules::Need::Keep:
        appendLogLine(ui->log_plain, inputPath, " skipped.");
        return;
    case RunRules::Need::Question:
    case RunRules::Need::Clash:   // not under the window's policy: an output like any other
        break;
    }
    if (rules.answer(askToReplace(this, step.outputPath)))
        convertAndLog(rules, inputPath, step.outputPath, true);
    else
        appendLogLine(ui->log_plain, inputPath, " skipped.");
}

void MainWindow::convertAndLog(RunRules &rules, const QString &inputPath,
                               const QString &outputPath, bool replace)
{
    // Without replace, a file that appears at the free name meanwhile stays too.
    QString cause;
    const imaging::Error result = convertRawFile(inputPath, outputPath,
                                                 ui->jpg_radio->isChecked(),
                                                 ui->jpeg_quality_slider->value(), replace, &cause);
    if (result != imaging::Error::Ok) {
        appendLogLine(ui->log_plain, inputPath,
                      " failed: " + conversionErrorText(result, cause).toHtmlEscaped() + ".");
        return;
    }
    rules.written(inputPath, outputPath);
    appendLogLine(ui->log_plain, outputPath, replace ? " overwritten." : " created.");
}

void MainWindow::finishRun(QProgressDialog &progress)
{
    ui->log_plain->appendHtml("Conversion finished.");
    ui->log_plain->appendHtml(QString());
    ui->log_plain->appendHtml(QString());
    // Nobody is left to read the done box of a window that is closing.
    if (progress.property(closeRequestedProperty).toBool()) {
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    QMessageBox::information(this, "Done", "Conversion finished.", QMessageBox::Ok,
                             QMessageBox::NoButton);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A run under way stops as after Abort: the file in progress is finished and
    // logged, and the window closes when the run has ended.
    for (QProgressDialog *progress : findChildren<QProgressDialog *>()) {
        if (progress->property(runProgressProperty).toBool()) {
            progress->setProperty(closeRequestedProperty, true);
            progress->cancel();
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // Anything that carries URLs is taken; the drop sorts out what is usable.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    QProgressDialog progress(QStringLiteral("Please wait ..."), QStringLiteral("Abort"), 0, 0,
                             this, Qt::Dialog);
    progress.setWindowModality(Qt::WindowModal);
    progress.show();

    // The label shows how many steps came before this one, not how many files were
    // queued: a dropped folder and every dropped item make a step of their own.
    int step = 0;
    const auto progressStepCancelled = [&progress, &step]() {
        progress.setLabelText(QStringLiteral("Please wait while your files are added. (")
                              + QString::number(step) + QStringLiteral(" files)"));
        ++step;
        return progress.wasCanceled();
    };

    QListWidget *list = ui->files_list;
    const QList<QUrl> urls = event->mimeData()->urls();
    for (const QUrl &url : urls) {
        const QString path = url.toLocalFile();
        const QFileInfo dropped(path);
        if (dropped.exists()) {
            if (dropped.isDir()) {
                QDirIterator walk(path, rawFilePatterns(), rawFileWalkFilters, rawFileWalkFlags);
                while (walk.hasNext()) {
                    list->insertItem(list->count(), walk.next());
                    if (progressStepCancelled())
                        break;
                    QCoreApplication::processEvents(QEventLoop::AllEvents);
                }
            } else if (hasRawSuffix(dropped)) {
                list->insertItem(list->count(), path);
            }
        }
        if (progressStepCancelled())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    if (list->count() > 0) {
        list->setCurrentRow(list->count() - 1);
        scrollToCurrentRow(list);
    }
}
