#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "imagingsdk.h"
#include "rawconversion.h"

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>

namespace {

// A path as HTML that shows every character of it as it is: markup characters
// escaped, and blanks and line breaks kept rather than folded.
QString literalHtml(const QString &path)
{
    return "<span style=\"white-space:pre-wrap\">" + path.toHtmlEscaped() + "</span>";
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

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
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
}

void MainWindow::on_credits_btn_pressed()
{
}

void MainWindow::on_browse_out_btn_pressed()
{
}

void MainWindow::on_clear_all_btn_pressed()
{
}

void MainWindow::on_add_raw_btn_pressed()
{
}

void MainWindow::on_clear_selected_btn_pressed()
{
}

void MainWindow::on_start_btn_pressed()
{
    if (ui->outdir_edit->text().trimmed().isEmpty()) {
        QMessageBox::critical(this, "Error", "You nee to select an output directory!",
                              QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    // Blanks around the folder are kept: they may be part of a folder's name.
    const QString outputFolder = ui->outdir_edit->text();
    const QString extension = ui->jpg_radio->isChecked() ? ".jpg" : ".tif";
    bool skipAll = false;
    bool overwriteAll = false;

    const QDir outputDir(outputFolder);
    if (!outputDir.exists()) {
        showMessageBox(this, QMessageBox::Critical, "Error",
                       "Folder " + outputDir.absolutePath() + " not exists!", Qt::PlainText,
                       QMessageBox::Ok);
        return;
    }

    QProgressDialog progress("Converting ...", "Abort", 0, ui->files_list->count(), this,
                             Qt::Dialog);
    progress.setWindowModality(Qt::WindowModal);
    progress.show();

    auto appendLine = [this](const QString &path, const QString &suffix) {
        ui->log_plain->appendHtml(literalHtml(path) + suffix);
    };
    auto convert = [this, &appendLine](const QString &inputPath, const QString &outputPath,
                                const QString &writtenSuffix) {
        const imaging::Error result = convertRawFile(inputPath, outputPath,
                                                     ui->jpg_radio->isChecked(),
                                                     ui->jpeg_quality_slider->value());
        if (result == imaging::Error::Ok)
            appendLine(outputPath, writtenSuffix);
        else
            appendLine(inputPath,
                       " failed: " + conversionErrorText(result).toHtmlEscaped() + ".");
    };

    for (int i = 0; i < ui->files_list->count(); ++i) {
        progress.setLabelText("Converting ...");
        progress.setValue(i);
        if (progress.wasCanceled())
            break;
        QCoreApplication::processEvents();

        const QString inputPath = ui->files_list->item(i)->text();
        const QString outputPath = outputDir.absolutePath() + "/"
                + QFileInfo(inputPath).baseName() + extension;

        if (!QFile::exists(inputPath)) {
            appendLine(inputPath, " not exists.");
            continue;
        }
        if (!QFile::exists(outputPath)) {
            convert(inputPath, outputPath, " created.");
            continue;
        }
        if (skipAll) {
            appendLine(inputPath, " skipped.");
            continue;
        }
        if (overwriteAll) {
            convert(inputPath, outputPath, " overwritten.");
            continue;
        }
        const QMessageBox::StandardButton answer = showMessageBox(
                this, QMessageBox::Information, "File exists",
                "File " + literalHtml(outputPath)
                        + " exists.<br><br>It will be overwritten. Okay?",
                Qt::RichText,
                QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No
                        | QMessageBox::NoToAll);
        if (answer == QMessageBox::YesToAll)
            overwriteAll = true;
        else if (answer == QMessageBox::NoToAll)
            skipAll = true;

        if (answer == QMessageBox::Yes || answer == QMessageBox::YesToAll)
            convert(inputPath, outputPath, " overwritten.");
        else
            appendLine(inputPath, " skipped.");
    }

    ui->log_plain->appendHtml("Conversion finished.");
    ui->log_plain->appendHtml(QString());
    ui->log_plain->appendHtml(QString());
    QMessageBox::information(this, "Done", "Conversion finished.", QMessageBox::Ok,
                             QMessageBox::NoButton);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    Q_UNUSED(event);
}

void MainWindow::dropEvent(QDropEvent *event)
{
    Q_UNUSED(event);
}
