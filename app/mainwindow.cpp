#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "imagingsdk.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QList>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMimeData>
#include <QProgressDialog>
#include <QStringList>
#include <QUrl>

namespace {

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
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // Anything that carries URLs is taken; the drop sorts out what is usable.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QStringList rawSuffixes{QStringLiteral("cr2"), QStringLiteral("crw")};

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
                // No QDir::Hidden and no FollowSymlinks: hidden entries are skipped and
                // a link to a folder cannot lead the walk in circles.
                QDirIterator walk(path, {QStringLiteral("*.cr2"), QStringLiteral("*.crw")},
                                  QDir::Files, QDirIterator::Subdirectories);
                while (walk.hasNext()) {
                    list->insertItem(list->count(), walk.next());
                    if (progressStepCancelled())
                        break;
                    QCoreApplication::processEvents(QEventLoop::AllEvents);
                }
            } else if (rawSuffixes.contains(dropped.suffix().trimmed(), Qt::CaseInsensitive)) {
                list->insertItem(list->count(), path);
            }
        }
        if (progressStepCancelled())
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    if (list->count() > 0)
        list->setCurrentRow(list->count() - 1);
}
